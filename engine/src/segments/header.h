// The 32-byte header in front of every segment of the log. It carries the
// payload's length and checksum and a checksum of its own first 28 bytes, so
// a scan can tell a torn header from a torn payload.
#pragma once

#include <array>
#include <cstdint>

#include "bytes.h"
#include "error.h"

namespace quelm::segments::header {

inline constexpr size_t SEGMENT_HEADER_LEN = 32;
inline constexpr std::array<uint8_t, 4> SEGMENT_MAGIC = {'Q', 'S', 'G', '0'};

enum class SegmentType : uint16_t {
  Catalog = 1,
  Record = 2,
  Manifest = 3,
  Checkpoint = 4,
  Index = 5,
  TxnBegin = 6,
  TxnCommit = 7,
  TxnAbort = 8,
  Temp = 9,
};

struct SegmentHeader {
  SegmentType segment_type = SegmentType::Catalog;
  uint64_t payload_len = 0;
  uint32_t payload_crc = 0;  // CRC-32C of the payload, supplied by the caller

  std::array<uint8_t, SEGMENT_HEADER_LEN> encode() const;

  bool operator==(const SegmentHeader&) const = default;
};

// Decodes the first 32 bytes of `bytes`. The payload is not looked at.
Result<SegmentHeader> decode_segment_header(ByteView bytes);

}  // namespace quelm::segments::header
