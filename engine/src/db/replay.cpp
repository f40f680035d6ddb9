#include "db/replay.h"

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

std::optional<StagedSegment::Kind> data_kind(SegmentType type) {
  switch (type) {
    case SegmentType::Catalog: return StagedSegment::Kind::Catalog;
    case SegmentType::Index: return StagedSegment::Kind::Index;
    case SegmentType::Record: return StagedSegment::Kind::Record;
    default: return std::nullopt;
  }
}

// Settles which data segments of a minor-6 log count, reading their payloads.
//
// A file raised to minor 6 from an older minor keeps the data segments it was
// written with, outside any frame, ahead of the first frame its first commit
// wrote. Those count, in log order, as they did before the raise. Once the
// walk has met a TxnBegin every data segment must lie inside a frame.
Result<std::vector<StagedSegment>> settle_frames(const storage::Store& store,
                                                 const std::vector<SegmentMeta>& segments) {
  std::vector<StagedSegment> committed;
  std::vector<StagedSegment> frame;
  bool in_frame = false;
  bool framed_region = false;
  uint64_t frame_txn_id = 0;

  for (const SegmentMeta& m : segments) {
    if (const std::optional<StagedSegment::Kind> kind = data_kind(m.segment_type)) {
      if (!in_frame && framed_region) {
        return fail(FormatError::txn_marker("unframed data segment in format minor 6"));
      }
      StagedSegment staged{*kind, QUELM_TRY(segments::reader::read_segment_payload(store, m))};
      (in_frame ? frame : committed).push_back(std::move(staged));
      continue;
    }
    switch (m.segment_type) {
      case SegmentType::TxnBegin:
        if (in_frame) return fail(FormatError::txn_marker("nested TxnBegin in replay"));
        frame_txn_id = QUELM_TRY(recover::marker_txn_id(store, m));
        frame.clear();
        in_frame = true;
        framed_region = true;
        break;
      case SegmentType::TxnCommit: {
        const uint64_t id = QUELM_TRY(recover::marker_txn_id(store, m));
        if (!in_frame) return fail(FormatError::txn_marker("TxnCommit outside transaction in replay"));
        if (id != frame_txn_id) return fail(FormatError::txn_marker("TxnCommit txn_id mismatch in replay"));
        for (StagedSegment& s : frame) committed.push_back(std::move(s));
        frame.clear();
        in_frame = false;
        break;
      }
      case SegmentType::TxnAbort:
        QUELM_TRY(recover::marker_txn_id(store, m));
        frame.clear();
        in_frame = false;
        break;
      default:
        break;  // manifests, checkpoints and spill runs carry no state
    }
  }
  if (in_frame) {
    return fail(FormatError::txn_marker("unclosed transaction at end of log (recovery should truncate)"));
  }
  return committed;
}

Status apply_segment(StagedSegment::Kind kind, ByteView payload, catalog::state::Catalog& catalog,
                     LatestRows& latest, index::IndexState& indexes) {
  switch (kind) {
    case StagedSegment::Kind::Catalog: {
      catalog::codec::CatalogRecordWire record = QUELM_TRY(catalog::codec::decode_catalog_payload(payload));
      return catalog.apply_record(std::move(record));
    }
    case StagedSegment::Kind::Index: {
      std::vector<index::IndexEntry> entries = QUELM_TRY(index::decode_index_payload(payload));
      for (index::IndexEntry& e : entries) QUELM_TRY_VOID(indexes.apply(std::move(e)));
      return {};
    }
    case StagedSegment::Kind::Record:
      return apply_record_segment(payload, catalog, latest);
  }
  return {};
}

// Every segment is applied to the state reached at its place in the log, so a
// record is decoded with its collection's fields as they stood when it was
// written.
Status replay_walk(const storage::Store& store, uint64_t start, uint16_t format_minor,
                   catalog::state::Catalog& catalog, LatestRows& latest, index::IndexState& indexes) {
  const std::vector<SegmentMeta> segments = QUELM_TRY(segments::reader::scan_segments(store, start));

  if (format_minor >= FIRST_FRAMED_MINOR) {
    // Framing is settled for the whole log first: a fault anywhere leaves
    // nothing applied.
    const std::vector<StagedSegment> counted = QUELM_TRY(settle_frames(store, segments));
    for (const StagedSegment& s : counted) {
      QUELM_TRY_VOID(apply_segment(s.kind, s.payload, catalog, latest, indexes));
    }
    return {};
  }

  // Below minor 6 markers mean nothing and every data segment counts; each
  // payload is read just before it is applied.
  for (const SegmentMeta& m : segments) {
    const std::optional<StagedSegment::Kind> kind = data_kind(m.segment_type);
    if (!kind) continue;
    const Bytes payload = QUELM_TRY(segments::reader::read_segment_payload(store, m));
    QUELM_TRY_VOID(apply_segment(*kind, payload, catalog, latest, indexes));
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
                                                    uint16_t format_minor) {
  ReplayState state;
  QUELM_TRY_VOID(replay_walk(store, start, format_minor, state.catalog, state.latest, state.indexes));
  return state;
}

Status replay_tail_into(const storage::Store& store, uint64_t start, uint16_t format_minor,
                        catalog::state::Catalog& catalog, LatestRows& latest, index::IndexState& indexes) {
  return replay_walk(store, start, format_minor, catalog, latest, indexes);
}

Result<const catalog::state::CollectionInfo*> record_collection(ByteView payload,
                                                                const catalog::state::Catalog& catalog) {
  return collection_of(QUELM_TRY(record::payload_v2::peek_record_head(payload)), catalog);
}

Result<record::payload_v2::RecordPayload> decode_collection_record(ByteView payload,
                                                                   const catalog::state::CollectionInfo& info) {
  QUELM_INVARIANT(info.primary_field.has_value(), "record decoded for a collection without primary field");
  const std::string& primary = *info.primary_field;
  const schema::FieldDef* pk_def = helpers::primary_field_def(info);
  if (pk_def == nullptr) return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotTopLevel, primary));
  return record::payload_v2::decode_record_payload(payload, primary, pk_def->type, info.fields);
}

void store_latest_row(LatestRows& latest, const catalog::state::CollectionInfo& info,
                      record::payload_v2::RecordPayload rec) {
  LatestKey key{info.id, rec.pk.canonical_key_bytes()};
  record::row_value::Row row = std::move(rec.fields);
  row.insert_or_assign(*info.primary_field, record::row_value::RowValue::from_scalar(std::move(rec.pk)));
  latest.insert_or_assign(std::move(key), std::move(row));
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

  record::payload_v2::RecordPayload rec = QUELM_TRY(decode_collection_record(payload, *info));
  if (rec.schema_version != info->schema_version) {
    return fail(SchemaError::mismatch(SchemaError::Kind::InvalidSchemaVersion, info->schema_version,
                                      rec.schema_version));
  }
  if (rec.is_delete()) {
    latest.erase(LatestKey{info->id, rec.pk.canonical_key_bytes()});
    return {};
  }
  store_latest_row(latest, *info, std::move(rec));
  return {};
}

}  // namespace quelm::db::replay
