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

Result<FileHeader> decode_header(ByteView bytes) {
  if (bytes.size() < FILE_HEADER_LEN) {
    return fail(FormatError::truncated(FormatError::Kind::TruncatedHeader, bytes.size(),
                                       FILE_HEADER_LEN));
  }
  const uint8_t* p = bytes.data();
  std::array<uint8_t, 4> magic{p[0], p[1], p[2], p[3]};
  if (magic != FILE_MAGIC) return fail(FormatError::bad_magic(FormatError::Kind::BadMagic, magic));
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
