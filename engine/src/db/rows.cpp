// Rows: insert (or replace), get and delete, and the row routines other
// modules share.
//
// Every check of a write (validation, the replace's index deletes, the
// unique check) runs before anything is queued or written, so a refused
// write changes nothing and takes no transaction id. Outside a transaction
// the checks run under the file's write lock, against the file as it stands.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/helpers.h"
#include "index.h"
#include "record/payload_v2.h"
#include "validation.h"

namespace quelm::db {

namespace {

using helpers::KeyedCollection;
using index::IndexOp;
using record::payload_v2::RecordOp;
using record::row_value::Object;
using schema::FieldDef;
using schema::IndexDef;
using schema::IndexKind;
using SK = SchemaError::Kind;

// The checks that get and delete share, in their order.
Result<KeyedCollection> resolve_key(const Catalog& catalog, CollectionId id, const ScalarValue& pk) {
  KeyedCollection keyed = QUELM_TRY(helpers::keyed_collection(catalog, id));
  if (pk.tag() != keyed.pk_def->type.tag()) return fail(FormatError::simple(FormatError::Kind::RecordTypeMismatch));
  return keyed;
}

// A unique key held by this very primary key passes, so a replace that keeps
// its unique values is accepted.
Status check_unique(const IndexState& state, const std::vector<IndexEntry>& entries) {
  for (const IndexEntry& e : entries) {
    if (e.kind != IndexKind::Unique || e.op != IndexOp::Insert) continue;
    const std::optional<ByteView> held = state.unique_lookup_view(e.collection_id, e.index_name, e.key);
    if (held && !std::ranges::equal(*held, e.pk)) return fail(SchemaError::simple(SK::UniqueIndexViolation));
  }
  return {};
}

const RowValue* resolve_path(const Row& row, std::span<const std::string> path) {
  if (path.empty()) return nullptr;
  auto it = row.find(path.front());
  if (it == row.end()) return nullptr;
  const RowValue* value = &it->second;
  for (const std::string& segment : path.subspan(1)) {
    if (!value->is_object()) return nullptr;
    const Object& object = value->as_object();
    auto next = object.find(segment);
    if (next == object.end()) return nullptr;
    value = &next->second;
  }
  return value;
}

}  // namespace

// ---- row routines ----------------------------------------------------------

std::optional<ScalarValue> scalar_at_path(const Row& row, std::span<const std::string> path) {
  const RowValue* value = resolve_path(row, path);
  if (!value) return std::nullopt;
  return value->as_scalar();
}

std::vector<IndexEntry> index_deletes_for_existing_row(CollectionId id, const ScalarValue& pk,
                                                       const std::vector<IndexDef>& indexes, const Row& row) {
  std::vector<IndexEntry> entries;
  helpers::append_index_entries(entries, id, indexes, row, pk.canonical_key_bytes(), IndexOp::Delete);
  return entries;
}

Result<InsertPlan> plan_insert_row(const Catalog& catalog, const LatestRows& latest, CollectionId id, Row row) {
  const CollectionInfo* info = catalog.get(id);
  if (!info) return fail(SchemaError::with_id(SK::UnknownCollectionId, id));
  for (const FieldDef& f : info->fields) {
    if (!f.is_top_level()) return fail(DbError::not_implemented());
  }
  if (!info->primary_field) return fail(SchemaError::with_id(SK::NoPrimaryKey, id));
  const std::string& primary = *info->primary_field;
  const FieldDef* pk_def = helpers::primary_field_def(*info);
  if (!pk_def) return fail(SchemaError::named(SK::PrimaryFieldNotTopLevel, primary));
  if (!pk_def->type.is_primitive()) {
    return fail(validation::err({}, "primary key field must use a primitive type (not optional/list/object/enum)"));
  }
  auto pk_it = row.find(primary);
  if (pk_it == row.end()) return fail(SchemaError::named(SK::MissingPrimaryKey, primary));
  validation::Path path{primary};
  QUELM_TRY_VOID(validation::validate_value(path, pk_def->type, pk_def->constraints, pk_it->second));
  QUELM_TRY_VOID(validation::validate_top_level_row(info->fields, primary, row));

  ScalarValue pk = QUELM_TRY(RowValue(pk_it->second).into_scalar());

  // Each definition takes its value out of the row (so a name defined twice
  // finds it only once); the taken map nodes go back into the stored row
  // afterwards, so the row costs no allocation of its own. The row checked
  // above holds only declared top-level fields: once the values are taken,
  // the primary key is all that is left in it.
  std::vector<const FieldDef*> defs = record::row_value::non_pk_defs_in_order(info->fields, primary);
  std::vector<Row::node_type> taken;
  std::vector<RowValue> nones;  // for optional fields left out
  taken.reserve(defs.size());
  nones.reserve(defs.size());
  std::vector<record::payload_v2::FieldValue> pairs;
  pairs.reserve(defs.size());
  for (const FieldDef* def : defs) {
    auto node = row.extract(def->path.first());
    if (!node.empty()) {
      taken.push_back(std::move(node));
      pairs.emplace_back(def, &taken.back().mapped());
    } else if (def->type.kind == schema::Type::Kind::Optional) {
      nones.push_back(RowValue::none());
      pairs.emplace_back(def, &nones.back());
    } else {
      return fail(SchemaError::named(SK::MissingInsertField, def->path.first()));
    }
  }

  Bytes pk_key = pk.canonical_key_bytes();
  const StoredRow* replaced = latest.find(id, pk_key);
  const RecordOp op = replaced == nullptr ? RecordOp::Insert : RecordOp::Replace;

  size_t values_offset = 0;
  Bytes payload = QUELM_TRY(record::payload_v2::encode_record_payload_v2_op(id, info->schema_version, op, pk,
                                                                            pk_def->type, pairs, &values_offset));
  // Where a name is defined twice, its later definition's value is kept.
  Row stored = std::move(row);
  auto taken_it = taken.begin();
  auto none_it = nones.begin();
  for (size_t i = 0; i < defs.size(); ++i) {
    if (taken_it != taken.end() && pairs[i].second == &taken_it->mapped()) {
      auto placed = stored.insert(std::move(*taken_it++));
      if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
    } else {
      stored.insert_or_assign(defs[i]->path.first(), std::move(*none_it++));
    }
  }

  // A replace deletes the stored row's keys before the new row's are
  // inserted, so the index ends as the new row requires even where a value
  // is unchanged.
  std::vector<IndexEntry> entries;
  if (replaced != nullptr) helpers::append_index_entries(entries, id, info->indexes, *replaced, pk_key, IndexOp::Delete);
  helpers::append_index_entries(entries, id, info->indexes, stored, pk_key, IndexOp::Insert);

  return InsertPlan{op,           std::move(payload), std::move(pk_key), std::move(stored), std::move(entries),
                    std::move(pk), values_offset};
}

Row row_subset_by_field_defs(const Row& row, const std::vector<FieldDef>& defs) {
  Row out;
  for (const FieldDef& def : defs) {
    const std::vector<std::string>& segments = def.path.segments();
    const RowValue* value = resolve_path(row, segments);
    if (!value) continue;
    if (segments.size() == 1) {
      out.insert_or_assign(segments.front(), *value);
      continue;
    }
    RowValue wrapped = row_value_nested_object_path(std::span(segments).subspan(1), *value);
    auto existing = out.find(segments.front());
    if (existing != out.end()) {
      merge_row_value_trees(existing->second, std::move(wrapped));
    } else {
      out.emplace(segments.front(), std::move(wrapped));
    }
  }
  return out;
}

void merge_row_value_trees(RowValue& target, RowValue source) {
  if (!target.is_object() || !source.is_object()) {
    target = std::move(source);
    return;
  }
  Object& into = target.as_object();
  for (auto& [name, value] : source.as_object()) {
    auto it = into.find(name);
    if (it != into.end()) {
      merge_row_value_trees(it->second, std::move(value));
    } else {
      into.emplace(name, std::move(value));
    }
  }
}

RowValue row_value_nested_object_path(std::span<const std::string> segments, RowValue value) {
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    Object object;
    object.emplace(*it, std::move(value));
    value = RowValue::object(std::move(object));
  }
  return value;
}

// ---- Database: rows --------------------------------------------------------

Status Database::queue_or_autocommit(std::vector<PendingSegment> segments) {
  if (txn_staging_) {
    for (const PendingSegment& s : segments) txn_staging_->pending.push_back(s.type, {s.payload});
    return {};
  }
  return autocommit(segments);
}

Status Database::insert(CollectionId id, Row row) {
  const storage::FileLock lock = QUELM_TRY(lock_for_autocommit());
  QUELM_TRY_VOID(ensure_header_v0_5());
  InsertPlan plan = QUELM_TRY(plan_insert_row(catalog(), latest(), id, std::move(row)));
  QUELM_TRY_VOID(check_unique(indexes(), plan.entries));

  // The stored row keeps the payload's values as they are; it is made before
  // the payload goes to the frame or the queue.
  StoredRowPtr stored(StoredRow::make(latest_.shape_for(*catalog().get(id)), plan.pk_key,
                                      ByteView(plan.payload).subspan(plan.values_offset)));
  std::vector<PendingSegment> segments;
  if (!plan.entries.empty()) {
    segments.push_back(PendingSegment{SegmentType::Index, index::encode_index_payload(plan.entries)});
  }
  segments.push_back(PendingSegment{SegmentType::Record, std::move(plan.payload)});
  QUELM_TRY_VOID(queue_or_autocommit(std::move(segments)));

  put_row(id, std::move(stored));
  // Only unique inserts can be refused, and check_unique has passed them:
  // deletes never make a unique key taken.
  apply_index_entries(std::move(plan.entries));
  return {};
}

Result<std::optional<Row>> Database::get(CollectionId id, const ScalarValue& pk) const {
  QUELM_TRY(resolve_key(catalog(), id, pk));
  const StoredRow* stored = latest().find(id, pk.canonical_key_bytes());
  if (stored == nullptr) return std::optional<Row>{};
  return std::optional<Row>{stored->row()};
}

Status Database::delete_row(CollectionId id, const ScalarValue& pk) {
  const storage::FileLock lock = QUELM_TRY(lock_for_autocommit());
  QUELM_TRY_VOID(ensure_header_v0_5());
  KeyedCollection keyed = QUELM_TRY(resolve_key(catalog(), id, pk));

  const Bytes key = pk.canonical_key_bytes();
  const StoredRow* stored = latest().find(id, key);
  if (stored == nullptr) return {};

  std::vector<IndexEntry> entries;
  helpers::append_index_entries(entries, id, keyed.info->indexes, *stored, key, IndexOp::Delete);
  Bytes payload = QUELM_TRY(record::payload_v2::encode_record_payload_v2_op(
      id, keyed.info->schema_version, RecordOp::Delete, pk, keyed.pk_def->type, {}));

  std::vector<PendingSegment> segments;
  if (!entries.empty()) segments.push_back(PendingSegment{SegmentType::Index, index::encode_index_payload(entries)});
  segments.push_back(PendingSegment{SegmentType::Record, std::move(payload)});
  QUELM_TRY_VOID(queue_or_autocommit(std::move(segments)));

  remove_row(id, key);
  apply_index_entries(std::move(entries));
  return {};
}

}  // namespace quelm::db
