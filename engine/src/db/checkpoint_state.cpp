#include "db/checkpoint_state.h"

#include <string>
#include <utility>

#include "checkpoint.h"
#include "db/replay.h"
#include "record/payload_v2.h"

namespace quelm::checkpoint {

namespace {

// A checkpoint holds the latest row of each key, so its payloads are stored
// as rows whatever op and schema version they were written with.
Status load_row(ByteView payload, const catalog::state::Catalog& catalog, db::LatestRows& latest) {
  const catalog::state::CollectionInfo* info = QUELM_TRY(db::replay::record_collection(payload, catalog));
  if (!info->primary_field) return fail(SchemaError::with_id(SchemaError::Kind::NoPrimaryKey, info->id));
  const record::payload_v2::RecordView rec = QUELM_TRY(db::replay::view_collection_record(payload, *info));
  db::replay::store_latest_row(latest, *info, rec);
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
