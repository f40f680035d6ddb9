// The engine database owned by one Python Database object.
//
// It is either a database over a file or one over an in-memory image; which
// one is fixed when the Python object is made. Each operation forwards to the
// engine routine of the same name, leaving its result and error unchanged.
// Nothing here touches Python objects: callers hold the database mutex while
// they use an InnerDb, and no Python object is made while that mutex is held
// (an allocation could run a finalizer that calls back into this database).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/database.h"

namespace quelm::python::inner_db {

using catalog::CollectionId;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;

// A compaction either succeeds or gives the message of the ValueError to
// raise: compaction reports every failure, I/O included, as ValueError with
// the whole engine error text.
using CompactionResult = std::expected<void, std::string>;

class InnerDb {
 public:
  struct File {
    db::Database db;
  };
  struct Memory {
    db::Database db;
  };

  explicit InnerDb(File f) : v_(std::move(f)) {}
  explicit InnerDb(Memory m) : v_(std::move(m)) {}

  bool is_file() const { return std::holds_alternative<File>(v_); }
  bool is_memory() const { return std::holds_alternative<Memory>(v_); }

  // The engine database of either kind, for the routines that have no
  // forwarding method of their own (transactions, registration, snapshots,
  // the state in effect).
  db::Database& engine();
  const db::Database& engine() const;

  Result<CollectionId> collection_id_named(std::string_view name) const;
  Result<std::optional<Row>> get(CollectionId id, const ScalarValue& pk) const;
  Status insert(CollectionId id, Row row);
  Status delete_row(CollectionId id, const ScalarValue& pk);
  Status commit_transaction();
  // Discards the staged work of the open transaction, if any; writes nothing.
  void rollback_transaction();
  Result<migration::SchemaVersionPlan> plan_schema_version_with_indexes(
      CollectionId id, const std::vector<schema::FieldDef>& fields,
      const std::vector<schema::IndexDef>& indexes) const;
  Status backfill_top_level_field_with_value(CollectionId id, std::string_view field, RowValue value);
  std::string path_display() const;
  CompactionResult compact_to(const std::string& dest_path);
  CompactionResult compact_in_place();

 private:
  std::variant<File, Memory> v_;
};

}  // namespace quelm::python::inner_db
