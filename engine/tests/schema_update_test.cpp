#include "schema_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/model_fixtures.h"

namespace quelm::schema {
namespace {

using K = Type::Kind;

using namespace testing::model;

FieldDef field(std::vector<std::string> path, Type type, std::vector<Constraint> cs = {}) {
  return FieldDef{path_of(std::move(path)), std::move(type), std::move(cs)};
}

IndexDef index(std::string name, std::vector<std::string> path, IndexKind kind) {
  return IndexDef{std::move(name), path_of(std::move(path)), kind};
}

struct Schema {
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};

// A collection with one field of each shape the rules treat differently.
Schema base() {
  return Schema{
      {
          field({"id"}, prim(K::Int64)),
          field({"name"}, prim(K::String), {Constraint::non_empty()}),
          field({"status"}, Type::enumeration({"a", "b"})),
          field({"mood"}, Type::optional(Type::enumeration({"x", "y"}))),
          field({"addr"}, Type::object({field({"city"}, prim(K::String))})),
      },
      {
          index("by_name", {"name"}, IndexKind::NonUnique),
          index("by_id", {"id"}, IndexKind::Unique),
      },
  };
}

FieldDef& find_field(Schema& s, const std::string& name) {
  auto it = std::find_if(s.fields.begin(), s.fields.end(),
                         [&](const FieldDef& f) { return f.path.first() == name; });
  EXPECT_NE(it, s.fields.end()) << name;
  return *it;
}

void drop_field(Schema& s, const std::string& name) {
  std::erase_if(s.fields, [&](const FieldDef& f) { return f.path.first() == name; });
}

IndexDef& find_index(Schema& s, const std::string& name) {
  auto it = std::find_if(s.indexes.begin(), s.indexes.end(),
                         [&](const IndexDef& ix) { return ix.name == name; });
  EXPECT_NE(it, s.indexes.end()) << name;
  return *it;
}

struct Case {
  std::string name;
  std::function<void(Schema&)> edit;  // turns the base schema into the proposal
  SchemaChange expected;
};

TEST(ClassifySchemaUpdate, FirstFindingInStepOrder) {
  const std::vector<Case> cases = {
      {"unchanged", [](Schema&) {}, SchemaChange::safe()},
      {"fields reordered", [](Schema& s) { std::reverse(s.fields.begin(), s.fields.end()); },
       SchemaChange::safe()},

      // step 1: current fields
      {"field removed", [](Schema& s) { drop_field(s, "name"); },
       SchemaChange::breaking("field removed: [\"name\"]")},
      {"constraints changed",
       [](Schema& s) { find_field(s, "name").constraints = {Constraint::min_length(1)}; },
       SchemaChange::breaking("constraints changed for field [\"name\"]")},
      {"constraint dropped", [](Schema& s) { find_field(s, "name").constraints.clear(); },
       SchemaChange::breaking("constraints changed for field [\"name\"]")},
      {"constraints before type",
       [](Schema& s) {
         find_field(s, "name").constraints.clear();
         find_field(s, "name").type = prim(K::Bytes);
       },
       SchemaChange::breaking("constraints changed for field [\"name\"]")},
      {"primitive type changed", [](Schema& s) { find_field(s, "id").type = prim(K::Uint64); },
       SchemaChange::breaking("type changed for field [\"id\"]")},
      {"made optional", [](Schema& s) { find_field(s, "id").type = Type::optional(prim(K::Int64)); },
       SchemaChange::breaking("type changed for field [\"id\"]")},
      {"enum reordered",
       [](Schema& s) { find_field(s, "status").type = Type::enumeration({"b", "a"}); },
       SchemaChange::safe()},
      {"enum variant added",
       [](Schema& s) { find_field(s, "status").type = Type::enumeration({"a", "c", "b"}); },
       SchemaChange::safe()},
      {"enum variant removed",
       [](Schema& s) { find_field(s, "status").type = Type::enumeration({"a", "c"}); },
       SchemaChange::breaking("type changed for field [\"status\"]")},
      {"enum to string", [](Schema& s) { find_field(s, "status").type = prim(K::String); },
       SchemaChange::breaking("type changed for field [\"status\"]")},
      {"optional enum reordered",
       [](Schema& s) { find_field(s, "mood").type = Type::optional(Type::enumeration({"y", "x"})); },
       SchemaChange::breaking("type changed for field [\"mood\"]")},
      {"nested field added to object",
       [](Schema& s) {
         find_field(s, "addr").type = Type::object(
             {field({"city"}, prim(K::String)), field({"zip"}, Type::optional(prim(K::String)))});
       },
       SchemaChange::breaking("type changed for field [\"addr\"]")},
      {"removal before new required field",
       [](Schema& s) {
         drop_field(s, "name");
         s.fields.push_back(field({"age"}, prim(K::Int64)));
       },
       SchemaChange::breaking("field removed: [\"name\"]")},

      // step 2: new fields
      {"new optional field",
       [](Schema& s) { s.fields.push_back(field({"age"}, Type::optional(prim(K::Int64)))); },
       SchemaChange::safe()},
      {"new required field", [](Schema& s) { s.fields.push_back(field({"age"}, prim(K::Int64))); },
       SchemaChange::needs_migration("new required field [\"age\"] needs backfill")},
      {"new required nested path",
       [](Schema& s) { s.fields.push_back(field({"addr", "zip"}, prim(K::String))); },
       SchemaChange::safe()},
      {"new required field before index change",
       [](Schema& s) {
         s.fields.push_back(field({"age"}, prim(K::Int64)));
         find_index(s, "by_name").path = path_of({"id"});
       },
       SchemaChange::needs_migration("new required field [\"age\"] needs backfill")},

      // step 3: changed indexes
      {"index path changed", [](Schema& s) { find_index(s, "by_name").path = path_of({"status"}); },
       SchemaChange::breaking("index changed: \"by_name\"")},
      {"index kind changed", [](Schema& s) { find_index(s, "by_name").kind = IndexKind::Unique; },
       SchemaChange::breaking("index changed: \"by_name\"")},
      {"index dropped", [](Schema& s) { s.indexes.erase(s.indexes.begin()); }, SchemaChange::safe()},
      {"index renamed to unique",
       [](Schema& s) { find_index(s, "by_id").name = "by_id2"; },
       SchemaChange::needs_migration("new unique index \"by_id2\" needs rebuild/validation")},
      {"index change before new unique index",
       [](Schema& s) {
         s.indexes.push_back(index("by_status", {"status"}, IndexKind::Unique));
         find_index(s, "by_id").kind = IndexKind::NonUnique;
       },
       SchemaChange::breaking("index changed: \"by_id\"")},

      // step 4: new indexes
      {"new non-unique index",
       [](Schema& s) { s.indexes.push_back(index("by_status", {"status"}, IndexKind::NonUnique)); },
       SchemaChange::safe()},
      {"new unique index",
       [](Schema& s) { s.indexes.push_back(index("by_status", {"status"}, IndexKind::Unique)); },
       SchemaChange::needs_migration("new unique index \"by_status\" needs rebuild/validation")},
  };

  const Schema current = base();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schema proposed = base();
    c.edit(proposed);
    SchemaChange got = classify_schema_update(current.fields, current.indexes, proposed.fields, proposed.indexes);
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_EQ(got.reason, c.expected.reason);
  }
}

TEST(ClassifySchemaUpdate, FieldsMatchByWholePathAndReasonsQuote) {
  // A nested definition and a top-level one with the same first segment are
  // different fields.
  std::vector<FieldDef> current = {field({"a", "b"}, prim(K::Int64)), field({"q\"t"}, prim(K::Bool))};
  std::vector<FieldDef> proposed = {field({"a"}, prim(K::Int64)), field({"q\"t"}, prim(K::Bool))};
  SchemaChange got = classify_schema_update(current, {}, proposed, {});
  EXPECT_EQ(got, SchemaChange::breaking("field removed: [\"a\", \"b\"]"));

  got = classify_schema_update({field({"q\"t"}, prim(K::Bool))}, {}, {}, {});
  EXPECT_EQ(got, SchemaChange::breaking("field removed: [\"q\\\"t\"]"));

  got = classify_schema_update({}, {}, {}, {index("ix\n", {"a"}, IndexKind::Unique)});
  EXPECT_EQ(got, SchemaChange::needs_migration("new unique index \"ix\\n\" needs rebuild/validation"));
}

TEST(ClassifySchemaUpdate, TagsAndEmptySchemas) {
  EXPECT_EQ(SchemaChange::safe().tag(), 0);
  EXPECT_EQ(SchemaChange::needs_migration("r").tag(), 1);
  EXPECT_EQ(SchemaChange::breaking("r").tag(), 2);
  EXPECT_EQ(classify_schema_update({}, {}, {}, {}), SchemaChange::safe());
}

}  // namespace
}  // namespace quelm::schema
