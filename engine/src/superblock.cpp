#include "superblock.h"

#include <algorithm>

#include "checksum.h"
#include "file_format.h"

namespace quelm::superblock {
namespace {

// Checksummed range and checksum position, per version.
constexpr size_t V1_CRC_AT = 48;
constexpr size_t V0_CRC_AT = 32;

}  // namespace

std::array<uint8_t, SUPERBLOCK_LEN> Superblock::encode() const {
  std::array<uint8_t, SUPERBLOCK_LEN> out{};
  uint8_t* p = out.data();
  std::copy(SUPERBLOCK_MAGIC.begin(), SUPERBLOCK_MAGIC.end(), p);
  set_u16(p + 4, SUPERBLOCK_VERSION);
  set_u64(p + 8, generation);
  set_u64(p + 16, manifest_offset);
  set_u32(p + 24, manifest_len);
  p[28] = flags;
  set_u64(p + 36, checkpoint_offset);
  set_u32(p + 44, checkpoint_len);
  set_u32(p + V1_CRC_AT, checksum::crc32c(ByteView(p, V1_CRC_AT)));
  return out;
}

Result<Superblock> decode_superblock(ByteView bytes) {
  QUELM_TRY_VOID(file_format::check_length_and_magic(bytes, SUPERBLOCK_LEN,
                                                     FormatError::Kind::TruncatedSuperblock,
                                                     SUPERBLOCK_MAGIC,
                                                     FormatError::Kind::BadSuperblockMagic));
  const uint8_t* p = bytes.data();
  const uint16_t version = get_u16(p + 4);
  if (version >= 2) return fail(FormatError::unsupported_version(0, version));
  const uint8_t flags = p[28];
  if (flags != 0) return fail(FormatError::unsupported_version(0, flags));
  const size_t crc_at = version == 1 ? V1_CRC_AT : V0_CRC_AT;
  if (checksum::crc32c(ByteView(p, crc_at)) != get_u32(p + crc_at)) {
    return fail(FormatError::simple(FormatError::Kind::SuperblockChecksumMismatch));
  }
  Superblock sb;
  sb.generation = get_u64(p + 8);
  sb.manifest_offset = get_u64(p + 16);
  sb.manifest_len = get_u32(p + 24);
  sb.flags = 0;
  if (version == 1) {
    sb.checkpoint_offset = get_u64(p + 36);
    sb.checkpoint_len = get_u32(p + 44);
  }
  return sb;
}

}  // namespace quelm::superblock
