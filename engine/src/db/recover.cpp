#include "db/recover.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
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
using segments::reader::SegmentMeta;

constexpr uint16_t FIRST_FRAMED_MINOR = 6;

uint64_t segment_end(const SegmentMeta& m) { return m.offset + SEGMENT_HEADER_LEN + m.payload_len; }

// The transaction framing of a minor-6 log, followed segment by segment. A
// fault is kept, not returned at once: a fault of the walk itself further
// on (a bad checksum, a header that does not decode) is reported first, as
// if the whole log had been walked before its framing was read.
class FramedEnd {
 public:
  explicit FramedEnd(uint64_t start) : safe_end_(start) {}

  void visit(segments::reader::SegmentStream& stream) {
    if (fault_) return;
    if (Status s = step(stream); !s) fault_ = std::make_unique<DbError>(std::move(s).error());
  }

  Result<RecoveryEnd> result(uint64_t len) const {
    if (fault_) return fail(*fault_);
    if (in_frame_) return RecoveryEnd{frame_offset_, "uncommitted_transaction"};
    if (safe_end_ < len) return RecoveryEnd{safe_end_, "torn_tail"};
    return RecoveryEnd{len, nullptr};
  }

 private:
  Status step(segments::reader::SegmentStream& stream) {
    const SegmentMeta& m = stream.meta();
    const uint64_t end = segment_end(m);
    switch (m.segment_type) {
      case SegmentType::TxnBegin: {
        if (in_frame_) return fail(FormatError::txn_marker("nested TxnBegin before TxnCommit"));
        frame_txn_id_ = QUELM_TRY(marker_txn_id(stream));
        in_frame_ = true;
        frame_offset_ = m.offset;
        safe_end_ = m.offset;
        return {};
      }
      case SegmentType::TxnCommit: {
        const uint64_t id = QUELM_TRY(marker_txn_id(stream));
        if (!in_frame_) return fail(FormatError::txn_marker("TxnCommit outside transaction"));
        if (id != frame_txn_id_) return fail(FormatError::txn_marker("TxnCommit txn_id does not match TxnBegin"));
        in_frame_ = false;
        safe_end_ = end;
        return {};
      }
      case SegmentType::TxnAbort:
        QUELM_TRY(marker_txn_id(stream));
        in_frame_ = false;
        safe_end_ = end;
        return {};
      default:
        // Data segments outside a frame were written before the file reached
        // minor 6 (or by a spill); they are as final as a committed frame.
        if (!in_frame_) safe_end_ = end;
        return {};
    }
  }

  uint64_t safe_end_;
  bool in_frame_ = false;
  uint64_t frame_txn_id_ = 0;
  uint64_t frame_offset_ = 0;
  std::unique_ptr<DbError> fault_;  // the first fault met
};

}  // namespace

Result<uint64_t> marker_txn_id(const storage::Store& store, const SegmentMeta& meta) {
  if (meta.payload_len != txn::TXN_PAYLOAD_V0_LEN) {
    return fail(FormatError::txn_marker(
        concat("expected ", txn::TXN_PAYLOAD_V0_LEN, " bytes, got ", meta.payload_len)));
  }
  const Bytes payload = QUELM_TRY(segments::reader::read_segment_payload(store, meta));
  return txn::decode_txn_payload_v0(payload);
}

Result<uint64_t> marker_txn_id(segments::reader::SegmentStream& stream) {
  const SegmentMeta& meta = stream.meta();
  if (meta.payload_len != txn::TXN_PAYLOAD_V0_LEN) {
    return fail(FormatError::txn_marker(
        concat("expected ", txn::TXN_PAYLOAD_V0_LEN, " bytes, got ", meta.payload_len)));
  }
  return txn::decode_txn_payload_v0(QUELM_TRY(stream.payload()));
}

Result<RecoveryEnd> truncate_end_for_recovery(const storage::Store& store, uint64_t start,
                                              uint16_t format_minor) {
  const uint64_t len = QUELM_TRY(store.len());
  const bool framed = format_minor >= FIRST_FRAMED_MINOR;
  FramedEnd framing(start);
  uint64_t last_end = start;

  // The complete segments from `start`, stopping quietly at a torn one:
  // fewer than 32 bytes left, or a sound header whose payload runs past the
  // end. Anything an interrupted append cannot leave behind is an error.
  segments::reader::SegmentStream stream(store, start, len);
  while (QUELM_TRY(stream.next()) == segments::reader::SegmentStream::Next::Segment) {
    const SegmentMeta& m = stream.meta();
    const uint32_t crc = QUELM_TRY(stream.payload_crc());
    // A checkpoint is judged by its loader; spill runs are scratch data an
    // interrupted sort may leave half-written.
    const bool verified = m.segment_type != SegmentType::Checkpoint && m.segment_type != SegmentType::Temp;
    if (verified && crc != m.payload_crc) {
      return fail(FormatError::simple(FormatError::Kind::SegmentPayloadChecksumMismatch));
    }
    if (framed) framing.visit(stream);
    last_end = segment_end(m);
    stream.advance();
  }

  if (framed) return framing.result(len);
  // Below minor 6 frames mean nothing: only a torn last segment is cut.
  if (last_end < len) return RecoveryEnd{last_end, "torn_tail_pre_v6"};
  return RecoveryEnd{len, nullptr};
}

}  // namespace quelm::db::recover
