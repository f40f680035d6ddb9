#include "file_format.h"

#include <algorithm>

namespace quelm::file_format {

std::array<uint8_t, FILE_HEADER_LEN> FileHeader::encode() const {
  std::array<uint8_t, FILE_HEADER_LEN> out{};
  std::copy(FILE_MAGIC.begin(), FILE_MAGIC.end(), out.begin());
  set_u16(&out[4], format_major);
  set_u16(&out[6], format_minor);
  set_u32(&out[8], header_len);
  set_u64(&out[12], reserved);
  return out;
}

Status check_length(ByteView bytes, size_t len, FormatError::Kind truncated) {
  if (bytes.size() < len) return fail(FormatError::truncated(truncated, bytes.size(), len));
  return {};
}

Status check_length_and_magic(ByteView bytes, size_t len, FormatError::Kind truncated,
                              const std::array<uint8_t, 4>& magic, FormatError::Kind bad_magic) {
  QUELM_TRY_VOID(check_length(bytes, len, truncated));
  const std::array<uint8_t, 4> read{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (read != magic) return fail(FormatError::bad_magic(bad_magic, read));
  return {};
}

Result<FileHeader> decode_header(ByteView bytes) {
  QUELM_TRY_VOID(check_length_and_magic(bytes, FILE_HEADER_LEN, FormatError::Kind::TruncatedHeader,
                                        FILE_MAGIC, FormatError::Kind::BadMagic));
  const uint8_t* p = bytes.data();
  FileHeader h;
  h.format_major = get_u16(p + 4);
  h.format_minor = get_u16(p + 6);
  if (h.format_major != FORMAT_MAJOR || h.format_minor < MIN_FORMAT_MINOR ||
      h.format_minor > CURRENT_FORMAT_MINOR) {
    return fail(FormatError::unsupported_version(h.format_major, h.format_minor));
  }
  h.header_len = get_u32(p + 8);
  h.reserved = get_u64(p + 12);
  return h;
}

}  // namespace quelm::file_format
