#include "inner_db.h"

namespace quelm::python::inner_db {

db::Database& InnerDb::engine() {
  return std::visit([](auto& held) -> db::Database& { return held.db; }, v_);
}

const db::Database& InnerDb::engine() const {
  return std::visit([](const auto& held) -> const db::Database& { return held.db; }, v_);
}

Result<CollectionId> InnerDb::collection_id_named(std::string_view name) const {
  return engine().collection_id_named(name);
}

Result<std::optional<Row>> InnerDb::get(CollectionId id, const ScalarValue& pk) const {
  return engine().get(id, pk);
}

Status InnerDb::insert(CollectionId id, Row row) { return engine().insert(id, std::move(row)); }

Status InnerDb::delete_row(CollectionId id, const ScalarValue& pk) { return engine().delete_row(id, pk); }

Status InnerDb::commit_transaction() { return engine().commit_txn_staging(); }

void InnerDb::rollback_transaction() { engine().rollback(); }

Result<migration::SchemaVersionPlan> InnerDb::plan_schema_version_with_indexes(
    CollectionId id, const std::vector<schema::FieldDef>& fields, const std::vector<schema::IndexDef>& indexes) const {
  return engine().plan_schema_version_with_indexes(id, fields, indexes);
}

Status InnerDb::backfill_top_level_field_with_value(CollectionId id, std::string_view field, RowValue value) {
  return engine().backfill_top_level_field_with_value(id, field, std::move(value));
}

std::string InnerDb::path_display() const {
  if (is_memory()) return std::string(db::MEMORY_PATH);
  return engine().path();
}

CompactionResult InnerDb::compact_to(const std::string& dest_path) {
  if (is_memory()) return std::unexpected(std::string("compact_to is only supported for file-backed databases"));
  auto r = engine().compact_to(dest_path);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

CompactionResult InnerDb::compact_in_place() {
  if (is_memory()) {
    return std::unexpected(std::string("compact_in_place is only supported for file-backed databases"));
  }
  auto r = engine().compact_in_place();
  if (!r) return std::unexpected(r.error().text());
  return {};
}

}  // namespace quelm::python::inner_db
