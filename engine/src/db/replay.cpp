#include "db/replay.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/codec.h"
#include "db/helpers.h"
#include "db/recover.h"
#include "record/payload_v2.h"
#include "segments/header.h"
#include "segments/reader.h"

namespace quelm::db::replay {

namespace {

using segments::header::SegmentType;
using segments::reader::SegmentMeta;

constexpr uint16_t FIRST_FRAMED_MINOR = 6;

enum class DataKind : uint8_t { Catalog, Index, Record };

std::optional<DataKind> data_kind(SegmentType type) {
  switch (type) {
    case SegmentType::Catalog: return DataKind::Catalog;
    case SegmentType::Index: return DataKind::Index;
    case SegmentType::Record: return DataKind::Record;
    default: return std::nullopt;
  }
}

// A log span whose data segments do not count: a frame closed by TxnAbort.
struct Span {
  uint64_t begin;
  uint64_t end;
};

// Settles which data segments of a minor-6 log count, following the frames
// segment by segment. A file raised to minor 6 from an older minor keeps the
// data segments it was written with, outside any frame, ahead of the first
// frame its first commit wrote. Those count, in log order, as they did before
// the raise. Once the walk has met a TxnBegin every data segment must lie
// inside a frame. The first fault is kept and reported once the scan of the
// whole log has passed, as the scan's own faults come first.
class FrameSettler {
 public:
  void visit(segments::reader::SegmentStream& stream) {
    if (fault_) return;
    if (Status s = step(stream); !s) fault_ = std::make_unique<DbError>(std::move(s).error());
  }

  // The spans of aborted frames, in log order, once the log has ended.
  Result<std::vector<Span>> finish() {
    if (fault_) return fail(*fault_);
    if (in_frame_) {
      return fail(FormatError::txn_marker("unclosed transaction at end of log (recovery should truncate)"));
    }
    return std::move(aborted_);
  }

 private:
  Status step(segments::reader::SegmentStream& stream) {
    const SegmentMeta& m = stream.meta();
    if (data_kind(m.segment_type)) {
      if (!in_frame_ && framed_region_) return fail(FormatError::txn_marker("unframed data segment in format minor 6"));
      return {};
    }
    switch (m.segment_type) {
      case SegmentType::TxnBegin:
        if (in_frame_) return fail(FormatError::txn_marker("nested TxnBegin in replay"));
        frame_txn_id_ = QUELM_TRY(recover::marker_txn_id(stream));
        frame_offset_ = m.offset;
        in_frame_ = true;
        framed_region_ = true;
        return {};
      case SegmentType::TxnCommit: {
        const uint64_t id = QUELM_TRY(recover::marker_txn_id(stream));
        if (!in_frame_) return fail(FormatError::txn_marker("TxnCommit outside transaction in replay"));
        if (id != frame_txn_id_) return fail(FormatError::txn_marker("TxnCommit txn_id mismatch in replay"));
        in_frame_ = false;
        return {};
      }
      case SegmentType::TxnAbort:
        QUELM_TRY(recover::marker_txn_id(stream));
        if (in_frame_) aborted_.push_back(Span{frame_offset_, m.offset});
        in_frame_ = false;
        return {};
      default:
        return {};  // manifests, checkpoints and spill runs carry no state
    }
  }

  bool in_frame_ = false;
  bool framed_region_ = false;
  uint64_t frame_txn_id_ = 0;
  uint64_t frame_offset_ = 0;
  std::vector<Span> aborted_;
  std::unique_ptr<DbError> fault_;  // the first fault met
};

// `entries` is scratch room for decoding index payloads, kept across
// segments so that each does not allocate its own.
Status apply_segment(DataKind kind, ByteView payload, catalog::state::Catalog& catalog, LatestRows& latest,
                     index::IndexState& indexes, std::vector<index::IndexEntryRef>& entries) {
  switch (kind) {
    case DataKind::Catalog: {
      catalog::codec::CatalogRecordWire record = QUELM_TRY(catalog::codec::decode_catalog_payload(payload));
      return catalog.apply_record(std::move(record));
    }
    case DataKind::Index: {
      QUELM_TRY_VOID(index::decode_index_payload_refs_into(payload, entries));
      for (const index::IndexEntryRef& e : entries) QUELM_TRY_VOID(indexes.apply(e));
      return {};
    }
    case DataKind::Record:
      return apply_record_segment(payload, catalog, latest);
  }
  return {};
}

// Two passes over the log, each through one large buffer. The first is the
// scan: every header and payload checksum, and at minor 6 the framing, so
// that a fault anywhere leaves nothing applied. The second applies each data
// segment that counts to the state reached at its place in the log, so a
// record is decoded with its collection's fields as they stood when it was
// written. No payload is held beyond the one being applied. Payloads that
// end at or before `checked_end` had their checksums tested by the caller,
// under the same hold of the write lock, and are not tested again.
Status replay_walk(const storage::Store& store, uint64_t start, uint16_t format_minor, uint64_t checked_end,
                   catalog::state::Catalog& catalog, LatestRows& latest, index::IndexState& indexes) {
  using Next = segments::reader::SegmentStream::Next;
  const uint64_t end = QUELM_TRY(store.len());
  const bool framed = format_minor >= FIRST_FRAMED_MINOR;

  std::vector<Span> aborted;
  {
    FrameSettler settler;
    segments::reader::SegmentStream stream(store, start, end);
    for (;;) {
      const Next next = QUELM_TRY(stream.next());
      if (next == Next::End) break;
      if (next == Next::ShortHeader) {
        return fail(FormatError::truncated(FormatError::Kind::TruncatedSegmentHeader, stream.left(),
                                           segments::header::SEGMENT_HEADER_LEN));
      }
      if (next == Next::PastEnd) return fail(FormatError::simple(FormatError::Kind::SegmentPayloadPastEnd));
      const SegmentMeta& m = stream.meta();
      const bool verified = m.segment_type != SegmentType::Checkpoint && m.segment_type != SegmentType::Temp;
      const bool checked = m.payload_len <= checked_end && m.offset + segments::header::SEGMENT_HEADER_LEN <= checked_end - m.payload_len;
      if (verified && !checked && QUELM_TRY(stream.payload_crc()) != m.payload_crc) {
        return fail(FormatError::simple(FormatError::Kind::SegmentPayloadChecksumMismatch));
      }
      // Below minor 6 markers mean nothing and every data segment counts.
      if (framed) settler.visit(stream);
      stream.advance();
    }
    if (framed) aborted = QUELM_TRY(settler.finish());
  }

  segments::reader::SegmentStream stream(store, start, end);
  std::vector<index::IndexEntryRef> entries;
  size_t next_aborted = 0;
  while (QUELM_TRY(stream.next()) == Next::Segment) {
    const SegmentMeta& m = stream.meta();
    const std::optional<DataKind> kind = data_kind(m.segment_type);
    while (next_aborted < aborted.size() && aborted[next_aborted].end <= m.offset) ++next_aborted;
    const bool counts = next_aborted == aborted.size() || m.offset < aborted[next_aborted].begin;
    if (kind && counts) QUELM_TRY_VOID(apply_segment(*kind, QUELM_TRY(stream.payload()), catalog, latest, indexes, entries));
    stream.advance();
  }
  return {};
}

Result<const catalog::state::CollectionInfo*> collection_of(const record::payload_v2::RecordHead& head,
                                                            const catalog::state::Catalog& catalog) {
  const catalog::state::CollectionInfo* info = catalog.get(head.collection_id);
  if (info == nullptr) return fail(SchemaError::with_id(SchemaError::Kind::UnknownCollectionId, head.collection_id));
  return info;
}

}  // namespace

Result<ReplayState> load_catalog_latest_and_indexes(const storage::Store& store, uint64_t start,
                                                    uint16_t format_minor, uint64_t checked_end) {
  ReplayState state;
  QUELM_TRY_VOID(replay_walk(store, start, format_minor, checked_end, state.catalog, state.latest, state.indexes));
  return state;
}

Status replay_tail_into(const storage::Store& store, uint64_t start, uint16_t format_minor,
                        catalog::state::Catalog& catalog, LatestRows& latest, index::IndexState& indexes) {
  return replay_walk(store, start, format_minor, 0, catalog, latest, indexes);
}

Result<const catalog::state::CollectionInfo*> record_collection(ByteView payload,
                                                                const catalog::state::Catalog& catalog) {
  return collection_of(QUELM_TRY(record::payload_v2::peek_record_head(payload)), catalog);
}

Result<record::payload_v2::RecordView> view_collection_record(ByteView payload,
                                                              const catalog::state::CollectionInfo& info) {
  QUELM_INVARIANT(info.primary_field.has_value(), "record decoded for a collection without primary field");
  const std::string& primary = *info.primary_field;
  const schema::FieldDef* pk_def = helpers::primary_field_def(info);
  if (pk_def == nullptr) return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotTopLevel, primary));
  return record::payload_v2::view_record_payload(payload, primary, pk_def->type, info.fields);
}

void store_latest_row(LatestRows& latest, const catalog::state::CollectionInfo& info,
                      const record::payload_v2::RecordView& rec) {
  std::array<uint8_t, 2> scratch{};
  (void)latest.put(info.id, latest.shape_for(info), rec.pk_key(scratch), rec.values);
}

Status apply_record_segment(ByteView payload, const catalog::state::Catalog& catalog, LatestRows& latest) {
  const record::payload_v2::RecordHead head = QUELM_TRY(record::payload_v2::peek_record_head(payload));
  const catalog::state::CollectionInfo* info = QUELM_TRY(collection_of(head, catalog));
  if (!info->primary_field) return {};

  // Rows of a collection with nested field definitions cannot be stored, but
  // such a collection still accepts deletes of the rows it held before it
  // gained those definitions. A delete carries no values, so it is applied
  // whatever the field list holds; refusing it would leave a log that never
  // opens again.
  if (!head.is_delete()) {
    for (const schema::FieldDef& f : info->fields) {
      if (!f.is_top_level()) return fail(DbError::not_implemented());
    }
  }

  const record::payload_v2::RecordView rec = QUELM_TRY(view_collection_record(payload, *info));
  if (rec.schema_version != info->schema_version) {
    return fail(SchemaError::mismatch(SchemaError::Kind::InvalidSchemaVersion, info->schema_version,
                                      rec.schema_version));
  }
  if (rec.is_delete()) {
    std::array<uint8_t, 2> scratch{};
    (void)latest.take(info->id, rec.pk_key(scratch));
    return {};
  }
  store_latest_row(latest, *info, rec);
  return {};
}

}  // namespace quelm::db::replay
