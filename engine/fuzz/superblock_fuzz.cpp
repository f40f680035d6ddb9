// The superblock decoder, for both versions: what it accepts encodes (as
// version 1) to a slot that decodes to the same superblock.
#include "fuzz_support.h"
#include "superblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelm;
  const auto sb = superblock::decode_superblock(ByteView(data, size));
  if (!sb) return 0;
  const auto again = superblock::decode_superblock(sb->encode());
  fuzz::require_ok(again, "an encoded superblock decodes");
  fuzz::require(*again == *sb, "a superblock survives encoding");
  return 0;
}
