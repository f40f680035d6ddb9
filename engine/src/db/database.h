// The engine's handle on one open database.
//
// A Database owns its store and the whole in-memory state: the catalog, the
// latest row of every primary key and the index maps. Rows are never read
// back from the store after opening.
//
// There is one such state, the live one. A transaction changes it in place
// and keeps an undo log of what it replaced (db/undo.h), so while one is
// open every operation, reads included, sees its uncommitted changes: that
// is the state in effect. Begin and commit cost nothing beyond what the
// transaction wrote, and a rollback or a failed commit puts back exactly
// the state of its begin.
//
// Every durable change goes through one routine that appends one transaction
// frame (TxnBegin, data segments, TxnCommit), publishes it and syncs. A
// commit that fails cuts the store back to its former length, so the next
// commit never lands behind a broken frame; if even that cut fails, the
// database refuses further writes until it is reopened.
//
// Other handles may write the same file, in this process or in others. Every
// write runs under the file's write lock (storage::FileLock) from before its
// checks to its last sync: it first replays onto the live state whatever
// other handles committed since this one last looked, so its checks are made
// against the file as it stands and its frame goes at the file's end. A
// transaction's state is taken at its begin; if another handle commits before
// it does, its commit is refused with TransactionError::WriteConflict (and
// the handle then takes in the other commits). Reads show other handles'
// commits only after this handle's next write outside a transaction, begin,
// commit or reopen.
#pragma once

#include <cstddef>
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
#include "db/undo.h"
#include "db/write.h"
#include "error.h"
#include "file_format.h"
#include "index.h"
#include "migration.h"
#include "packed_records.h"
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
using db::StoredRow;

// One data segment queued for a frame.
struct PendingSegment {
  SegmentType type;
  Bytes payload;
};

// The data segments a transaction's writes queued, in order: each record's
// head is its segment type, its one piece the payload. A transaction of many
// small writes keeps a few large allocations until its commit rather than
// one per write.
using PendingSegments = PackedRecords<SegmentType, 1>;

// The open transaction: the segments its writes queued and what they
// changed in the live state.
struct TxnStaging {
  PendingSegments pending;
  uint64_t txn_id = 0;
  // The end of the log the transaction began at; the commit is refused if
  // the log has grown past it since.
  uint64_t base_end = 0;
  // Set when the write lock showed commits of other handles past base_end.
  // They are not read into the live state while it holds this
  // transaction's changes; the transaction can no longer commit.
  bool overtaken = false;
  UndoLog undo;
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
  // Where the row's values begin in `payload`: the bytes LatestRows keeps.
  size_t values_offset = 0;
};

inline constexpr std::string_view MEMORY_PATH = ":memory:";

// Every operation below reads and changes the state in effect (the live
// state, an open transaction's changes included). A write that fails leaves
// that state as it was (a failed commit ends its transaction, see below).
// "Takes a transaction id" means: outside a transaction the write commits
// one frame of its own under the next id (a write refused before its frame
// takes none); inside one it only queues segments for the transaction's
// frame.
class Database {
 public:
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the store. Nothing is written: every commit is already durable,
  // and an open transaction is discarded.
  ~Database() = default;

  // ---- opening (db/open.cpp, db/memory.cpp) ----------------------------
  // Opens or creates the database file at `path` (mode 0666, never
  // truncated) and rebuilds the state by the open sequence of db/open.h.
  // Errors: Io from the file, Format from a damaged image, Schema from a log
  // whose records do not apply. Transaction ids count from 1 again.
  static Result<Database> open(const std::string& path);
  // A new empty database over an in-memory image; its path is MEMORY_PATH.
  static Result<Database> open_in_memory();
  // An in-memory database over `image`, opened (checked, recovered and
  // replayed) exactly as a file with these bytes would be.
  static Result<Database> from_snapshot_bytes(Bytes image);

  // ---- in-memory images and compaction (db/memory.cpp, db/compact.cpp) --
  // A copy of the whole image. Only for a database over an in-memory image
  // (is_memory); any other is a broken invariant. Cannot fail.
  Bytes snapshot_bytes() const;
  // The image itself, without a copy; the database is closed.
  Bytes into_snapshot_bytes() &&;
  // The compacted image of the state in effect (the shortest history that
  // rebuilds it), as the bytes of a new in-memory database. Changes nothing
  // here; fails only where rebuilding the state in a new image fails.
  Result<Bytes> compacted_image() const;
  // Writes the compacted image to the file at `destination` (created, or
  // truncated first) and syncs it and its directory; refused with Io when it
  // is this database's own file. Only for a database over a file. Changes
  // nothing here.
  Status compact_to(const std::string& destination) const;
  // Replaces this database's file by its compacted image (written beside it,
  // synced, renamed over it) and reopens it. Before the rename any failure
  // leaves file and handle as they were; after it, a failure blocks writes
  // until the database is reopened. Only for a database over a file.
  Status compact_in_place();

  // ---- transactions (db/database.cpp) ----------------------------------
  // Takes the next transaction id and opens a transaction: later operations
  // change the state in place, keeping what they replaced. TransactionError
  // when one is already open.
  Status begin_transaction();
  // Writes the queued segments as one frame under the transaction's id (no
  // frame when nothing is queued) and keeps the transaction's changes. The
  // transaction ends whether or not the commit succeeds; on failure the
  // store is cut back and the state is put back as it was at the begin.
  // No-op without one.
  Status commit_txn_staging();
  // Discards the open transaction, if any, putting the state back as it was
  // at its begin. Nothing is written.
  void rollback();
  bool in_transaction() const { return txn_staging_.has_value(); }

  // ---- rows (db/rows.cpp) ----------------------------------------------
  // Inserts `row`, or replaces the row stored under its primary key (all
  // fields given anew). Raises a file below format minor 5 first (inside a
  // transaction too). Errors: Schema (unknown collection, no or missing
  // primary key, unknown or missing field, unique index violation),
  // Validation, NotImplemented for nested field definitions. Takes a
  // transaction id.
  Status insert(CollectionId id, Row row);
  // The row stored under `pk`, or nothing. Schema errors for an unknown
  // collection or one without a usable primary key; RecordTypeMismatch for a
  // key of the wrong kind. Writes nothing.
  Result<std::optional<Row>> get(CollectionId id, const ScalarValue& pk) const;
  // Deletes the row stored under `pk`; nothing (no frame, no id) when there
  // is none. Errors as get's; raises an old header first, as insert does.
  // Takes a transaction id when a row is deleted.
  Status delete_row(CollectionId id, const ScalarValue& pk);

  // ---- collections and schema versions (db/collections.cpp) ------------
  // The id of the collection named `name` once trimmed of white space;
  // SchemaError::UnknownCollectionName otherwise.
  Result<CollectionId> collection_id_named(std::string_view name) const;
  // The same for a write that is about to resolve a collection, its schema
  // or an index by name: outside a transaction, what other handles
  // committed is taken in first, under the write lock, so a collection or
  // schema version registered through another handle is found. Inside one
  // nothing is taken in (its state is its begin's), nor while writes are
  // blocked (the write itself then gives the reason). Fails as the catch-up
  // of a write does.
  Result<CollectionId> collection_id_for_write(std::string_view name);
  // Registers a collection at schema version 1 under the next id. The name
  // and primary field are trimmed; the primary field must be a top-level
  // field. Schema errors for a bad or taken name and for definitions the
  // catalog could not read back. Takes a transaction id.
  Result<std::pair<CollectionId, uint32_t>> register_collection_with_indexes(
      std::string_view name, std::vector<schema::FieldDef> fields, std::vector<schema::IndexDef> indexes,
      std::string_view primary_field);
  // The next schema version, when the update classifies as safe (else
  // MigrationRequired or IncompatibleSchemaChange). Non-unique indexes new
  // to the schema are filled from the stored rows in the same frame. Takes a
  // transaction id.
  Result<uint32_t> register_schema_version_with_indexes(CollectionId id, std::vector<schema::FieldDef> fields,
                                                        std::vector<schema::IndexDef> indexes);
  // As above without the classification and without filling new indexes
  // (rebuild_indexes_for_collection does). Takes a transaction id.
  Result<uint32_t> register_schema_version_with_indexes_force(CollectionId id,
                                                              std::vector<schema::FieldDef> fields,
                                                              std::vector<schema::IndexDef> indexes);
  // The classification of an update and the steps it would need. Writes
  // nothing.
  Result<migration::SchemaVersionPlan> plan_schema_version_with_indexes(
      CollectionId id, const std::vector<schema::FieldDef>& fields,
      const std::vector<schema::IndexDef>& indexes) const;
  // Re-inserts every stored row that lacks the top-level `field` with
  // `value` added, in one transaction of its own (so TransactionError while
  // one is open); the first failure rolls it all back.
  Status backfill_top_level_field_with_value(CollectionId id, std::string_view field, RowValue value);
  // Inserts the index entries of every stored row again, in one transaction
  // of its own (TransactionError while one is open).
  Status rebuild_indexes_for_collection(CollectionId id);

  // ---- the state in effect (an open transaction's changes included) -----
  const Catalog& catalog() const { return catalog_; }
  const LatestRows& latest() const { return latest_; }
  const IndexState& indexes() const { return indexes_; }

  // ---- plain accessors -------------------------------------------------
  const std::string& path() const { return path_; }
  // Over an in-memory image (the path then reads MEMORY_PATH).
  bool is_memory() const { return store_->memory_image() != nullptr; }
  uint16_t format_minor() const { return format_minor_; }
  uint64_t next_txn_id() const { return next_txn_id_; }
  uint64_t log_start() const { return log_start_; }
  // The end of the log as the live state reflects it: where this handle's
  // open, last commit or last catch-up with other handles left it.
  uint64_t known_end() const { return known_end_; }
  // For reading; writes go through the operations above (or WriteAccess).
  const storage::Store& store() const { return *store_; }
  const TxnStaging* txn_staging() const { return txn_staging_ ? &*txn_staging_ : nullptr; }
  // Set when the store no longer matches the in-memory state and only a
  // reopen can recover; every write is then refused with this reason.
  const std::optional<std::string>& write_block() const { return write_block_; }

 private:
  friend struct DatabaseBuilder;
  friend class WriteAccess;
  Database() = default;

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

  // The changes of every operation, kept in the undo log while a
  // transaction is open.
  //
  // Stores `row`, replacing what its key held.
  void put_row(CollectionId id, StoredRowPtr row);
  // Removes the row under `pk`, if any.
  void remove_row(CollectionId id, ByteView pk);
  // Applies one index entry; a refused one changes nothing.
  Status apply_index_entry(IndexEntry entry);
  // Applies entries that cannot be refused: deletes, non-unique inserts and
  // unique inserts that passed the unique check. A broken invariant else.
  void apply_index_entries(std::vector<IndexEntry> entries);
  // Applies a catalog record that passed its check.
  void apply_checked_catalog_record(catalog::codec::CatalogRecordWire record);
  // Ends the open transaction, putting back what it changed.
  void undo_transaction();
  // Writes one frame with `txn_id`, cutting back on failure. The frame was
  // made against the state at log end `base_end`; if other handles have
  // committed since, it is refused with TransactionError::WriteConflict.
  Status write_frame(uint64_t txn_id, std::span<const write::SegmentRef> segments, uint64_t base_end);
  Status check_writable() const;
  // The store's write lock, with the live state brought up to the file's
  // end (catch_up) once it is held. Refused while writes are blocked.
  Result<storage::FileLock> lock_and_catch_up();
  // The lock a write outside a transaction holds from before its checks to
  // its commit; inside a transaction nothing (the commit takes it).
  Result<storage::FileLock> lock_for_autocommit();
  // Replays onto the live state what other handles committed after
  // known_end_, first cutting an unfinished frame that a writer which died
  // mid-commit left at the end. Runs under the write lock. While a
  // transaction is open nothing is replayed: the transaction is marked
  // overtaken instead, and the replay waits for it to end.
  Status catch_up();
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
  uint64_t known_end_ = 0;
  std::optional<std::string> write_block_;
};

// The write path beneath the operations, for code that drives it directly:
// tests that write frames by hand, and appending to the store past the log.
// Everyday callers never need it, so it stays off Database's own interface.
class WriteAccess {
 public:
  explicit WriteAccess(Database& db) : db_(db) {}

  // Takes the next transaction id and writes one frame of `segments` (data
  // segments only). A broken invariant while a transaction is open. On
  // failure the store is cut back to its length before the frame; if even
  // that fails, writes are blocked.
  Status autocommit(std::span<const PendingSegment> segments) { return db_.autocommit(segments); }
  // Raises a file below format minor 5 to minor 5; nothing otherwise.
  Status ensure_header_v0_5() { return db_.ensure_header_v0_5(); }
  // Refuses every further write, with `reason`, until the database is reopened.
  void block_writes(std::string reason) { db_.block_writes(std::move(reason)); }
  // The store, for writing.
  storage::Store& store() { return *db_.store_; }

 private:
  Database& db_;
};

// Builds a Database from the parts the open sequence rebuilt; the only way
// one comes into being.
struct DatabaseBuilder {
  static Database build(std::string path, std::unique_ptr<storage::Store> store, Catalog catalog,
                        LatestRows latest, IndexState indexes, uint16_t format_minor, uint64_t known_end) {
    Database db;
    db.known_end_ = known_end;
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
