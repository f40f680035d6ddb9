// Writing one transaction frame and raising older file headers.
#include "db/write.h"

#include <algorithm>
#include <array>
#include <optional>

#include "file_format.h"
#include "publish.h"
#include "segments/reader.h"
#include "segments/writer.h"
#include "txn.h"

namespace quelm::db::write {

namespace {

using segments::header::SegmentHeader;
using segments::header::SegmentType;

// Rewrites the file header with minor `to`, keeping every other field as
// read. The minor is taken as raised once the write is in, before the sync:
// from then on the header on the store says so, whatever the sync reports.
Status header_step(storage::Store& store, uint16_t& format_minor, uint16_t to) {
  std::array<uint8_t, file_format::FILE_HEADER_LEN> raw{};
  QUELM_TRY_VOID(store.read_exact_at(0, raw));
  file_format::FileHeader header = QUELM_TRY(file_format::decode_header(raw));
  header.format_minor = to;
  QUELM_TRY_VOID(store.write_all_at(0, header.encode()));
  format_minor = to;
  return store.sync();
}

bool is_data_segment(SegmentType type) {
  return type == SegmentType::Catalog || type == SegmentType::Record || type == SegmentType::Index;
}

bool is_marker(SegmentType type) {
  return type == SegmentType::TxnBegin || type == SegmentType::TxnCommit || type == SegmentType::TxnAbort;
}

// Below minor 6 every data segment counts and markers mean nothing; from 6
// on, the data segments ahead of the first TxnBegin still count, but the
// markers frame everything after them. A log that holds markers before its
// raise would therefore read differently (or not at all) once raised, so the
// raise is refused and compaction, which writes a clean minor-6 image, is the
// way forward. The open that read this log has verified it.
Status refuse_markers_in_older_log(const storage::Store& store, uint16_t format_minor) {
  bool markers = false;
  QUELM_TRY(segments::reader::walk_segment_headers(store, file_format::LOG_START, QUELM_TRY(store.len()),
                                                   [&](const segments::reader::SegmentMeta& m) {
                                                     markers = is_marker(m.segment_type);
                                                     return !markers;
                                                   }));
  if (markers) return fail(FormatError::markers_in_older_log(format_minor));
  return {};
}

}  // namespace

Status ensure_header_v0_5(storage::Store& store, uint16_t& format_minor) {
  if (format_minor >= 5) return {};
  return header_step(store, format_minor, 5);
}

Status commit_write_txn_v6(storage::Store& store, uint64_t min_offset, uint16_t& format_minor, uint64_t txn_id,
                           std::span<const SegmentRef> segments) {
  // A marker or manifest among the data would break the frame and leave a
  // log that no longer opens.
  for (const SegmentRef& s : segments) {
    QUELM_INVARIANT(is_data_segment(s.first), "only catalog, record and index segments go in a frame");
  }
  const auto marker = txn::encode_txn_payload_v0(txn_id);

  if (format_minor <= 5) QUELM_TRY_VOID(refuse_markers_in_older_log(store, format_minor));
  if (format_minor <= 3) QUELM_TRY_VOID(header_step(store, format_minor, 4));
  QUELM_TRY_VOID(ensure_header_v0_5(store, format_minor));
  if (format_minor <= 5) QUELM_TRY_VOID(header_step(store, format_minor, 6));

  const uint64_t end = QUELM_TRY(store.len());
  segments::writer::SegmentWriter writer(store, std::max(end, min_offset));
  QUELM_TRY_VOID(writer.append(SegmentHeader{SegmentType::TxnBegin, 0, 0}, marker));
  QUELM_TRY_VOID(writer.append_all(segments));
  QUELM_TRY_VOID(writer.append(SegmentHeader{SegmentType::TxnCommit, 0, 0}, marker));

  QUELM_TRY_VOID(publish::append_manifest_and_publish_with_checkpoint(store, min_offset, std::nullopt));
  return store.sync();
}

}  // namespace quelm::db::write
