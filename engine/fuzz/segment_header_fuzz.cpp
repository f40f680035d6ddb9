// The segment header decoder: what it accepts encodes back to the same
// fields and the same bytes up to the ignored ones.
#include <algorithm>

#include "fuzz_support.h"
#include "segments/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  const auto header = segments::header::decode_segment_header(ByteView(data, size));
  if (!header) return 0;
  const auto bytes = header->encode();
  const auto again = segments::header::decode_segment_header(bytes);
  fuzz::require_ok(again, "an encoded segment header decodes");
  fuzz::require(*again == *header, "a segment header survives encoding");
  // Bytes 25 to 27 are ignored and the checksum covers them.
  fuzz::require(std::equal(bytes.begin(), bytes.begin() + 25, data),
                "a segment header encodes to the bytes it was read from");
  return 0;
}
