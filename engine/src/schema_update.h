// How a proposed change to a collection's fields and indexes affects the rows
// already stored: harmless, in need of a migration step, or incompatible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema.h"

namespace quelm::schema {

struct SchemaChange {
  enum class Kind : uint8_t { Safe = 0, NeedsMigration = 1, Breaking = 2 };

  Kind kind = Kind::Safe;
  std::string reason;  // empty for Safe

  static SchemaChange safe() { return SchemaChange{}; }
  static SchemaChange needs_migration(std::string reason) {
    return SchemaChange{Kind::NeedsMigration, std::move(reason)};
  }
  static SchemaChange breaking(std::string reason) {
    return SchemaChange{Kind::Breaking, std::move(reason)};
  }

  uint8_t tag() const { return static_cast<uint8_t>(kind); }
  bool operator==(const SchemaChange&) const = default;
};

// Fields are matched by their whole path and indexes by name. The first
// finding decides, in this order of checks: changed or removed fields, new
// required top-level fields, changed indexes, new unique indexes. Within a
// check the items are visited in list order.
SchemaChange classify_schema_update(const std::vector<FieldDef>& current_fields,
                                    const std::vector<IndexDef>& current_indexes,
                                    const std::vector<FieldDef>& proposed_fields,
                                    const std::vector<IndexDef>& proposed_indexes);

}  // namespace quelm::schema
