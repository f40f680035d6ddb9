#include "db/recover.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "checksum.h"
#include "segments/header.h"
#include "segments/reader.h"
#include "txn.h"

namespace quelm::db::recover {

namespace {

using segments::header::SEGMENT_HEADER_LEN;
using segments::header::SegmentType;
using segments::reader::SCAN_CHUNK_LEN;
using segments::reader::SegmentMeta;

constexpr uint16_t FIRST_FRAMED_MINOR = 6;

uint64_t segment_end(const SegmentMeta& m) { return m.offset + SEGMENT_HEADER_LEN + m.payload_len; }

// The complete segments from `start`, stopping quietly at a torn one: fewer
// than 32 bytes left, or a sound header whose payload runs past `len`. Anything
// an interrupted append cannot leave behind is an error.
Result<std::vector<SegmentMeta>> walk_complete_segments(const storage::Store& store, uint64_t start,
                                                        uint64_t len) {
  std::vector<SegmentMeta> out;
  std::array<uint8_t, SEGMENT_HEADER_LEN> head{};
  std::array<uint8_t, SCAN_CHUNK_LEN> chunk{};

  uint64_t pos = start;
  while (pos < len && len - pos >= SEGMENT_HEADER_LEN) {
    QUELM_TRY_VOID(store.read_exact_at(pos, head));
    const segments::header::SegmentHeader h = QUELM_TRY(segments::header::decode_segment_header(head));

    // Compared against what is left, so a length near 2^64 cannot wrap.
    if (h.payload_len > len - pos - SEGMENT_HEADER_LEN) break;

    const uint64_t payload_start = pos + SEGMENT_HEADER_LEN;
    uint32_t crc = 0;
    for (uint64_t done = 0; done < h.payload_len;) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(SCAN_CHUNK_LEN, h.payload_len - done));
      std::span<uint8_t> part(chunk.data(), take);
      QUELM_TRY_VOID(store.read_exact_at(payload_start + done, part));
      crc = checksum::crc32c_append(crc, part);
      done += take;
    }
    // A checkpoint is judged by its loader; spill runs are scratch data an
    // interrupted sort may leave half-written.
    const bool verified = h.segment_type != SegmentType::Checkpoint && h.segment_type != SegmentType::Temp;
    if (verified && crc != h.payload_crc) {
      return fail(FormatError::simple(FormatError::Kind::SegmentPayloadChecksumMismatch));
    }

    out.push_back(SegmentMeta{pos, h.payload_len, h.payload_crc, h.segment_type});
    pos = payload_start + h.payload_len;
  }
  return out;
}

Result<RecoveryEnd> framed_end(const storage::Store& store, const std::vector<SegmentMeta>& segments,
                               uint64_t start, uint64_t len) {
  uint64_t safe_end = start;
  bool in_frame = false;
  uint64_t frame_txn_id = 0;
  uint64_t frame_offset = 0;

  for (const SegmentMeta& m : segments) {
    const uint64_t end = segment_end(m);
    switch (m.segment_type) {
      case SegmentType::TxnBegin: {
        if (in_frame) return fail(FormatError::txn_marker("nested TxnBegin before TxnCommit"));
        frame_txn_id = QUELM_TRY(marker_txn_id(store, m));
        in_frame = true;
        frame_offset = m.offset;
        safe_end = m.offset;
        break;
      }
      case SegmentType::TxnCommit: {
        const uint64_t id = QUELM_TRY(marker_txn_id(store, m));
        if (!in_frame) return fail(FormatError::txn_marker("TxnCommit outside transaction"));
        if (id != frame_txn_id) return fail(FormatError::txn_marker("TxnCommit txn_id does not match TxnBegin"));
        in_frame = false;
        safe_end = end;
        break;
      }
      case SegmentType::TxnAbort: {
        QUELM_TRY(marker_txn_id(store, m));
        in_frame = false;
        safe_end = end;
        break;
      }
      default:
        // Data segments outside a frame were written before the file reached
        // minor 6 (or by a spill); they are as final as a committed frame.
        if (!in_frame) safe_end = end;
        break;
    }
  }

  if (in_frame) return RecoveryEnd{frame_offset, "uncommitted_transaction"};
  if (safe_end < len) return RecoveryEnd{safe_end, "torn_tail"};
  return RecoveryEnd{len, nullptr};
}

}  // namespace

Result<uint64_t> marker_txn_id(const storage::Store& store, const SegmentMeta& meta) {
  if (meta.payload_len != txn::TXN_PAYLOAD_V0_LEN) {
    return fail(FormatError::txn_marker(
        concat("expected ", txn::TXN_PAYLOAD_V0_LEN, " bytes, got ", meta.payload_len)));
  }
  const Bytes payload = QUELM_TRY(segments::reader::read_segment_payload(store, meta));
  return txn::decode_txn_payload_v0(payload);
}

Result<RecoveryEnd> truncate_end_for_recovery(const storage::Store& store, uint64_t start,
                                              uint16_t format_minor) {
  const uint64_t len = QUELM_TRY(store.len());
  const std::vector<SegmentMeta> segments = QUELM_TRY(walk_complete_segments(store, start, len));

  if (format_minor >= FIRST_FRAMED_MINOR) return framed_end(store, segments, start, len);

  // Below minor 6 frames mean nothing: only a torn last segment is cut.
  const uint64_t last_end = segments.empty() ? start : segment_end(segments.back());
  if (last_end < len) return RecoveryEnd{last_end, "torn_tail_pre_v6"};
  return RecoveryEnd{len, nullptr};
}

}  // namespace quelm::db::recover
