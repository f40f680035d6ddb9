// Collections and their schema versions: registration, classified and forced
// bumps, dry-run plans, backfill of a top-level field and index rebuild.
//
// A catalog record outside a transaction is tested against the live catalog
// before its frame is written and applied only after the write, so a refused
// or failed registration leaves the catalog as it was and a refused one takes
// no transaction id. Outside a transaction every operation here runs under
// the file's write lock from its first look at the state.
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/codec.h"
#include "db/database.h"
#include "db/helpers.h"
#include "index.h"
#include "schema_update.h"

namespace quelm::db {

namespace {

using catalog::codec::CatalogRecordWire;
using index::IndexOp;
using migration::MigrationStep;
using migration::SchemaVersionPlan;
using schema::FieldDef;
using schema::IndexDef;
using schema::IndexKind;
using schema::SchemaChange;
using SK = SchemaError::Kind;

constexpr uint32_t MAX_SCHEMA_VERSION = std::numeric_limits<uint32_t>::max();

const CollectionInfo* collection(const Catalog& catalog, CollectionId id) { return catalog.get(id); }

DbError unknown_id(CollectionId id) { return SchemaError::with_id(SK::UnknownCollectionId, id); }

// Deletes of whatever the index state holds under the index names that
// `proposed` defines afresh: new to the schema, or now over another path or
// of another kind. Those entries were left by an earlier definition of the
// name (rows written while it was dropped kept them, and nothing removes the
// entries of a dropped index); kept, they would answer for rows they no
// longer describe and refuse unique keys no row holds.
std::vector<IndexEntry> clear_redefined_indexes(CollectionId id, const CollectionInfo& info,
                                                const std::vector<IndexDef>& proposed, const IndexState& state) {
  std::vector<IndexEntry> entries;
  std::unordered_set<std::string_view> cleared;
  for (const IndexDef& idx : proposed) {
    const bool kept = std::find(info.indexes.begin(), info.indexes.end(), idx) != info.indexes.end();
    if (kept || !cleared.insert(idx.name).second) continue;
    for (IndexEntry& stale : state.entries_named(id, idx.name)) {
      stale.op = IndexOp::Delete;
      entries.push_back(std::move(stale));
    }
  }
  return entries;
}

// The entries that make non-unique indexes new to this schema answer for the
// rows already stored, after the stale ones of their names are cleared.
// Without them the new index would miss every row written before it.
std::vector<IndexEntry> entries_for_new_non_unique_indexes(CollectionId id, const CollectionInfo& info,
                                                           const std::vector<IndexDef>& proposed,
                                                           const LatestRows& rows, const IndexState& state) {
  std::vector<IndexDef> added;
  for (const IndexDef& idx : proposed) {
    if (idx.kind != IndexKind::NonUnique) continue;
    bool current = std::any_of(info.indexes.begin(), info.indexes.end(),
                               [&](const IndexDef& c) { return c.name == idx.name; });
    if (!current) added.push_back(idx);
  }
  std::vector<IndexEntry> entries = clear_redefined_indexes(id, info, proposed, state);
  if (added.empty()) return entries;
  LatestRows::Walk walk = rows.walk(id);
  while (const StoredRow* row = walk.next()) {
    helpers::append_index_entries(entries, id, added, *row, row->pk(), IndexOp::Insert);
  }
  return entries;
}

}  // namespace

Status Database::apply_catalog_record(CatalogRecordWire record, std::vector<IndexEntry> index_entries) {
  // The decoder refuses names and nesting the encoder would write; such a
  // record in the log would make the database unopenable.
  QUELM_TRY_VOID(catalog::codec::check_encodable(record));

  std::vector<PendingSegment> segments;
  segments.push_back(PendingSegment{SegmentType::Catalog, catalog::codec::encode_catalog_payload(record)});
  if (!index_entries.empty()) {
    segments.push_back(PendingSegment{SegmentType::Index, index::encode_index_payload(index_entries)});
  }

  QUELM_TRY_VOID(catalog_.check_record(record));
  QUELM_TRY_VOID(queue_or_autocommit(std::move(segments)));
  apply_checked_catalog_record(std::move(record));
  // Non-unique entries and deletes are never refused.
  apply_index_entries(std::move(index_entries));
  return {};
}

Result<CollectionId> Database::collection_id_named(std::string_view name) const {
  if (std::optional<CollectionId> id = catalog().lookup_name(name)) return *id;
  return fail(SchemaError::named(SK::UnknownCollectionName, std::string(catalog::state::trim_white_space(name))));
}

Result<CollectionId> Database::collection_id_for_write(std::string_view name) {
  if (!txn_staging_ && !write_block_) {
    const storage::FileLock lock = QUELM_TRY(lock_and_catch_up());
  }
  return collection_id_named(name);
}

Result<std::pair<CollectionId, uint32_t>> Database::register_collection_with_indexes(
    std::string_view name, std::vector<FieldDef> fields, std::vector<IndexDef> indexes,
    std::string_view primary_field) {
  const storage::FileLock lock = QUELM_TRY(lock_for_autocommit());
  std::string normalized = QUELM_TRY(helpers::normalize_collection_name(name));
  std::string_view primary = catalog::state::trim_white_space(primary_field);
  if (primary.empty()) return fail(SchemaError::simple(SK::InvalidCollectionName));
  if (!Catalog::has_top_level_field(fields, primary)) {
    return fail(SchemaError::named(SK::PrimaryFieldNotTopLevel, std::string(primary)));
  }
  const CollectionId id = catalog().next_id();
  CatalogRecordWire record{CatalogRecordWire::CreateCollection{
      id, std::move(normalized), 1, std::move(fields), std::move(indexes), std::string(primary)}};
  QUELM_TRY_VOID(apply_catalog_record(std::move(record)));
  return std::pair<CollectionId, uint32_t>{id, 1};
}

Result<uint32_t> Database::register_schema_version_with_indexes(CollectionId id, std::vector<FieldDef> fields,
                                                                std::vector<IndexDef> indexes) {
  const storage::FileLock lock = QUELM_TRY(lock_for_autocommit());
  const CollectionInfo* info = collection(catalog(), id);
  if (!info) return fail(unknown_id(id));
  SchemaChange change = schema::classify_schema_update(info->fields, info->indexes, fields, indexes);
  switch (change.kind) {
    case SchemaChange::Kind::NeedsMigration:
      return fail(SchemaError::named(SK::MigrationRequired, std::move(change.reason)));
    case SchemaChange::Kind::Breaking:
      return fail(SchemaError::named(SK::IncompatibleSchemaChange, std::move(change.reason)));
    case SchemaChange::Kind::Safe:
      break;
  }
  if (info->schema_version == MAX_SCHEMA_VERSION) return fail(SchemaError::simple(SK::SchemaVersionLimit));
  const uint32_t version = info->schema_version + 1;

  std::vector<IndexEntry> entries = entries_for_new_non_unique_indexes(id, *info, indexes, latest(), this->indexes());
  CatalogRecordWire record{CatalogRecordWire::NewSchemaVersion{id, version, std::move(fields), std::move(indexes)}};
  QUELM_TRY_VOID(apply_catalog_record(std::move(record), std::move(entries)));
  return version;
}

Result<uint32_t> Database::register_schema_version_with_indexes_force(CollectionId id, std::vector<FieldDef> fields,
                                                                      std::vector<IndexDef> indexes) {
  const storage::FileLock lock = QUELM_TRY(lock_for_autocommit());
  const CollectionInfo* info = collection(catalog(), id);
  if (!info) return fail(unknown_id(id));
  if (info->schema_version == MAX_SCHEMA_VERSION) return fail(SchemaError::simple(SK::SchemaVersionLimit));
  const uint32_t version = info->schema_version + 1;
  // The forced bump fills no index (a rebuild does), but it does clear what
  // an earlier definition of a name it takes up left behind.
  std::vector<IndexEntry> stale = clear_redefined_indexes(id, *info, indexes, this->indexes());
  CatalogRecordWire record{CatalogRecordWire::NewSchemaVersion{id, version, std::move(fields), std::move(indexes)}};
  QUELM_TRY_VOID(apply_catalog_record(std::move(record), std::move(stale)));
  return version;
}

Result<SchemaVersionPlan> Database::plan_schema_version_with_indexes(CollectionId id,
                                                                     const std::vector<FieldDef>& fields,
                                                                     const std::vector<IndexDef>& indexes) const {
  const CollectionInfo* info = collection(catalog(), id);
  if (!info) return fail(unknown_id(id));
  SchemaVersionPlan plan{schema::classify_schema_update(info->fields, info->indexes, fields, indexes), {}};
  if (plan.change.kind == SchemaChange::Kind::NeedsMigration) {
    // The step is chosen by the reason text alone.
    if (plan.change.reason.find("new required field") != std::string::npos) {
      plan.steps.push_back(MigrationStep::backfill(plan.change.reason));
    } else {
      plan.steps.push_back(MigrationStep::rebuild_indexes());
    }
  }
  return plan;
}

Status Database::backfill_top_level_field_with_value(CollectionId id, std::string_view field, RowValue value) {
  // Held across the rows' copy and the transaction, so no other handle's
  // commit comes between them.
  const storage::FileLock lock = QUELM_TRY(lock_for_autocommit());
  const CollectionInfo* info = collection(catalog(), id);
  if (!info) return fail(unknown_id(id));
  if (!info->primary_field) return fail(SchemaError::with_id(SK::NoPrimaryKey, id));

  std::vector<Row> rows;
  LatestRows::Walk walk = latest().walk(id);
  while (const StoredRow* row = walk.next()) rows.push_back(row->row());

  QUELM_TRY_VOID(begin_transaction());
  const std::string name(field);
  for (Row& row : rows) {
    // A row holding the field at all, null included, is left alone.
    if (row.contains(name)) continue;
    row.emplace(name, value);
    Status inserted = insert(id, std::move(row));
    if (!inserted) {
      rollback();
      return inserted;
    }
  }
  return commit_txn_staging();
}

Status Database::rebuild_indexes_for_collection(CollectionId id) {
  const storage::FileLock lock = QUELM_TRY(lock_for_autocommit());
  const auto [info, pk_def] = QUELM_TRY(helpers::keyed_collection(catalog(), id));

  std::vector<IndexEntry> entries;
  LatestRows::Walk walk = latest().walk(id);
  while (const StoredRow* row = walk.next()) {
    // A stored row always holds its primary key, as a scalar of the type the
    // key had when the row was written; rows from before a forced bump that
    // changed that type are passed over.
    if (row->shape().pk_name != *info->primary_field || row->shape().pk_type.tag() != pk_def->type.tag()) continue;
    helpers::append_index_entries(entries, id, info->indexes, *row, row->pk(), IndexOp::Insert);
  }

  QUELM_TRY_VOID(begin_transaction());
  if (!entries.empty()) {
    const Bytes payload = index::encode_index_payload(entries);
    txn_staging_->pending.push_back(SegmentType::Index, {payload});
    for (IndexEntry& e : entries) {
      Status applied = apply_index_entry(std::move(e));
      if (!applied) {
        rollback();
        return applied;
      }
    }
  }
  return commit_txn_staging();
}

}  // namespace quelm::db
