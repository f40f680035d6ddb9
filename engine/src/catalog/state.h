// The in-memory catalog: every collection with its current schema.
//
// It changes only through apply_record, by the same rules whether a record
// comes from a registration, the log or a checkpoint. Ids are handed out in
// sequence from 1, so the collections are kept in id order and looked up by
// position; names go through a hash map.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/codec.h"
#include "error.h"
#include "schema.h"

namespace quelm::catalog::state {

using codec::CatalogRecordWire;
using schema::FieldDef;
using schema::IndexDef;

struct CollectionInfo {
  std::string name;
  std::vector<FieldDef> fields;   // in the order given
  std::vector<IndexDef> indexes;
  std::optional<std::string> primary_field;
  CollectionId id = 0;
  uint32_t schema_version = 0;    // the current version

  bool operator==(const CollectionInfo&) const = default;
};

// `s` without the characters of Unicode White_Space at either end. Bytes that
// are not UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view s);

class Catalog {
 public:
  Catalog() = default;

  // Applies one record, taking it over. On failure (a DbError::Schema) the
  // catalog is unchanged.
  Status apply_record(CatalogRecordWire record);
  // The checks of apply_record alone: succeeds exactly when apply_record of
  // this record would, and changes nothing.
  Status check_record(const CatalogRecordWire& record) const;

  // The collection with this id. The pointer stays valid while the catalog
  // lives (later records update the info in place).
  const CollectionInfo* get(CollectionId id) const;
  // The name is trimmed of white space, then compared as exact bytes.
  std::optional<CollectionId> lookup_name(std::string_view name) const;
  // Copies of every collection, by id ascending.
  std::vector<CollectionInfo> collections() const;
  // Every name, by bytes ascending.
  std::vector<std::string> collection_names() const;

  // True when some field's path is exactly the one segment `name`.
  static bool has_top_level_field(std::span<const FieldDef> fields, std::string_view name);

  // The id the next created collection must carry.
  CollectionId next_id() const { return next_id_; }
  size_t size() const { return by_id_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return seeded_hash(s); }
  };

  Status check_create(const CatalogRecordWire::CreateCollection& rec) const;
  Status check_new_version(const CatalogRecordWire::NewSchemaVersion& rec) const;

  // The collection with id k sits at position k - 1: every created
  // collection carries the id next_id_ had. A deque keeps infos in place as
  // collections are added.
  std::deque<CollectionInfo> by_id_;
  std::unordered_map<std::string, CollectionId, NameHash, std::equal_to<>> by_name_;
  CollectionId next_id_ = 1;
};

}  // namespace quelm::catalog::state
