#include "segments/header.h"

#include <algorithm>

#include "checksum.h"
#include "file_format.h"

namespace quelm::segments::header {
namespace {

constexpr size_t CRC_AT = 28;

}  // namespace

std::array<uint8_t, SEGMENT_HEADER_LEN> SegmentHeader::encode() const {
  std::array<uint8_t, SEGMENT_HEADER_LEN> out{};
  uint8_t* p = out.data();
  std::copy(SEGMENT_MAGIC.begin(), SEGMENT_MAGIC.end(), p);
  set_u16(p + 4, 0);
  set_u16(p + 6, static_cast<uint16_t>(segment_type));
  set_u32(p + 8, static_cast<uint32_t>(SEGMENT_HEADER_LEN));
  set_u64(p + 12, payload_len);
  set_u32(p + 20, payload_crc);
  set_u32(p + CRC_AT, checksum::crc32c(ByteView(p, CRC_AT)));
  return out;
}

Result<SegmentHeader> decode_segment_header(ByteView bytes) {
  QUELM_TRY_VOID(file_format::check_length_and_magic(bytes, SEGMENT_HEADER_LEN,
                                                     FormatError::Kind::TruncatedSegmentHeader,
                                                     SEGMENT_MAGIC, FormatError::Kind::BadSegmentMagic));
  const uint8_t* p = bytes.data();
  const uint16_t version = get_u16(p + 4);
  if (version != 0) return fail(FormatError::unsupported_version(0, version));
  const uint16_t type = get_u16(p + 6);
  if (type < 1 || type > 9) return fail(FormatError::unsupported_version(0, type));
  const uint32_t header_len = get_u32(p + 8);
  if (header_len != SEGMENT_HEADER_LEN) {
    // The fault carries a 16-bit value; only the low half fits.
    return fail(FormatError::unsupported_version(0, static_cast<uint16_t>(header_len)));
  }
  const uint8_t flags = p[24];
  if (flags != 0) return fail(FormatError::unsupported_version(0, flags));
  if (checksum::crc32c(ByteView(p, CRC_AT)) != get_u32(p + CRC_AT)) {
    return fail(FormatError::simple(FormatError::Kind::SegmentHeaderChecksumMismatch));
  }
  SegmentHeader h;
  h.segment_type = static_cast<SegmentType>(type);
  h.payload_len = get_u64(p + 12);
  h.payload_crc = get_u32(p + 20);
  return h;
}

}  // namespace quelm::segments::header
