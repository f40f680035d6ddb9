#include "catalog/state.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quelm::catalog::state {

namespace {

constexpr uint32_t U32_MAX = std::numeric_limits<uint32_t>::max();

uint32_t saturating_next(uint32_t v) { return v == U32_MAX ? v : v + 1; }

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // Characters are decoded through a window of at most 4 bytes (the longest
  // UTF-8 sequence), which keeps ICU's 32-bit offsets in range for any text.
  size_t begin = 0;
  while (begin < s.size()) {
    int32_t window = static_cast<int32_t>(std::min<size_t>(s.size() - begin, 4));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(p + begin, i, window, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin += static_cast<size_t>(i);
  }
  size_t end = s.size();
  while (end > begin) {
    size_t wstart = end - std::min<size_t>(end - begin, 4);
    int32_t i = static_cast<int32_t>(end - wstart);
    UChar32 c;
    U8_PREV(p + wstart, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = wstart + static_cast<size_t>(i);
  }
  return s.substr(begin, end - begin);
}

bool Catalog::has_top_level_field(std::span<const FieldDef> fields, std::string_view name) {
  return schema::find_top_level_field(fields, name) != nullptr;
}

const CollectionInfo* Catalog::get(CollectionId id) const {
  if (id == 0 || id > by_id_.size()) return nullptr;
  return &by_id_[id - 1];
}

std::optional<CollectionId> Catalog::lookup_name(std::string_view name) const {
  auto it = by_name_.find(trim_white_space(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::vector<CollectionInfo> Catalog::collections() const {
  // Position order is id order.
  return std::vector<CollectionInfo>(by_id_.begin(), by_id_.end());
}

std::vector<std::string> Catalog::collection_names() const {
  std::vector<std::string> names;
  names.reserve(by_id_.size());
  for (const auto& info : by_id_) names.push_back(info.name);
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(names.begin(), names.end());
  return names;
}

Status Catalog::check_create(const CatalogRecordWire::CreateCollection& rec) const {
  if (rec.name.empty() || rec.name.size() > codec::MAX_CATALOG_NAME_LEN)
    return fail(SchemaError::simple(SchemaError::Kind::InvalidCollectionName));
  if (rec.schema_version != 1)
    return fail(SchemaError::mismatch(SchemaError::Kind::InvalidSchemaVersion, 1, rec.schema_version));
  // Once next_id has saturated it no longer names a free id: refuse an id
  // that is taken instead of overwriting that collection.
  if (rec.collection_id != next_id_ || get(rec.collection_id) != nullptr)
    return fail(SchemaError::mismatch(SchemaError::Kind::UnexpectedCollectionId, next_id_, rec.collection_id));
  if (by_name_.contains(std::string_view(rec.name)))
    return fail(SchemaError::named(SchemaError::Kind::DuplicateCollectionName, rec.name));
  if (rec.primary_field && !has_top_level_field(rec.fields, *rec.primary_field))
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotTopLevel, *rec.primary_field));
  return {};
}

Status Catalog::check_new_version(const CatalogRecordWire::NewSchemaVersion& rec) const {
  const CollectionInfo* info = get(rec.collection_id);
  if (!info) return fail(SchemaError::with_id(SchemaError::Kind::UnknownCollectionId, rec.collection_id));
  // At the last version there is no next one: accepting the same number again
  // would give two field lists one version, and records written under either
  // would be read against the wrong one.
  if (info->schema_version == U32_MAX)
    return fail(SchemaError::simple(SchemaError::Kind::SchemaVersionLimit));
  uint32_t expected = saturating_next(info->schema_version);
  if (rec.schema_version != expected)
    return fail(SchemaError::mismatch(SchemaError::Kind::InvalidSchemaVersion, expected, rec.schema_version));
  if (info->primary_field && !has_top_level_field(rec.fields, *info->primary_field))
    return fail(SchemaError::named(SchemaError::Kind::PrimaryFieldNotRetained, *info->primary_field));
  return {};
}

Status Catalog::check_record(const CatalogRecordWire& record) const {
  if (const auto* c = record.as_create()) return check_create(*c);
  return check_new_version(*record.as_new_version());
}

Status Catalog::apply_record(CatalogRecordWire record) {
  QUELM_TRY_VOID(check_record(record));
  if (auto* c = std::get_if<CatalogRecordWire::CreateCollection>(&record.entry)) {
    CollectionId id = c->collection_id;
    // Both containers are updated only after the info is built; if the name
    // map cannot take the entry, the info is taken back out.
    by_id_.push_back(CollectionInfo{c->name, std::move(c->fields), std::move(c->indexes),
                                    std::move(c->primary_field), id, 1});
    try {
      by_name_.emplace(std::move(c->name), id);
    } catch (...) {
      by_id_.pop_back();
      throw;
    }
    next_id_ = saturating_next(id);
    return {};
  }
  auto& n = std::get<CatalogRecordWire::NewSchemaVersion>(record.entry);
  CollectionInfo& info = by_id_[n.collection_id - 1];
  info.schema_version = n.schema_version;
  info.fields = std::move(n.fields);
  info.indexes = std::move(n.indexes);
  return {};
}

}  // namespace quelm::catalog::state
