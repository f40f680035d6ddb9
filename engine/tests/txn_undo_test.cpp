// Transactions change the state in place and keep what they replaced: every
// way a transaction ends without its frame (rollback, a failed commit, a
// commit refused for another handle's commit, a backfill or rebuild that
// fails part way) must leave the state exactly as it was at the begin, and a
// committed transaction must leave what the same writes made one by one.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/open.h"
#include "support/engine_fixtures.h"
#include "support/fault_store.h"
#include "support/names.h"

namespace quelm {
namespace {


constexpr uint32_t USERS = 1;
constexpr uint32_t TAGS = 2;

const Type OPT_I64 = Type::optional(Type(Type::Kind::Int64));
const Type OPT_STR = Type::optional(Type(Type::Kind::String));

FieldDef field(const char* name, const Type& type) { return FieldDef{FieldPath::single(name), type, {}}; }

std::vector<FieldDef> user_fields() {
  return {field("id", testing::I64), field("email", testing::STR), field("age", OPT_I64)};
}
std::vector<IndexDef> user_indexes() { return {unique("by_email", "email"), non_unique("by_age", "age")}; }

Row user(int64_t id, const std::string& email, std::optional<int64_t> age) {
  Row row;
  row.emplace("id", i64(id));
  row.emplace("email", text(email));
  row.emplace("age", age ? i64(*age) : RowValue::none());
  return row;
}

Row tag(const std::string& name, int64_t n) {
  Row row;
  row.emplace("tag", text(name));
  row.emplace("n", i64(n));
  return row;
}

ScalarValue pk(int64_t id) { return ScalarValue::of_i64(id); }

// ---- the whole state, comparable ---------------------------------------------

// Every index name any case defines, so that entries left by a rolled-back
// index definition would show.
const std::vector<std::string> kIndexNames = {"by_email", "by_age", "by_n", "by_team", "by_tag_n"};

struct Dump {
  std::vector<catalog::state::CollectionInfo> collections;
  catalog::CollectionId next_id = 0;
  std::vector<std::tuple<uint32_t, Bytes, Row>> rows;
  std::vector<std::tuple<uint32_t, std::string, int, Bytes, Bytes>> entries;
  bool operator==(const Dump&) const = default;
};

void PrintTo(const Dump& d, std::ostream* os) {
  *os << d.collections.size() << " collections (next id " << d.next_id << "), " << d.rows.size() << " rows, "
      << d.entries.size() << " index entries";
}

Dump dump(const Database& db) {
  Dump d;
  d.collections = db.catalog().collections();
  d.next_id = db.catalog().next_id();
  for (const auto& [key, row] : db.latest()) d.rows.emplace_back(key.collection_id, key.pk, row);
  std::sort(d.rows.begin(), d.rows.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  for (uint32_t id = 1; id <= 4; ++id) {
    for (const std::string& name : kIndexNames) {
      for (const IndexEntry& e : db.indexes().entries_named(id, name)) {
        d.entries.emplace_back(e.collection_id, e.index_name, static_cast<int>(e.kind), e.key, e.pk);
      }
    }
  }
  std::sort(d.entries.begin(), d.entries.end());
  return d;
}

// ---- a database over a fault store --------------------------------------------

Bytes base_image() {
  Database db = testing::memory_db();
  EXPECT_TRUE(db.register_collection_with_indexes("users", user_fields(), user_indexes(), "id"));
  EXPECT_TRUE(db.register_collection_with_indexes("tags", {field("tag", testing::STR), field("n", testing::I64)},
                                                  {non_unique("by_n", "n")}, "tag"));
  for (int64_t id = 1; id <= 6; ++id) {
    std::optional<int64_t> age;
    if (id % 3 != 0) age = id % 2;
    EXPECT_TRUE(db.insert(USERS, user(id, concat("u", id, "@x"), age)));
  }
  for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(db.insert(TAGS, tag(name, 7)));
  return db.snapshot_bytes();
}

struct Handle {
  FaultStore* faults;  // owned by db
  Database db;
};

Handle open_over(std::unique_ptr<FaultStore> store) {
  FaultStore* faults = store.get();
  return Handle{faults, testing::must(db::open::open_with_store("t.qdb", std::move(store), false))};
}

// ---- the cases ---------------------------------------------------------------

struct Case {
  const char* name;
  std::function<Status(Database&)> writes;
  // False for writes that end where they began (the index entries of a
  // replace by the same values are deleted and inserted again).
  bool changes = true;
};

Status bump_adding_team_index(Database& db) {
  std::vector<FieldDef> fields = user_fields();
  fields.push_back(field("team", OPT_STR));
  std::vector<IndexDef> indexes = user_indexes();
  indexes.push_back(non_unique("by_team", "team"));
  QUELM_TRY_VOID(db.register_schema_version_with_indexes(USERS, fields, indexes));
  Row row = user(20, "t@x", 4);
  row.emplace("team", text("red"));
  return db.insert(USERS, row);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"insert a new row", [](Database& db) { return db.insert(USERS, user(10, "new@x", 1)); }},
      {"replace a row with other values", [](Database& db) { return db.insert(USERS, user(2, "two@y", 5)); }},
      {"replace a row with the same values", [](Database& db) { return db.insert(USERS, user(2, "u2@x", 0)); },
       false},
      {"delete a row", [](Database& db) { return db.delete_row(USERS, pk(4)); }},
      {"delete a key without a row, then a row",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(db.delete_row(USERS, pk(99)));
         return db.delete_row(TAGS, ScalarValue::of_string("b"));
       }},
      {"delete and insert the same key again",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(db.delete_row(USERS, pk(1)));
         return db.insert(USERS, user(1, "again@x", std::nullopt));
       }},
      {"chains of replaces and deletes on a new and an old key",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(db.insert(USERS, user(11, "k1@x", 1)));
         QUELM_TRY_VOID(db.insert(USERS, user(11, "k2@x", 0)));
         QUELM_TRY_VOID(db.insert(USERS, user(11, "k3@x", std::nullopt)));
         QUELM_TRY_VOID(db.delete_row(USERS, pk(11)));
         QUELM_TRY_VOID(db.insert(USERS, user(2, "k1@x", 1)));
         QUELM_TRY_VOID(db.insert(USERS, user(2, "k2@x", std::nullopt)));
         return db.delete_row(USERS, pk(2));
       }},
      {"a unique key freed and taken by another row",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(db.insert(USERS, user(3, "free@x", 1)));
         QUELM_TRY_VOID(db.insert(USERS, user(5, "u3@x", 1)));
         return db.delete_row(USERS, pk(3));
       }},
      {"refused writes in between",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(db.insert(USERS, user(12, "mid@x", 0)));
         if (db.insert(USERS, user(13, "u1@x", 0))) return fail(DbError::not_implemented());
         if (db.insert(USERS, Row{})) return fail(DbError::not_implemented());
         return db.insert(USERS, user(13, "ok@x", 0));
       }},
      {"register a collection and fill it",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(db.register_collection_with_indexes(
             "notes", {field("k", testing::I64), field("v", testing::STR)}, {unique("by_email", "v")}, "k"));
         Row row;
         row.emplace("k", i64(1));
         row.emplace("v", text("u1@x"));
         return db.insert(3, row);
       }},
      {"two registrations", [](Database& db) -> Status {
         QUELM_TRY_VOID(db.register_collection_with_indexes("one", {field("k", testing::I64)}, {}, "k"));
         QUELM_TRY_VOID(db.register_collection_with_indexes("two", {field("k", testing::I64)}, {}, "k"));
         return {};
       }},
      {"a classified bump filling a new index", bump_adding_team_index},
      {"a forced bump adding a required field",
       [](Database& db) -> Status {
         std::vector<FieldDef> fields = user_fields();
         fields.push_back(field("team", testing::STR));
         QUELM_TRY_VOID(db.register_schema_version_with_indexes_force(USERS, fields, user_indexes()));
         Row row = user(21, "f@x", 2);
         row.emplace("team", text("blue"));
         return db.insert(USERS, row);
       }},
      {"a forced bump giving an index name to another field",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(db.register_schema_version_with_indexes_force(
             TAGS, {field("tag", testing::STR), field("n", testing::I64)}, {unique("by_n", "tag")}));
         return db.insert(TAGS, tag("d", 7));
       }},
      {"bumps and writes on two collections",
       [](Database& db) -> Status {
         QUELM_TRY_VOID(bump_adding_team_index(db));
         QUELM_TRY_VOID(db.register_schema_version_with_indexes(
             TAGS, {field("tag", testing::STR), field("n", testing::I64)},
             {non_unique("by_n", "n"), non_unique("by_tag_n", "n")}));
         QUELM_TRY_VOID(db.delete_row(TAGS, ScalarValue::of_string("a")));
         return db.delete_row(USERS, pk(6));
       }},
  };
  return all;
}

// ---- endings without a frame ----------------------------------------------------

TEST(TxnUndo, EveryEndingWithoutAFramePutsTheBeginStateBack) {
  const Bytes image = base_image();
  enum class Ending { Rollback, FailedWrite, FailedSync, TornWrite };
  for (const Case& c : cases()) {
    for (Ending ending : {Ending::Rollback, Ending::FailedWrite, Ending::FailedSync, Ending::TornWrite}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", ending " << static_cast<int>(ending));
      Handle h = open_over(std::make_unique<FaultStore>(image));
      const Dump before = dump(h.db);
      ASSERT_TRUE(h.db.begin_transaction());
      Status wrote = c.writes(h.db);
      ASSERT_TRUE(wrote) << wrote.error().text();
      // Reads inside see the changes (a transaction that changed nothing
      // would prove nothing here).
      if (c.changes) {
        EXPECT_NE(dump(h.db), before);
      }

      h.faults->reset_counters();
      switch (ending) {
        case Ending::Rollback: h.db.rollback(); break;
        case Ending::FailedWrite: h.faults->arm(FaultPlan::fail_write(2)); break;
        case Ending::FailedSync: h.faults->arm(FaultPlan::fail_sync(2)); break;
        case Ending::TornWrite: h.faults->arm(FaultPlan::tear_write(3, 5)); break;
      }
      if (ending != Ending::Rollback) {
        Status committed = h.db.commit_txn_staging();
        ASSERT_FALSE(committed);
        EXPECT_TRUE(h.faults->fault_fired());
      }
      EXPECT_FALSE(h.db.in_transaction());
      EXPECT_EQ(dump(h.db), before);
      EXPECT_EQ(dump(testing::must(Database::from_snapshot_bytes(h.faults->bytes()))), before);

      // The database carries on from there.
      h.faults->disarm();
      ASSERT_TRUE(h.db.insert(USERS, user(30, "after@x", 3)));
      EXPECT_EQ(dump(testing::must(Database::from_snapshot_bytes(h.faults->bytes()))), dump(h.db));
    }
  }
}

// A committed transaction leaves what the same writes leave one by one, and
// what a reopen rebuilds.
TEST(TxnUndo, ACommittedTransactionEqualsItsWritesMadeOneByOne) {
  const Bytes image = base_image();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Handle txn = open_over(std::make_unique<FaultStore>(image));
    ASSERT_TRUE(txn.db.begin_transaction());
    ASSERT_TRUE(c.writes(txn.db));
    ASSERT_TRUE(txn.db.commit_txn_staging());

    Handle one_by_one = open_over(std::make_unique<FaultStore>(image));
    ASSERT_TRUE(c.writes(one_by_one.db));

    EXPECT_EQ(dump(txn.db), dump(one_by_one.db));
    EXPECT_EQ(dump(testing::must(Database::from_snapshot_bytes(txn.faults->bytes()))), dump(txn.db));
  }
}

// Another handle commits while the transaction runs: the commit is refused,
// the transaction's changes go, and the other handle's commit comes in.
TEST(TxnUndo, AnOvertakenTransactionLeavesTheOtherHandlesState) {
  const Bytes image = base_image();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto store = std::make_unique<FaultStore>(image);
    Handle other = open_over(store->share());
    Handle h = open_over(std::move(store));

    ASSERT_TRUE(h.db.begin_transaction());
    ASSERT_TRUE(c.writes(h.db));
    ASSERT_TRUE(other.db.insert(USERS, user(40, "other@x", 9)));
    ASSERT_TRUE(other.db.delete_row(USERS, pk(5)));

    Status committed = h.db.commit_txn_staging();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().transaction(), TransactionError::WriteConflict);
    EXPECT_FALSE(h.db.in_transaction());
    EXPECT_EQ(dump(h.db), dump(other.db));
  }
}

// Backfill and rebuild run in transactions of their own; a failure part way
// through leaves nothing of the rows they had already changed.
TEST(TxnUndo, BackfillAndRebuildFailingPartWayChangeNothing) {
  const Bytes image = base_image();
  {
    Handle h = open_over(std::make_unique<FaultStore>(image));
    std::vector<FieldDef> fields = user_fields();
    fields.push_back(field("team", testing::STR));
    std::vector<IndexDef> indexes = user_indexes();
    indexes.push_back(unique("by_team", "team"));
    ASSERT_TRUE(h.db.register_schema_version_with_indexes_force(USERS, fields, indexes));
    const Dump before = dump(h.db);
    // Every row gets the same team: the second one breaks the unique index.
    Status filled = h.db.backfill_top_level_field_with_value(USERS, "team", text("red"));
    ASSERT_FALSE(filled);
    EXPECT_TRUE(filled.error().is_schema(SchemaError::Kind::UniqueIndexViolation));
    EXPECT_FALSE(h.db.in_transaction());
    EXPECT_EQ(dump(h.db), before);
  }
  {
    Handle h = open_over(std::make_unique<FaultStore>(image));
    // A unique index over a field two rows share: the rebuild applies the
    // entries of some rows before it meets the second holder.
    for (int64_t id = 1; id <= 6; ++id) ASSERT_TRUE(h.db.insert(USERS, user(id, concat("e", id), 1)));
    ASSERT_TRUE(h.db.register_schema_version_with_indexes_force(
        USERS, user_fields(), {unique("by_email", "email"), unique("by_age", "age")}));
    const Dump before = dump(h.db);
    Status rebuilt = h.db.rebuild_indexes_for_collection(USERS);
    ASSERT_FALSE(rebuilt);
    EXPECT_TRUE(rebuilt.error().is_schema(SchemaError::Kind::UniqueIndexViolation));
    EXPECT_EQ(dump(h.db), before);
  }
}

// Random writes in transactions that commit or roll back, checked after each
// against a plain model of the rows and of both indexes.
TEST(TxnUndo, RandomTransactionsAgreeWithAModel) {
  struct ModelRow {
    std::string email;
    std::optional<int64_t> age;
  };
  std::map<int64_t, ModelRow> model;
  Handle h = open_over(std::make_unique<FaultStore>(base_image()));
  for (int64_t id = 1; id <= 6; ++id) ASSERT_TRUE(h.db.delete_row(USERS, pk(id)));

  auto check = [&] {
    ASSERT_EQ(h.db.latest().size(), model.size() + 3);  // and the three tags
    std::map<int64_t, std::vector<Bytes>> by_age;
    for (const auto& [id, r] : model) {
      std::optional<Row> got = testing::fetch(h.db, USERS, id);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, user(id, r.email, r.age));
      EXPECT_EQ(h.db.indexes().unique_lookup(USERS, "by_email", testing::key_of(r.email)), testing::key_of(id));
      if (r.age) by_age[*r.age].push_back(testing::key_of(id));
    }
    for (int64_t age = 0; age < 4; ++age) {
      auto want = by_age.find(age);
      auto got = h.db.indexes().non_unique_lookup(USERS, "by_age", testing::key_of(age));
      if (want == by_age.end()) {
        EXPECT_FALSE(got) << age;
      } else {
        std::sort(want->second.begin(), want->second.end(), testing::ByteLess{});
        EXPECT_EQ(got, want->second) << age;
      }
    }
  };

  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::map<int64_t, ModelRow> staged = model;
    ASSERT_TRUE(h.db.begin_transaction());
    const int writes = static_cast<int>(rng() % 8);
    for (int w = 0; w < writes; ++w) {
      const int64_t id = static_cast<int64_t>(rng() % 12);
      if (rng() % 3 == 0) {
        ASSERT_TRUE(h.db.delete_row(USERS, pk(id)));
        staged.erase(id);
        continue;
      }
      const std::string email = concat("e", rng() % 10);
      std::optional<int64_t> age;
      if (rng() % 4 != 0) age = static_cast<int64_t>(rng() % 4);
      const bool taken = std::any_of(staged.begin(), staged.end(),
                                     [&](const auto& kv) { return kv.first != id && kv.second.email == email; });
      Status inserted = h.db.insert(USERS, user(id, email, age));
      ASSERT_EQ(inserted.has_value(), !taken);
      if (inserted) staged[id] = ModelRow{email, age};
    }
    if (rng() % 3 == 0) {
      h.db.rollback();
    } else {
      ASSERT_TRUE(h.db.commit_txn_staging());
      model = staged;
    }
    check();
  }
  const Database again = testing::must(Database::from_snapshot_bytes(h.faults->bytes()));
  EXPECT_EQ(dump(again), dump(h.db));
}

}  // namespace
}  // namespace quelm
