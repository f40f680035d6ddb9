#include "schema_update.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

namespace quelm::schema {

namespace {

using FieldsByPath = std::map<std::vector<std::string>, const FieldDef*>;
using IndexesByName = std::map<std::string_view, const IndexDef*>;

FieldsByPath by_path(const std::vector<FieldDef>& fields) {
  FieldsByPath out;
  for (const FieldDef& f : fields) out.insert_or_assign(f.path.segments(), &f);
  return out;
}

IndexesByName by_name(const std::vector<IndexDef>& indexes) {
  IndexesByName out;
  for (const IndexDef& ix : indexes) out.insert_or_assign(ix.name, &ix);
  return out;
}

// Stored enum values stay readable as long as no variant name disappears;
// order and additions do not matter at the field's own level.
bool enum_variants_kept(const Type& current, const Type& proposed) {
  std::unordered_set<std::string_view> names(proposed.variants.begin(), proposed.variants.end());
  return std::all_of(current.variants.begin(), current.variants.end(),
                     [&](const std::string& v) { return names.contains(v); });
}

bool types_compatible(const Type& current, const Type& proposed) {
  if (current.kind == Type::Kind::Enum && proposed.kind == Type::Kind::Enum) {
    return enum_variants_kept(current, proposed);
  }
  return current == proposed;
}

}  // namespace

SchemaChange classify_schema_update(const std::vector<FieldDef>& current_fields,
                                    const std::vector<IndexDef>& current_indexes,
                                    const std::vector<FieldDef>& proposed_fields,
                                    const std::vector<IndexDef>& proposed_indexes) {
  const FieldsByPath current_by_path = by_path(current_fields);
  const FieldsByPath proposed_by_path = by_path(proposed_fields);

  for (const FieldDef& cur : current_fields) {
    auto it = proposed_by_path.find(cur.path.segments());
    if (it == proposed_by_path.end()) {
      return SchemaChange::breaking(concat("field removed: ", cur.path.list_text()));
    }
    const FieldDef& next = *it->second;
    if (cur.constraints != next.constraints) {
      return SchemaChange::breaking(concat("constraints changed for field ", cur.path.list_text()));
    }
    if (!types_compatible(cur.type, next.type)) {
      return SchemaChange::breaking(concat("type changed for field ", cur.path.list_text()));
    }
  }

  for (const FieldDef& next : proposed_fields) {
    if (current_by_path.contains(next.path.segments())) continue;
    if (next.path.is_top_level() && next.type.kind != Type::Kind::Optional) {
      return SchemaChange::needs_migration(
          concat("new required field ", next.path.list_text(), " needs backfill"));
    }
  }

  const IndexesByName current_by_name = by_name(current_indexes);
  const IndexesByName proposed_by_name = by_name(proposed_indexes);

  for (const IndexDef& cur : current_indexes) {
    auto it = proposed_by_name.find(cur.name);
    if (it == proposed_by_name.end()) continue;
    if (it->second->kind != cur.kind || it->second->path != cur.path) {
      return SchemaChange::breaking(concat("index changed: ", quote_text(cur.name)));
    }
  }

  for (const IndexDef& next : proposed_indexes) {
    if (current_by_name.contains(next.name)) continue;
    if (next.kind == IndexKind::Unique) {
      return SchemaChange::needs_migration(
          concat("new unique index ", quote_text(next.name), " needs rebuild/validation"));
    }
  }

  return SchemaChange::safe();
}

}  // namespace quelm::schema
