// The engine's handle on one open database.
//
// A Database owns its store and the whole in-memory state: the catalog, the
// latest row of every primary key and the index maps. Rows are never read
// back from the store after opening. While a transaction is open, every
// operation (reads included) works on the staged copies in `txn_staging`;
// otherwise on the live state.
//
// Every durable change goes through one routine that appends one transaction
// frame (TxnBegin, data segments, TxnCommit), publishes it and syncs. A
// commit that fails cuts the store back to its former length, so the next
// commit never lands behind a broken frame; if even that cut fails, the
// database refuses further writes until it is reopened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/state.h"
#include "db/latest_rows.h"
#include "error.h"
#include "file_format.h"
#include "index.h"
#include "migration.h"
#include "record/payload_v2.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"
#include "segments/header.h"
#include "storage.h"

namespace quelm::db {

using catalog::CollectionId;
using catalog::state::Catalog;
using catalog::state::CollectionInfo;
using index::IndexEntry;
using index::IndexState;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;
using segments::header::SegmentType;

// One data segment queued for a frame.
struct PendingSegment {
  SegmentType type;
  Bytes payload;
};

// The open transaction: copies of the live state taken at begin, changed by
// the transaction's writes, and the segments those writes queued.
struct TxnStaging {
  Catalog catalog;
  LatestRows latest;
  IndexState indexes;
  std::vector<PendingSegment> pending;
  uint64_t txn_id = 0;
};

// The result of planning one insert (validation and encoding, no writes).
struct InsertPlan {
  record::payload_v2::RecordOp op;  // Insert, or Replace when the key holds a row
  Bytes payload;  // record payload v2 with `op`
  Bytes pk_key;   // canonical key bytes of the primary key
  Row row;        // the full row to store
  // A replace's Delete entries for the stored row, then the Insert entries
  // of the new one, each in index-definition order.
  std::vector<IndexEntry> entries;
  ScalarValue pk;
};

inline constexpr std::string_view MEMORY_PATH = ":memory:";

class Database {
 public:
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() = default;

  // ---- opening (db/open.cpp) -------------------------------------------
  // Opens or creates the database file at `path` (never truncates it).
  static Result<Database> open(const std::string& path);

  // ---- in-memory images and compaction (db/compact.cpp) ----------------
  static Result<Database> open_in_memory();
  static Result<Database> from_snapshot_bytes(Bytes image);
  // Valid only for a database over the in-memory store.
  Bytes snapshot_bytes() const;
  Bytes into_snapshot_bytes() &&;
  // The compacted image of the state in effect, as the bytes of a new
  // in-memory database. Changes nothing here.
  Result<Bytes> compacted_image() const;
  Status compact_to(const std::string& destination) const;
  Status compact_in_place();

  // ---- transactions (db/database.cpp) ----------------------------------
  Status begin_transaction();
  Status commit_txn_staging();
  // Discards the open transaction, if any. Nothing is written.
  void rollback() { txn_staging_.reset(); }
  bool in_transaction() const { return txn_staging_.has_value(); }

  // ---- rows (db/rows.cpp) ----------------------------------------------
  Status insert(CollectionId id, Row row);
  Result<std::optional<Row>> get(CollectionId id, const ScalarValue& pk) const;
  Status delete_row(CollectionId id, const ScalarValue& pk);

  // ---- collections and schema versions (db/collections.cpp) ------------
  Result<CollectionId> collection_id_named(std::string_view name) const;
  Result<std::pair<CollectionId, uint32_t>> register_collection_with_indexes(
      std::string_view name, std::vector<schema::FieldDef> fields, std::vector<schema::IndexDef> indexes,
      std::string_view primary_field);
  Result<uint32_t> register_schema_version_with_indexes(CollectionId id, std::vector<schema::FieldDef> fields,
                                                        std::vector<schema::IndexDef> indexes);
  Result<uint32_t> register_schema_version_with_indexes_force(CollectionId id,
                                                              std::vector<schema::FieldDef> fields,
                                                              std::vector<schema::IndexDef> indexes);
  Result<migration::SchemaVersionPlan> plan_schema_version_with_indexes(
      CollectionId id, const std::vector<schema::FieldDef>& fields,
      const std::vector<schema::IndexDef>& indexes) const;
  Status backfill_top_level_field_with_value(CollectionId id, std::string_view field, RowValue value);
  Status rebuild_indexes_for_collection(CollectionId id);

  // ---- the state in effect ---------------------------------------------
  const Catalog& catalog() const { return txn_staging_ ? txn_staging_->catalog : catalog_; }
  const LatestRows& latest() const { return txn_staging_ ? txn_staging_->latest : latest_; }
  const IndexState& indexes() const { return txn_staging_ ? txn_staging_->indexes : indexes_; }

  // ---- plain accessors -------------------------------------------------
  const std::string& path() const { return path_; }
  // Over an in-memory image (the path then reads MEMORY_PATH).
  bool is_memory() const { return store_->memory_image() != nullptr; }
  uint16_t format_minor() const { return format_minor_; }
  uint64_t next_txn_id() const { return next_txn_id_; }
  uint64_t log_start() const { return log_start_; }
  const storage::Store& store() const { return *store_; }
  storage::Store& store() { return *store_; }
  const TxnStaging* txn_staging() const { return txn_staging_ ? &*txn_staging_ : nullptr; }
  // Set when the store no longer matches the in-memory state and only a
  // reopen can recover; every write is then refused with this reason.
  const std::optional<std::string>& write_block() const { return write_block_; }

  // ---- write path shared by every operation (db/database.cpp) -----------
  // Autocommit: takes the next transaction id and writes one frame of
  // `segments`. On failure the store is cut back to its length before the
  // frame (see the class comment) and the error is returned.
  Status autocommit(std::span<const PendingSegment> segments);
  // Raises a file below format minor 5 to minor 5 (insert and delete do
  // this first, inside a transaction too).
  Status ensure_header_v0_5();
  // Blocks every further write until the database is reopened.
  void block_writes(std::string reason) { write_block_ = std::move(reason); }

 private:
  friend struct DatabaseBuilder;
  Database() = default;

  // Mutable state in effect, for the operations that change it.
  Catalog& catalog_mut() { return txn_staging_ ? txn_staging_->catalog : catalog_; }
  LatestRows& latest_mut() { return txn_staging_ ? txn_staging_->latest : latest_; }
  IndexState& indexes_mut() { return txn_staging_ ? txn_staging_->indexes : indexes_; }
  // Writes one frame with `txn_id`, cutting back on failure.
  Status write_frame(uint64_t txn_id, std::span<const PendingSegment> segments);
  Status check_writable() const;
  // Applies and writes one catalog record: staged inside a transaction,
  // tested against the live catalog then committed outside one. Non-empty
  // `index_entries` go in the same frame, as one Index segment after the
  // Catalog one, and are applied to the index state in effect with it.
  Status apply_catalog_record(catalog::codec::CatalogRecordWire record,
                              std::vector<IndexEntry> index_entries = {});
  // The data segments of one write: appended to `pending` inside a
  // transaction, else written as a frame of their own. The caller changes
  // the state in effect only after this succeeds.
  Status queue_or_autocommit(std::vector<PendingSegment> segments);

  std::string path_;
  std::unique_ptr<storage::Store> store_;
  Catalog catalog_;
  LatestRows latest_;
  IndexState indexes_;
  std::optional<TxnStaging> txn_staging_;
  uint64_t log_start_ = file_format::LOG_START;
  uint64_t next_txn_id_ = 0;
  uint16_t format_minor_ = file_format::CURRENT_FORMAT_MINOR;
  std::optional<std::string> write_block_;
};

// Builds a Database from the parts the open sequence rebuilt; the only way
// one comes into being.
struct DatabaseBuilder {
  static Database build(std::string path, std::unique_ptr<storage::Store> store, Catalog catalog,
                        LatestRows latest, IndexState indexes, uint16_t format_minor) {
    Database db;
    db.path_ = std::move(path);
    db.store_ = std::move(store);
    db.catalog_ = std::move(catalog);
    db.latest_ = std::move(latest);
    db.indexes_ = std::move(indexes);
    db.format_minor_ = format_minor;
    return db;
  }
};

// ---- row helpers (db/rows.cpp) ---------------------------------------------
Result<InsertPlan> plan_insert_row(const Catalog& catalog, const LatestRows& latest, CollectionId id, Row row);
std::vector<IndexEntry> index_deletes_for_existing_row(CollectionId id, const ScalarValue& pk,
                                                       const std::vector<schema::IndexDef>& indexes,
                                                       const Row& row);
std::optional<ScalarValue> scalar_at_path(const Row& row, std::span<const std::string> path);
Row row_subset_by_field_defs(const Row& row, const std::vector<schema::FieldDef>& defs);
void merge_row_value_trees(RowValue& target, RowValue source);
RowValue row_value_nested_object_path(std::span<const std::string> segments, RowValue value);

}  // namespace quelm::db
