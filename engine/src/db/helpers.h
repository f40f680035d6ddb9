// Small helpers of the engine database, shared by its row and collection
// operations.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "catalog/state.h"
#include "db/latest_rows.h"
#include "error.h"
#include "index.h"
#include "record/row_value.h"
#include "schema.h"

namespace quelm::db::helpers {

using db::StoredRow;

// Trims Unicode White_Space at both ends; 1 to 1,023 bytes remain or
// SchemaError::InvalidCollectionName.
Result<std::string> normalize_collection_name(std::string_view name);

// The first field definition whose path is exactly the collection's primary
// field, or null (also when the collection names none).
const schema::FieldDef* primary_field_def(const catalog::state::CollectionInfo& info);

struct KeyedCollection {
  const catalog::state::CollectionInfo* info;
  const schema::FieldDef* pk_def;
};

// The collection and its primary-key field definition, failing in this
// order: UnknownCollectionId, NoPrimaryKey, PrimaryFieldNotTopLevel. The
// pointers stay valid while the catalog lives.
Result<KeyedCollection> keyed_collection(const catalog::state::Catalog& catalog, catalog::CollectionId id);

// Appends, in definition order, one entry with `op` for each index whose
// path reaches a scalar in `row`; a path that reaches nothing, None, a list
// or an object gives none.
void append_index_entries(std::vector<index::IndexEntry>& out, catalog::CollectionId id,
                          std::span<const schema::IndexDef> indexes, const record::row_value::Row& row,
                          ByteView pk_key, index::IndexOp op);
// The same for a stored row, read without building its row map.
void append_index_entries(std::vector<index::IndexEntry>& out, catalog::CollectionId id,
                          std::span<const schema::IndexDef> indexes, const StoredRow& row, ByteView pk_key,
                          index::IndexOp op);

}  // namespace quelm::db::helpers
