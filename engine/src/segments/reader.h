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

}  // namespace quelm::segments::reader
