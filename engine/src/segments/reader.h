// Walking the segment log and reading payloads back.
//
// A scan verifies every segment it lists: the header must decode, the payload
// must lie within the store, and its checksum must match the header, except
// for Checkpoint and Temp segments, whose payloads are read but not judged
// (a checkpoint is checked by its loader; spill runs are scratch data that a
// crash may leave half-rewritten). Memory stays constant whatever the segment
// sizes: payloads pass through one fixed buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "segments/header.h"
#include "storage.h"

namespace quelm::segments::reader {

// Size of the buffer a scan streams each payload through.
inline constexpr size_t SCAN_CHUNK_LEN = 8192;

// One segment found in the log. Its payload starts at offset + 32; the next
// segment starts at offset + 32 + payload_len.
struct SegmentMeta {
  uint64_t offset = 0;
  uint64_t payload_len = 0;
  uint32_t payload_crc = 0;  // as stored in the header
  header::SegmentType segment_type = header::SegmentType::Catalog;

  bool operator==(const SegmentMeta&) const = default;
};

// Lists the segments from `start` to the store's end, in log order, stopping
// at the first fault (no partial list is returned). A start at or past the end
// gives an empty list without reading anything.
Result<std::vector<SegmentMeta>> scan_segments(const storage::Store& store, uint64_t start);

// Walks the segment headers from `start` for a caller whose log has already
// been verified (by a scan or by recovery at open): no payload is read and no
// payload checksum tested, but each header must still decode. `visit` sees
// every segment that lies wholly before `end`, in log order, and stops the
// walk by returning false. Gives the offset where the walk stopped: the start
// of the segment `visit` refused, else the end of the last whole segment.
Result<uint64_t> walk_segment_headers(const storage::Store& store, uint64_t start, uint64_t end,
                                      const std::function<bool(const SegmentMeta&)>& visit);

// The payload of `meta`, read without any checksum test. A range that does not
// lie within the store fails with the store's own error; the buffer grows only
// as far as the store actually holds bytes, so a damaged length cannot make it
// allocate more than the image is long.
Result<Bytes> read_segment_payload(const storage::Store& store, const SegmentMeta& meta);

// Walks the segments of a log in order through one buffer filled by large
// reads, so a walk of a whole log costs about one store read per
// STREAM_CHUNK_LEN bytes, however many segments it holds.
//
// next() reads the header at the current position and says what lies
// there. A payload is read only when asked for: whole (payload(), which may
// grow the buffer to the payload's size, never past what the store holds) or
// chunk by chunk (payload_crc(), which keeps the buffer at its size).
// Nothing is verified here: the caller judges what it finds.
class SegmentStream {
 public:
  enum class Next : uint8_t {
    Segment,      // a header that decodes, with its payload within `end`
    End,          // the position is at `end`
    ShortHeader,  // fewer than 32 bytes left before `end`
    PastEnd,      // a header whose payload runs past `end`
  };

  // The segments from `start` up to `end` (which the store must hold).
  SegmentStream(const storage::Store& store, uint64_t start, uint64_t end);

  // What lies at position(); a header that does not decode is the header
  // decoder's fault. meta() holds the header when the answer is Segment
  // or PastEnd.
  Result<Next> next();
  const SegmentMeta& meta() const { return meta_; }
  uint64_t position() const { return pos_; }
  uint64_t left() const { return end_ - pos_; }

  // The payload of the current segment, valid until the stream moves.
  Result<ByteView> payload();
  // The CRC-32C of the current segment's payload.
  Result<uint32_t> payload_crc();
  // Moves to the segment after the current one.
  void advance() { pos_ = meta_.offset + header::SEGMENT_HEADER_LEN + meta_.payload_len; }

 private:
  // `n` bytes at `offset`, read into the buffer when they are not in it.
  Result<ByteView> bytes_at(uint64_t offset, size_t n);

  const storage::Store& store_;
  uint64_t pos_;
  uint64_t end_;
  SegmentMeta meta_;
  Bytes buffer_;
  uint64_t buffered_at_ = 0;  // the store offset of buffer_[0]
  size_t buffered_ = 0;       // bytes of buffer_ that hold the store
};

// Bytes a SegmentStream reads at once.
inline constexpr size_t STREAM_CHUNK_LEN = size_t{1} << 20;

}  // namespace quelm::segments::reader
