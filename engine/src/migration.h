// The result of planning a schema-version bump.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "schema_update.h"

namespace quelm::migration {

struct MigrationStep {
  enum class Kind : uint8_t { BackfillTopLevelField, RebuildIndexes };
  Kind kind = Kind::RebuildIndexes;
  std::string reason;  // BackfillTopLevelField: the whole classification reason

  static MigrationStep backfill(std::string reason) {
    return MigrationStep{Kind::BackfillTopLevelField, std::move(reason)};
  }
  static MigrationStep rebuild_indexes() { return MigrationStep{Kind::RebuildIndexes, {}}; }
  bool operator==(const MigrationStep&) const = default;
};

struct SchemaVersionPlan {
  schema::SchemaChange change;
  std::vector<MigrationStep> steps;  // empty unless change needs migration
  bool operator==(const SchemaVersionPlan&) const = default;
};

}  // namespace quelm::migration
