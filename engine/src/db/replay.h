// Rebuilding the in-memory state from the log.
#pragma once

#include <cstdint>
#include <tuple>

#include "bytes.h"
#include "catalog/state.h"
#include "db/latest_rows.h"
#include "error.h"
#include "index.h"
#include "record/payload_v2.h"
#include "storage.h"

namespace quelm::db::replay {

struct ReplayState {
  catalog::state::Catalog catalog;
  LatestRows latest;
  index::IndexState indexes;
};

// Walks the log from `start` into an empty state. The payload checksums of
// segments ending at or before `checked_end` are taken as tested: only a
// caller that has just tested them (tail recovery, under the same hold of
// the write lock) passes more than 0.
Result<ReplayState> load_catalog_latest_and_indexes(const storage::Store& store, uint64_t start,
                                                    uint16_t format_minor, uint64_t checked_end = 0);
// Walks the log from `start` on top of the given state. After a failure the
// state may hold part of the tail and must be discarded.
Status replay_tail_into(const storage::Store& store, uint64_t start, uint16_t format_minor,
                        catalog::state::Catalog& catalog, LatestRows& latest, index::IndexState& indexes);
// Applies one record payload, decoded against the collection's fields as the
// catalog holds them now.
Status apply_record_segment(ByteView payload, const catalog::state::Catalog& catalog, LatestRows& latest);

// The steps of loading a record payload that the replay shares with the
// checkpoint loader.
//
// The collection a record payload names (its head, read by
// peek_record_head): TruncatedRecordPayload when the payload is too short to
// name one, UnknownCollectionId when the catalog holds no such collection.
Result<const catalog::state::CollectionInfo*> record_collection(ByteView payload,
                                                                const catalog::state::Catalog& catalog);
// Checks `payload` against the fields of `info`, a collection with a primary
// field, typing the key by that field's top-level definition
// (PrimaryFieldNotTopLevel when there is none), with the faults of
// decode_record_payload.
Result<record::payload_v2::RecordView> view_collection_record(ByteView payload,
                                                              const catalog::state::CollectionInfo& info);
// The checked row, stored under its key in place of whatever the key held.
void store_latest_row(LatestRows& latest, const catalog::state::CollectionInfo& info,
                      const record::payload_v2::RecordView& rec);

}  // namespace quelm::db::replay
