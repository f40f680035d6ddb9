// Collections and schema versions: names, registration, classified and
// forced bumps, plans, backfill and index rebuild, and what survives a reopen.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/helpers.h"
#include "index.h"
#include "migration.h"
#include "support/engine_fixtures.h"
#include "support/names.h"

namespace quelm {
namespace {

using migration::MigrationStep;
using migration::SchemaVersionPlan;
using schema::SchemaChange;
using testing::payloads_since;
using testing::types_since;
using testing::Untouched;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// items: id (pk), name, optional qty.
std::vector<FieldDef> item_fields() { return {field("id", I64), field("name", STR), field("qty", Type::optional(I64))}; }

uint32_t register_items(Database& db, std::vector<IndexDef> indexes = {}) {
  auto reg = db.register_collection_with_indexes("items", item_fields(), std::move(indexes), "id");
  EXPECT_TRUE(reg) << reg.error().text();
  return reg->first;
}

Row item(int64_t id, std::string name, std::optional<int64_t> qty = std::nullopt) {
  Row r{{"id", i64(id)}, {"name", text(std::move(name))}};
  r.emplace("qty", qty ? i64(*qty) : RowValue::none());
  return r;
}

// ---- names ------------------------------------------------------------------------

TEST(NormalizeCollectionName, TrimsUnicodeWhiteSpaceAndBoundsTheLength) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {" users\t\n", "users"},
      {"\u3000users\u00a0", "users"},
      {"my users", "my users"},
      {"Users", "Users"},
      {std::string(1023, 'n'), std::string(1023, 'n')},
      {"  " + std::string(1023, 'n') + " ", std::string(1023, 'n')},
      {"", std::nullopt},
      {" \t\r\n\v\f", std::nullopt},
      {std::string(1024, 'n'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    Result<std::string> r = db::helpers::normalize_collection_name(c.in);
    if (c.out) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "schema error: invalid collection name");
    }
  }
}

TEST(Registration, IdsNamesAndDuplicates) {
  Database db = memory_db();
  auto first = db.register_collection_with_indexes("  users ", {field("id", I64)}, {}, "id");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::pair<uint32_t, uint32_t>{1, 1}));
  EXPECT_EQ(db.catalog().get(1)->name, "users");

  EXPECT_EQ(db.collection_id_named("users"), 1u);
  EXPECT_EQ(db.collection_id_named("\tusers  "), 1u);
  auto other_case = db.collection_id_named(" Users ");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().text(), "schema error: unknown collection name \"Users\"");

  for (const char* again : {"users", " users\n"}) {
    Untouched before{db};
    auto dup = db.register_collection_with_indexes(again, {field("id", I64)}, {}, "id");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "schema error: duplicate collection name: \"users\"");
    before.check();
  }
  auto second = db.register_collection_with_indexes("orders", {field("id", I64)}, {}, "id");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 2u);

  Database again = reopen(db);
  EXPECT_EQ(again.collection_id_named("users"), 1u);
  EXPECT_EQ(again.collection_id_named("orders"), 2u);
}

TEST(Registration, RefusalsInTheirOrderWriteNothing) {
  Database db = memory_db();
  const std::vector<FieldDef> fields = {field("id", I64), FieldDef{path({"a", "b"}), I64, {}}};
  struct Case {
    const char* name;
    std::string collection;
    std::string primary;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"blank name", "  ", "id", "schema error: invalid collection name"},
      {"name too long", std::string(1024, 'x'), "id", "schema error: invalid collection name"},
      {"bad name before bad primary", "", "", "schema error: invalid collection name"},
      {"empty primary field", "c", "", "schema error: invalid collection name"},
      {"blank primary field", "c", " \t", "schema error: invalid collection name"},
      {"primary names a nested field", "c", "a", "schema error: primary field \"a\" not found as a top-level field"},
      {"primary names no field", "c", " nope ",
       "schema error: primary field \"nope\" not found as a top-level field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Untouched before{db};
    auto r = db.register_collection_with_indexes(c.collection, fields, {}, c.primary);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    before.check();
  }
  auto ok = db.register_collection_with_indexes("c", fields, {}, " id\t");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 1u);
  EXPECT_EQ(db.catalog().get(1)->primary_field, "id");
}

// Definitions the catalog decoder refuses on reopen never reach the log, at
// registration and at either bump.
TEST(Registration, DefinitionsThatCouldNotBeReadBackAreRefusedBeforeAnyWrite) {
  auto nested = [](int wrappers) {
    Type t = I64;
    for (int i = 0; i < wrappers; ++i) t = Type::optional(std::move(t));
    return t;
  };
  const std::string long_name(1024, 'k');
  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
    std::string primary = "id";
  };
  const std::vector<Case> cases = {
      {"type nested 33 levels", {field("id", I64), field("deep", nested(33))}, {}},
      {"type nested in an object", {field("id", I64), field("o", Type::object({field("deep", nested(32))}))}, {}},
      {"empty index name", {field("id", I64)}, {IndexDef{"", FieldPath::single("id"), IndexKind::NonUnique}}},
      {"index name of 1024 bytes", {field("id", I64)}, {IndexDef{long_name, FieldPath::single("id"), IndexKind::NonUnique}}},
      {"primary field name of 1024 bytes", {field("id", I64), field(long_name, I64)}, {}, long_name},
  };

  Database db = memory_db();
  const uint32_t base = register_items(db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Untouched before{db};
    auto reg = db.register_collection_with_indexes("fresh", c.fields, c.indexes, c.primary);
    ASSERT_FALSE(reg);
    EXPECT_TRUE(reg.error().is_schema(SchemaError::Kind::InvalidDefinition)) << reg.error().text();

    if (c.primary == "id") {
      std::vector<FieldDef> bumped = item_fields();
      for (size_t i = 1; i < c.fields.size(); ++i) {
        FieldDef f = c.fields[i];
        f.type = Type::optional(f.type);  // keep the classified bump Safe
        bumped.push_back(std::move(f));
      }
      auto safe = db.register_schema_version_with_indexes(base, bumped, c.indexes);
      ASSERT_FALSE(safe);
      EXPECT_TRUE(safe.error().is_schema(SchemaError::Kind::InvalidDefinition)) << safe.error().text();
      auto forced = db.register_schema_version_with_indexes_force(base, bumped, c.indexes);
      ASSERT_FALSE(forced);
      EXPECT_TRUE(forced.error().is_schema(SchemaError::Kind::InvalidDefinition)) << forced.error().text();
    }
    before.check();
    EXPECT_EQ(db.catalog().get(base)->schema_version, 1u);
  }

  // Inside a transaction nothing is queued either.
  ASSERT_TRUE(db.begin_transaction());
  EXPECT_FALSE(db.register_collection_with_indexes("fresh", cases[0].fields, {}, "id"));
  EXPECT_TRUE(db.txn_staging()->pending.empty());
  EXPECT_EQ(db.catalog().next_id(), 2u);
  db.rollback();

  // The limits themselves are accepted and read back.
  auto edge = db.register_collection_with_indexes(
      "edge", {field("id", I64), field("deep", nested(32)), field(std::string(1023, 'p'), I64)},
      {IndexDef{std::string(1023, 'i'), FieldPath::single("id"), IndexKind::Unique}}, std::string(1023, 'p'));
  ASSERT_TRUE(edge) << edge.error().text();
  Database again = reopen(db);
  EXPECT_EQ(again.catalog().get(edge->first)->fields[1].type, nested(32));
}

TEST(Registration, InsideATransactionIdsAreStagedAndRollbackFreesThem) {
  Database db = memory_db();
  const uint64_t len = store_len(db);
  ASSERT_TRUE(db.begin_transaction());
  EXPECT_EQ(db.register_collection_with_indexes("a", {field("id", I64)}, {}, "id")->first, 1u);
  EXPECT_EQ(db.collection_id_named("a"), 1u);
  db.rollback();
  EXPECT_FALSE(db.collection_id_named("a"));
  EXPECT_EQ(store_len(db), len);

  ASSERT_TRUE(db.begin_transaction());
  EXPECT_EQ(db.register_collection_with_indexes("b", {field("id", I64)}, {}, "id")->first, 1u);
  EXPECT_EQ(db.register_collection_with_indexes("c", {field("id", I64)}, {}, "id")->first, 2u);
  ASSERT_TRUE(db.commit_txn_staging());
  EXPECT_THAT(types_since(db, len), ElementsAre(SegmentType::TxnBegin, SegmentType::Catalog, SegmentType::Catalog,
                                                SegmentType::TxnCommit, SegmentType::Manifest));
  Database again = reopen(db);
  EXPECT_EQ(again.collection_id_named("c"), 2u);
}

// ---- schema versions ----------------------------------------------------------------

TEST(SchemaVersion, ClassifiedBumpAcceptsSafeChangesAndRefusesTheRest) {
  Database db = memory_db();
  const uint32_t c = register_items(db);

  EXPECT_EQ(db.register_schema_version_with_indexes(c, item_fields(), {}), 2u);
  std::vector<FieldDef> with_note = item_fields();
  with_note.push_back(field("note", Type::optional(STR)));
  EXPECT_EQ(db.register_schema_version_with_indexes(c, with_note, {non_unique("by_name", "name")}), 3u);

  std::vector<FieldDef> with_required = with_note;
  with_required.push_back(field("must", I64));
  std::vector<FieldDef> without_note = item_fields();
  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"new required field", with_required, {non_unique("by_name", "name")},
       "schema error: migration required: new required field [\"must\"] needs backfill"},
      {"new unique index", with_note, {non_unique("by_name", "name"), unique("u", "id")},
       "schema error: migration required: new unique index \"u\" needs rebuild/validation"},
      {"removed field", without_note, {non_unique("by_name", "name")},
       "schema error: incompatible schema change: field removed: [\"note\"]"},
      {"changed index", with_note, {non_unique("by_name", "qty")},
       "schema error: incompatible schema change: index changed: \"by_name\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Untouched before{db};
    auto r = db.register_schema_version_with_indexes(c, k.fields, k.indexes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.text);
    before.check();
  }
  EXPECT_EQ(db.catalog().get(c)->schema_version, 3u);
  EXPECT_EQ(db.register_schema_version_with_indexes_force(c, with_required, {}), 4u);
  EXPECT_EQ(db.catalog().get(c)->fields, with_required);

  auto unknown = db.register_schema_version_with_indexes(77, item_fields(), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "schema error: unknown collection id 77");
  EXPECT_EQ(db.register_schema_version_with_indexes_force(77, item_fields(), {}).error().text(),
            "schema error: unknown collection id 77");
}

TEST(SchemaVersion, ForcedBumpMustRetainThePrimaryField) {
  Database db = memory_db();
  const uint32_t c = register_items(db);
  Untouched before{db};
  auto r = db.register_schema_version_with_indexes_force(c, {field("name", STR)}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "schema error: schema update must retain top-level primary field \"id\"");
  before.check();
  EXPECT_EQ(db.catalog().get(c)->schema_version, 1u);
}

TEST(SchemaVersion, RowsWrittenBeforeABumpReopenWithTheirOldFields) {
  Database db = memory_db();
  const uint32_t c = register_items(db);
  ASSERT_TRUE(db.insert(c, item(1, "old", 3)));
  std::vector<FieldDef> v2 = item_fields();
  v2.push_back(field("note", Type::optional(STR)));
  ASSERT_EQ(db.register_schema_version_with_indexes(c, v2, {}), 2u);
  Row fresh = item(2, "new");
  fresh.emplace("note", text("hi"));
  ASSERT_TRUE(db.insert(c, fresh));

  Database again = reopen(db);
  EXPECT_EQ(again.catalog().get(c)->schema_version, 2u);
  EXPECT_EQ(fetch(again, c, 1), item(1, "old", 3));
  EXPECT_EQ(fetch(again, c, 2), fresh);
}

TEST(SchemaPlan, StepsFollowTheReasonText) {
  Database db = memory_db();
  const uint32_t c = register_items(db);
  std::vector<FieldDef> required = item_fields();
  required.push_back(field("must", I64));
  const std::string required_reason = "new required field [\"must\"] needs backfill";
  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
    SchemaVersionPlan want;
  };
  const std::vector<Case> cases = {
      {"unchanged", item_fields(), {}, {SchemaChange::safe(), {}}},
      {"new required field", required, {},
       {SchemaChange::needs_migration(required_reason), {MigrationStep::backfill(required_reason)}}},
      {"new unique index", item_fields(), {unique("u", "name")},
       {SchemaChange::needs_migration("new unique index \"u\" needs rebuild/validation"),
        {MigrationStep::rebuild_indexes()}}},
      {"unique index whose name mentions a new required field", item_fields(),
       {unique("new required field", "name")},
       {SchemaChange::needs_migration("new unique index \"new required field\" needs rebuild/validation"),
        {MigrationStep::backfill("new unique index \"new required field\" needs rebuild/validation")}}},
      {"breaking", {field("id", I64)}, {}, {SchemaChange::breaking("field removed: [\"name\"]"), {}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Untouched before{db};
    EXPECT_EQ(db.plan_schema_version_with_indexes(c, k.fields, k.indexes), k.want);
    before.check();
  }
  EXPECT_EQ(db.plan_schema_version_with_indexes(9, item_fields(), {}).error().text(),
            "schema error: unknown collection id 9");

  // Inside a transaction the plan reads the staged schema.
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(c, required, {}));
  EXPECT_EQ(db.plan_schema_version_with_indexes(c, required, {})->change, SchemaChange::safe());
  db.rollback();
  EXPECT_EQ(db.plan_schema_version_with_indexes(c, required, {})->change.kind, SchemaChange::Kind::NeedsMigration);
}

// ---- a classified bump that adds a non-unique index ------------------------------------

TEST(NewNonUniqueIndex, IndexesExistingRowsAndClearsWhatAnEarlierDefinitionLeft) {
  Database db = memory_db();
  const uint32_t c = register_items(db, {non_unique("by", "name")});
  ASSERT_TRUE(db.insert(c, item(1, "apple", 10)));
  ASSERT_TRUE(db.insert(c, item(2, "pear", 20)));

  // Drop "by" (Safe), then change row 1 while it is not maintained: its
  // entry under "apple" stays behind.
  ASSERT_EQ(db.register_schema_version_with_indexes(c, item_fields(), {}), 2u);
  ASSERT_TRUE(db.insert(c, item(1, "plum", 10)));
  ASSERT_TRUE(db.insert(c, item(3, "fig")));
  EXPECT_EQ(db.indexes().non_unique_lookup(c, "by", key_of("apple")), std::vector<Bytes>{key_of(1)});

  // Take the name up again, over another path.
  const uint64_t before = store_len(db);
  ASSERT_EQ(db.register_schema_version_with_indexes(c, item_fields(), {non_unique("by", "qty")}), 3u);
  EXPECT_THAT(types_since(db, before), ElementsAre(SegmentType::TxnBegin, SegmentType::Catalog, SegmentType::Index,
                                                   SegmentType::TxnCommit, SegmentType::Manifest));

  auto check = [&](const Database& d) {
    for (const char* stale : {"apple", "pear"}) {
      EXPECT_EQ(d.indexes().non_unique_lookup(c, "by", key_of(stale)), std::nullopt) << stale;
    }
    EXPECT_EQ(d.indexes().non_unique_lookup(c, "by", key_of(10)), std::vector<Bytes>{key_of(1)});
    EXPECT_EQ(d.indexes().non_unique_lookup(c, "by", key_of(20)), std::vector<Bytes>{key_of(2)});
    EXPECT_THAT(d.indexes().entries_named(c, "by"), ::testing::SizeIs(2));
  };
  check(db);
  check(reopen(db));

  // A later bump that keeps the index writes no Index segment.
  const uint64_t later = store_len(db);
  ASSERT_EQ(db.register_schema_version_with_indexes(c, item_fields(), {non_unique("by", "qty")}), 4u);
  EXPECT_THAT(types_since(db, later), ElementsAre(SegmentType::TxnBegin, SegmentType::Catalog, SegmentType::TxnCommit,
                                                  SegmentType::Manifest));
}

TEST(NewNonUniqueIndex, InsideATransactionBothSegmentsAreQueuedAndTheStagedStateFollows) {
  Database db = memory_db();
  const uint32_t c = register_items(db);
  ASSERT_TRUE(db.insert(c, item(1, "a", 5)));
  ASSERT_TRUE(db.insert(c, item(2, "b", 5)));
  ASSERT_TRUE(db.insert(c, item(3, "c")));

  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(c, item(4, "d", 5)));
  ASSERT_EQ(db.register_schema_version_with_indexes(c, item_fields(), {non_unique("by_qty", "qty")}), 2u);
  EXPECT_THAT(testing::pending_types(db), ElementsAre(SegmentType::Record, SegmentType::Catalog, SegmentType::Index));
  const db::PendingSegments& pending = db.txn_staging()->pending;
  const std::vector<IndexEntry> written = index::decode_index_payload(pending.piece(pending.back(), 0)).value();
  std::vector<Bytes> pks;
  for (const IndexEntry& e : written) {
    EXPECT_EQ(e.op, IndexOp::Insert);
    EXPECT_EQ(e.key, key_of(5));
    pks.push_back(e.pk);
  }
  EXPECT_THAT(pks, UnorderedElementsAreArray({key_of(1), key_of(2), key_of(4)}));
  const std::vector<Bytes> all = {key_of(1), key_of(2), key_of(4)};
  EXPECT_EQ(db.indexes().non_unique_lookup(c, "by_qty", key_of(5)), all);
  db.rollback();
  EXPECT_EQ(db.indexes().non_unique_lookup(c, "by_qty", key_of(5)), std::nullopt);

  // Committed, the same again and after a reopen.
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(c, item(4, "d", 5)));
  ASSERT_TRUE(db.register_schema_version_with_indexes(c, item_fields(), {non_unique("by_qty", "qty")}));
  ASSERT_TRUE(db.commit_txn_staging());
  EXPECT_EQ(db.indexes().non_unique_lookup(c, "by_qty", key_of(5)), all);
  EXPECT_EQ(reopen(db).indexes().non_unique_lookup(c, "by_qty", key_of(5)), all);
}

TEST(NewNonUniqueIndex, ForcedBumpsKeepTheirPlainBehaviour) {
  Database db = memory_db();
  const uint32_t c = register_items(db);
  ASSERT_TRUE(db.insert(c, item(1, "a", 5)));
  const uint64_t before = store_len(db);
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(c, item_fields(), {non_unique("by_qty", "qty")}));
  EXPECT_THAT(types_since(db, before), ElementsAre(SegmentType::TxnBegin, SegmentType::Catalog, SegmentType::TxnCommit,
                                                   SegmentType::Manifest));
  EXPECT_EQ(db.indexes().non_unique_lookup(c, "by_qty", key_of(5)), std::nullopt);
  ASSERT_TRUE(db.rebuild_indexes_for_collection(c));
  EXPECT_EQ(db.indexes().non_unique_lookup(c, "by_qty", key_of(5)), std::vector<Bytes>{key_of(1)});
}

// A forced bump that defines an index name afresh (new, or over another path
// or kind) must not inherit the entries an earlier definition of that name
// left behind: they would refuse rows no row conflicts with.
TEST(ForcedBumpRedefiningAnIndex, ClearsWhatTheEarlierDefinitionLeft) {
  const std::vector<FieldDef> fields = {field("id", I64), field("name", STR), field("nick", STR)};
  auto person = [](int64_t id, std::string name, std::string nick) {
    return Row{{"id", i64(id)}, {"name", text(std::move(name))}, {"nick", text(std::move(nick))}};
  };
  struct Case {
    const char* name;
    // Leaves "u" holding a stale entry "a" -> 1 that no current row explains.
    std::function<void(Database&, uint32_t)> leave_stale;
  };
  const std::vector<Case> cases = {
      {"dropped, then taken up again",
       [&](Database& db, uint32_t c) {
         ASSERT_TRUE(db.register_schema_version_with_indexes(c, fields, {}));
         ASSERT_TRUE(db.insert(c, person(1, "b", "x")));
         ASSERT_TRUE(db.register_schema_version_with_indexes_force(c, fields, {unique("u", "name")}));
       }},
      {"moved to another field",
       [&](Database& db, uint32_t c) {
         ASSERT_TRUE(db.register_schema_version_with_indexes_force(c, fields, {unique("u", "nick")}));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Database db = memory_db();
    const uint32_t c = db.register_collection_with_indexes("people", fields, {unique("u", "name")}, "id")->first;
    ASSERT_TRUE(db.insert(c, person(1, "a", "x")));
    ASSERT_TRUE(db.insert(c, person(2, "z", "y")));
    k.leave_stale(db, c);

    // Row 3 takes "a" under whatever "u" now covers; no other row holds it.
    Row third = person(3, "a", "a");
    ASSERT_TRUE(db.insert(c, third)) << "a stale entry refused the row";
    ASSERT_TRUE(db.rebuild_indexes_for_collection(c));
    EXPECT_EQ(db.indexes().unique_lookup(c, "u", key_of("a")), key_of(3));
    Database again = reopen(db);
    EXPECT_EQ(again.indexes().unique_lookup(c, "u", key_of("a")), key_of(3));
    EXPECT_EQ(testing::all_index_entries(again), testing::all_index_entries(db));
  }

  // A forced bump that keeps its indexes as they are leaves their entries alone.
  Database db = memory_db();
  const uint32_t c = db.register_collection_with_indexes("people", fields, {unique("u", "name")}, "id")->first;
  ASSERT_TRUE(db.insert(c, person(1, "a", "x")));
  const uint64_t before = store_len(db);
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(c, fields, {unique("u", "name")}));
  EXPECT_THAT(types_since(db, before), ElementsAre(SegmentType::TxnBegin, SegmentType::Catalog, SegmentType::TxnCommit,
                                                   SegmentType::Manifest));
  EXPECT_EQ(db.indexes().unique_lookup(c, "u", key_of("a")), key_of(1));
}

// ---- backfill -------------------------------------------------------------------------

TEST(Backfill, SetsTheFieldOnRowsThatLackItInOneFrame) {
  Database db = memory_db();
  const uint32_t c = register_items(db);
  ASSERT_TRUE(db.insert(c, Row{{"id", i64(1)}, {"name", text("a")}, {"qty", RowValue::none()}}));
  ASSERT_TRUE(db.insert(c, item(2, "b", 7)));
  std::vector<FieldDef> v2 = item_fields();
  v2.push_back(field("colour", Type::optional(STR)));
  ASSERT_TRUE(db.register_schema_version_with_indexes(c, v2, {non_unique("by_colour", "colour")}));
  // Stored rows of version 1 lack "colour" altogether.
  ASSERT_FALSE(fetch(db, c, 1)->contains("colour"));

  const uint64_t before = store_len(db);
  ASSERT_TRUE(db.backfill_top_level_field_with_value(c, "colour", text("red")));
  EXPECT_THAT(types_since(db, before),
              ElementsAre(SegmentType::TxnBegin, SegmentType::Index, SegmentType::Record, SegmentType::Index,
                          SegmentType::Record, SegmentType::TxnCommit, SegmentType::Manifest));
  for (int64_t id : {1, 2}) EXPECT_EQ(fetch(db, c, id)->at("colour"), text("red"));
  EXPECT_EQ(fetch(db, c, 2)->at("qty"), i64(7));
  EXPECT_EQ(db.indexes().non_unique_lookup(c, "by_colour", key_of("red")), (std::vector<Bytes>{key_of(1), key_of(2)}));

  // Every row now holds it: nothing more is written.
  const uint64_t after = store_len(db);
  ASSERT_TRUE(db.backfill_top_level_field_with_value(c, "colour", text("blue")));
  EXPECT_EQ(store_len(db), after);
  // A row holding the field as null is left alone too.
  ASSERT_TRUE(db.backfill_top_level_field_with_value(c, "qty", i64(1)));
  EXPECT_EQ(store_len(db), after);
  EXPECT_EQ(fetch(db, c, 1)->at("qty"), RowValue::none());

  Database again = reopen(db);
  EXPECT_EQ(fetch(again, c, 1)->at("colour"), text("red"));
}

TEST(Backfill, FailuresDiscardTheWholeTransaction) {
  Database db = memory_db();
  const uint32_t c = register_items(db);
  const uint32_t empty = db.register_collection_with_indexes("empty", item_fields(), {}, "id")->first;
  Database keyless = testing::keyless_collection_db();
  ASSERT_TRUE(db.insert(c, item(1, "a")));
  ASSERT_TRUE(db.insert(c, item(2, "b")));
  std::vector<FieldDef> v2 = item_fields();
  v2.push_back(field("code", Type::optional(STR)));
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(c, v2, {unique("by_code", "code")}));

  struct Case {
    const char* name;
    Database* db;
    uint32_t collection;
    std::string field;
    RowValue value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown collection", &db, 50, "code", text("x"), "schema error: unknown collection id 50"},
      {"no primary key", &keyless, 1, "x", i64(1),
       "schema error: collection 1 has no primary key (upgrade catalog or re-register)"},
      {"same unique value on two rows", &db, c, "code", text("same"), "schema error: unique index violation"},
      {"field the schema lacks", &db, c, "ghost", i64(1), "validation error at ghost: unknown field"},
      {"value of the wrong type", &db, c, "code", i64(1), "validation error at code: expected string"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const uint64_t len = store_len(*k.db);
    Status r = k.db->backfill_top_level_field_with_value(k.collection, k.field, k.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.text);
    EXPECT_EQ(store_len(*k.db), len);
    EXPECT_FALSE(k.db->in_transaction());
  }
  EXPECT_EQ(fetch(db, c, 1), item(1, "a"));
  EXPECT_EQ(db.indexes().unique_lookup(c, "by_code", key_of("same")), std::nullopt);

  // A collection without rows writes nothing, though its transaction takes an id.
  const uint64_t len = store_len(db);
  const uint64_t txn = db.next_txn_id();
  ASSERT_TRUE(db.backfill_top_level_field_with_value(empty, "qty", i64(1)));
  EXPECT_EQ(store_len(db), len);
  EXPECT_EQ(db.next_txn_id(), txn + 1);

  // Inside an open transaction: refused, the transaction left as it was.
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(c, item(9, "z")));
  Status nested = db.backfill_top_level_field_with_value(c, "code", text("x"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "transaction error: nested transactions are not supported");
  ASSERT_TRUE(db.in_transaction());
  EXPECT_EQ(db.txn_staging()->pending.size(), 1u);
  ASSERT_TRUE(db.commit_txn_staging());
  EXPECT_TRUE(fetch(db, c, 9));
}

// ---- rebuild ----------------------------------------------------------------------------

TEST(Rebuild, UniqueIndexOverDuplicatesFailsUntilTheyAreGone) {
  Database db = memory_db();
  const uint32_t c = register_items(db);
  ASSERT_TRUE(db.insert(c, item(1, "dup")));
  ASSERT_TRUE(db.insert(c, item(2, "dup")));
  ASSERT_TRUE(db.insert(c, item(3, "solo")));
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(c, item_fields(), {unique("by_name", "name")}));

  const uint64_t len = store_len(db);
  Status r = db.rebuild_indexes_for_collection(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "schema error: unique index violation");
  EXPECT_EQ(store_len(db), len);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_THAT(db.indexes().entries_named(c, "by_name"), ::testing::IsEmpty());

  ASSERT_TRUE(db.delete_row(c, ScalarValue::of_i64(2)));
  const uint64_t before = store_len(db);
  ASSERT_TRUE(db.rebuild_indexes_for_collection(c));
  EXPECT_THAT(types_since(db, before), ElementsAre(SegmentType::TxnBegin, SegmentType::Index, SegmentType::TxnCommit,
                                                   SegmentType::Manifest));
  EXPECT_EQ(db.indexes().unique_lookup(c, "by_name", key_of("dup")), key_of(1));
  EXPECT_EQ(db.indexes().unique_lookup(c, "by_name", key_of("solo")), key_of(3));

  // Again: the same entries are written anew and the state stays as it was.
  const uint64_t second = store_len(db);
  ASSERT_TRUE(db.rebuild_indexes_for_collection(c));
  const std::vector<Bytes> payloads = payloads_since(db, before, SegmentType::Index);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], payloads[1]);
  EXPECT_GT(store_len(db), second);
  EXPECT_THAT(db.indexes().entries_named(c, "by_name"), ::testing::SizeIs(2));
  EXPECT_EQ(reopen(db).indexes().unique_lookup(c, "by_name", key_of("dup")), key_of(1));
}

TEST(Rebuild, NothingToIndexWritesNothingAndRefusalsChangeNothing) {
  Database db = memory_db();
  const uint32_t no_indexes = register_items(db);
  const uint32_t no_rows = db.register_collection_with_indexes("b", item_fields(), {unique("u", "name")}, "id")->first;
  ASSERT_TRUE(db.insert(no_indexes, item(1, "a")));
  for (uint32_t c : {no_indexes, no_rows}) {
    const uint64_t len = store_len(db);
    ASSERT_TRUE(db.rebuild_indexes_for_collection(c));
    EXPECT_EQ(store_len(db), len);
  }

  EXPECT_EQ(db.rebuild_indexes_for_collection(40).error().text(), "schema error: unknown collection id 40");

  Database keyless = testing::keyless_collection_db();
  EXPECT_EQ(keyless.rebuild_indexes_for_collection(1).error().text(),
            "schema error: collection 1 has no primary key (upgrade catalog or re-register)");

  ASSERT_TRUE(db.begin_transaction());
  Status nested = db.rebuild_indexes_for_collection(no_indexes);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "transaction error: nested transactions are not supported");
  EXPECT_TRUE(db.in_transaction());
}

}  // namespace
}  // namespace quelm
