// The manifest decoder: what it accepts encodes back to its first 18 bytes.
#include <algorithm>

#include "fuzz_support.h"
#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  const auto m = manifest::decode_manifest_v0(ByteView(data, size));
  if (!m) return 0;
  const auto bytes = m->encode();
  fuzz::require(std::equal(bytes.begin(), bytes.end(), data), "a manifest encodes to the bytes it was read from");
  return 0;
}
