#include "db/checkpoint_state.h"

#include <string>
#include <utility>

#include "checkpoint.h"
#include "record/payload_v2.h"

namespace quelm::checkpoint {

namespace {

constexpr size_t RECORD_PREFIX_LEN = 6;  // version, collection id

// A checkpoint holds the latest row of each key, so its payloads are stored
// as rows whatever op they were written with.
Status load_row(ByteView payload, const catalog::state::Catalog& catalog, db::LatestRows& latest) {
  if (payload.size() < RECORD_PREFIX_LEN) {
    return fail(FormatError::simple(FormatError::Kind::TruncatedRecordPayload));
  }
  const uint32_t collection_id = get_u32(payload.data() + 2);
  const catalog::state::CollectionInfo* info = catalog.get(collection_id);
  if (info == nullptr) return fail(SchemaError::with_id(SchemaError::Kind::UnknownCollectionId, collection_id));
  if (!info->primary_field) return fail(SchemaError::with_id(SchemaError::Kind::NoPrimaryKey, collection_id));
  const std::string& primary = *info->primary_field;

  const schema::FieldDef* pk_def = nullptr;
  for (const schema::FieldDef& f : info->fields) {
    if (f.is_top_level() && f.path.first() == primary) {
      pk_def = &f;
      break;
    }
  }
  if (pk_def == nullptr) return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotTopLevel, primary));

  record::payload_v2::RecordPayload rec =
      QUELM_TRY(record::payload_v2::decode_record_payload(payload, primary, pk_def->type, info->fields));
  db::LatestKey key{collection_id, rec.pk.canonical_key_bytes()};
  record::row_value::Row row = std::move(rec.fields);
  row.insert_or_assign(primary, record::row_value::RowValue::from_scalar(std::move(rec.pk)));
  latest.insert_or_assign(std::move(key), std::move(row));
  return {};
}

}  // namespace

Result<CheckpointState> state_from_checkpoint_payload(ByteView payload) {
  CheckpointPayload decoded = QUELM_TRY(decode_checkpoint_payload(payload));

  CheckpointState state;
  for (catalog::codec::CatalogRecordWire& record : decoded.catalog_records) {
    QUELM_TRY_VOID(state.catalog.apply_record(std::move(record)));
  }
  for (const Bytes& row : decoded.row_payloads) {
    QUELM_TRY_VOID(load_row(row, state.catalog, state.latest));
  }
  for (index::IndexEntry& entry : decoded.index_entries) {
    QUELM_TRY_VOID(state.indexes.apply(std::move(entry)));
  }
  state.replay_from = decoded.replay_from;
  return state;
}

}  // namespace quelm::checkpoint
