// The file header decoder: what it accepts encodes back to the same fields
// and the same bytes up to the ignored tail.
#include <algorithm>

#include "file_format.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  const ByteView input(data, size);
  const auto header = file_format::decode_header(input);
  if (!header) return 0;
  const auto bytes = header->encode();
  const auto again = file_format::decode_header(bytes);
  fuzz::require_ok(again, "an encoded file header decodes");
  fuzz::require(*again == *header, "a file header survives encoding");
  fuzz::require(std::equal(bytes.begin(), bytes.begin() + 20, data), "a file header encodes to the bytes it was read from");
  return 0;
}
