// The 32-byte file header at offset 0 and the fixed layout of a database
// image: header, two superblock slots, then the segment log.
//
// The header has no checksum; a header step rewrites it in place.
#pragma once

#include <array>
#include <cstdint>

#include "bytes.h"
#include "error.h"

namespace quelm::file_format {

inline constexpr uint64_t FILE_HEADER_LEN = 32;
inline constexpr uint64_t SUPERBLOCK_SLOT_LEN = 4096;
inline constexpr uint64_t SUPERBLOCK_A_OFFSET = FILE_HEADER_LEN;
inline constexpr uint64_t SUPERBLOCK_B_OFFSET = SUPERBLOCK_A_OFFSET + SUPERBLOCK_SLOT_LEN;
// First byte of the segment log; no segment is ever written below it.
inline constexpr uint64_t LOG_START = SUPERBLOCK_B_OFFSET + SUPERBLOCK_SLOT_LEN;
static_assert(LOG_START == 8224);

inline constexpr std::array<uint8_t, 4> FILE_MAGIC = {'Q', 'D', 'B', '0'};
inline constexpr uint16_t FORMAT_MAJOR = 0;
inline constexpr uint16_t MIN_FORMAT_MINOR = 2;
inline constexpr uint16_t CURRENT_FORMAT_MINOR = 6;

// The magic is not held: a decoded header always had the right one. The
// defaults are those of a newly laid-out file.
struct FileHeader {
  uint16_t format_major = FORMAT_MAJOR;
  uint16_t format_minor = CURRENT_FORMAT_MINOR;
  uint32_t header_len = static_cast<uint32_t>(FILE_HEADER_LEN);
  uint64_t reserved = 0;

  // Bytes 20 to 31 are always written as zero.
  std::array<uint8_t, FILE_HEADER_LEN> encode() const;

  bool operator==(const FileHeader&) const = default;
};

// Decodes the first 32 bytes of `bytes`; anything after them is not looked
// at. `header_len` and `reserved` are returned as read, never judged.
Result<FileHeader> decode_header(ByteView bytes);

// The first checks of the fixed-size records of an image. The length comes
// first, so a short read is reported as such and never blamed on bytes that
// were not there.
//
// At least `len` bytes, else `truncated` {got, len}.
Status check_length(ByteView bytes, size_t len, FormatError::Kind truncated);
// As check_length (with `len` at least 4), then bytes 0 to 3 must be
// `magic`, else `bad_magic` with the four bytes read.
Status check_length_and_magic(ByteView bytes, size_t len, FormatError::Kind truncated,
                              const std::array<uint8_t, 4>& magic, FormatError::Kind bad_magic);

}  // namespace quelm::file_format

namespace quelm {
using file_format::LOG_START;
}  // namespace quelm
