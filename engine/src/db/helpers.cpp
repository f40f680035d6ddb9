// Small helpers of the engine database.
#include "db/helpers.h"

#include <optional>

#include "catalog/codec.h"
#include "db/database.h"

namespace quelm::db::helpers {

Result<std::string> normalize_collection_name(std::string_view name) {
  // The catalog trims the same set when it looks a name up, so a name is
  // found by the text it was registered under, surrounding white space or not.
  std::string_view trimmed = catalog::state::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > catalog::codec::MAX_CATALOG_NAME_LEN) {
    return fail(SchemaError::simple(SchemaError::Kind::InvalidCollectionName));
  }
  return std::string(trimmed);
}

const schema::FieldDef* primary_field_def(const catalog::state::CollectionInfo& info) {
  if (!info.primary_field) return nullptr;
  return schema::find_top_level_field(info.fields, *info.primary_field);
}

Result<KeyedCollection> keyed_collection(const catalog::state::Catalog& catalog, catalog::CollectionId id) {
  using SK = SchemaError::Kind;
  const catalog::state::CollectionInfo* info = catalog.get(id);
  if (!info) return fail(SchemaError::with_id(SK::UnknownCollectionId, id));
  if (!info->primary_field) return fail(SchemaError::with_id(SK::NoPrimaryKey, id));
  const schema::FieldDef* pk_def = primary_field_def(*info);
  if (!pk_def) return fail(SchemaError::named(SK::PrimaryFieldNotTopLevel, *info->primary_field));
  return KeyedCollection{info, pk_def};
}

namespace {

template <class ScalarAt>
void append_entries(std::vector<index::IndexEntry>& out, catalog::CollectionId id,
                    std::span<const schema::IndexDef> indexes, ByteView pk_key, index::IndexOp op,
                    ScalarAt&& scalar_at) {
  for (const schema::IndexDef& idx : indexes) {
    std::optional<record::scalar::ScalarValue> value = scalar_at(idx.path.segments());
    if (!value) continue;
    out.push_back(index::IndexEntry{id, idx.name, idx.kind, op, value->canonical_key_bytes(),
                                    Bytes(pk_key.begin(), pk_key.end())});
  }
}

}  // namespace

void append_index_entries(std::vector<index::IndexEntry>& out, catalog::CollectionId id,
                          std::span<const schema::IndexDef> indexes, const record::row_value::Row& row,
                          ByteView pk_key, index::IndexOp op) {
  append_entries(out, id, indexes, pk_key, op, [&](std::span<const std::string> p) { return scalar_at_path(row, p); });
}

void append_index_entries(std::vector<index::IndexEntry>& out, catalog::CollectionId id,
                          std::span<const schema::IndexDef> indexes, const StoredRow& row, ByteView pk_key,
                          index::IndexOp op) {
  append_entries(out, id, indexes, pk_key, op, [&](std::span<const std::string> p) { return row.scalar_at(p); });
}

}  // namespace quelm::db::helpers
