// Rows: insert (and replace), get and delete against the state in effect,
// the frames they write, and the row routines shared with other modules.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/open.h"
#include "file_format.h"
#include "index.h"
#include "record/payload_v2.h"
#include "storage.h"
#include "support/engine_fixtures.h"
#include "support/fault_store.h"
#include "support/log_builder.h"
#include "support/names.h"

namespace quelm {
namespace {

using record::payload_v2::RecordOp;
using testing::obj;
using testing::Seg;
using testing::segments_since;
using testing::types;
using ::testing::ElementsAre;

// users: id (pk), email (unique by_email), age (optional, non-unique by_age).
std::vector<FieldDef> user_fields() {
  return {field("id", I64), field("email", STR), field("age", Type::optional(I64))};
}
std::vector<IndexDef> user_indexes() {
  return {index_def("by_email", {"email"}, IndexKind::Unique), index_def("by_age", {"age"}, IndexKind::NonUnique)};
}

Row user(int64_t id, std::string email, std::optional<int64_t> age = std::nullopt) {
  Row r{{"id", i64(id)}, {"email", text(std::move(email))}};
  if (age) r.emplace("age", i64(*age));
  return r;
}

uint32_t register_users(Database& db) {
  auto reg = db.register_collection_with_indexes("users", user_fields(), user_indexes(), "id");
  EXPECT_TRUE(reg) << reg.error().text();
  return reg->first;
}

uint8_t record_op(const Bytes& payload) { return record::payload_v2::peek_record_head(payload).value().op.value(); }

struct EntryView {
  std::string name;
  IndexOp op;
  Bytes key;
  bool operator==(const EntryView&) const = default;
};
std::vector<EntryView> entries_of(const Bytes& payload) {
  std::vector<EntryView> out;
  const std::vector<IndexEntry> entries = index::decode_index_payload(payload).value();
  for (const IndexEntry& e : entries) out.push_back({e.index_name, e.op, e.key});
  return out;
}

// ---- insert, replace, get, delete -------------------------------------------

TEST(Insert, NewKeyWritesOneFrameWithOpInsertAndGetReturnsTheFullRow) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  const uint64_t before = store_len(db);
  const uint64_t txn_before = db.next_txn_id();

  ASSERT_TRUE(db.insert(users, user(1, "a@x.io")));

  std::vector<Seg> segs = segments_since(db, before);
  EXPECT_THAT(types(segs), ElementsAre(SegmentType::TxnBegin, SegmentType::Index, SegmentType::Record,
                                       SegmentType::TxnCommit, SegmentType::Manifest));
  EXPECT_EQ(record_op(segs[2].payload), static_cast<uint8_t>(RecordOp::Insert));
  // The left-out optional age gives no by_age entry.
  EXPECT_THAT(entries_of(segs[1].payload), ElementsAre(EntryView{"by_email", IndexOp::Insert, key_of("a@x.io")}));
  EXPECT_EQ(db.next_txn_id(), txn_before + 1);

  Row expected = user(1, "a@x.io");
  expected.emplace("age", RowValue::none());
  EXPECT_EQ(fetch(db, users, 1), expected);
  EXPECT_EQ(db.indexes().unique_lookup(users, "by_email", key_of("a@x.io")), key_of(1));
}

TEST(Insert, SameKeyBecomesAReplaceWhoseIndexSegmentDeletesThenInserts) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x.io", 30)));
  const uint64_t before = store_len(db);

  ASSERT_TRUE(db.insert(users, user(1, "b@x.io", 31)));

  std::vector<Seg> segs = segments_since(db, before);
  ASSERT_THAT(types(segs), ElementsAre(SegmentType::TxnBegin, SegmentType::Index, SegmentType::Record,
                                       SegmentType::TxnCommit, SegmentType::Manifest));
  EXPECT_EQ(record_op(segs[2].payload), static_cast<uint8_t>(RecordOp::Replace));
  EXPECT_THAT(entries_of(segs[1].payload),
              ElementsAre(EntryView{"by_email", IndexOp::Delete, key_of("a@x.io")},
                          EntryView{"by_age", IndexOp::Delete, key_of(30)},
                          EntryView{"by_email", IndexOp::Insert, key_of("b@x.io")},
                          EntryView{"by_age", IndexOp::Insert, key_of(31)}));
  EXPECT_EQ(fetch(db, users, 1), user(1, "b@x.io", 31));
}

TEST(Insert, ReplaceKeepsIndexLookupsRight) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x.io", 30)));
  ASSERT_TRUE(db.insert(users, user(2, "c@x.io", 30)));

  auto check = [&](const char* email, std::optional<int64_t> age) {
    const index::IndexState& idx = db.indexes();
    EXPECT_EQ(idx.unique_lookup(users, "by_email", key_of(email)), key_of(1));
    EXPECT_EQ(idx.unique_lookup(users, "by_email", key_of("c@x.io")), key_of(2));
    if (age) {
      std::vector<Bytes> at_age = {key_of(1)};
      if (*age == 30) at_age = {key_of(1), key_of(2)};
      EXPECT_EQ(idx.non_unique_lookup(users, "by_age", key_of(*age)), at_age);
    }
  };

  // Identical values: every lookup stays as it was.
  ASSERT_TRUE(db.insert(users, user(1, "a@x.io", 30)));
  check("a@x.io", 30);

  // New values: the old keys no longer lead to row 1.
  ASSERT_TRUE(db.insert(users, user(1, "b@x.io", 31)));
  check("b@x.io", 31);
  EXPECT_EQ(db.indexes().unique_lookup(users, "by_email", key_of("a@x.io")), std::nullopt);
  EXPECT_EQ(db.indexes().non_unique_lookup(users, "by_age", key_of(30)), std::vector<Bytes>{key_of(2)});

  // The freed unique value can now be taken by another row.
  ASSERT_TRUE(db.insert(users, user(3, "a@x.io")));

  // Optional value dropped: its entry goes with it.
  ASSERT_TRUE(db.insert(users, user(1, "b@x.io")));
  EXPECT_EQ(db.indexes().non_unique_lookup(users, "by_age", key_of(31)), std::nullopt);

  // Replay rebuilds the same index state.
  Database again = reopen(db);
  EXPECT_EQ(again.indexes().unique_lookup(users, "by_email", key_of("a@x.io")), key_of(3));
  EXPECT_EQ(again.indexes().unique_lookup(users, "by_email", key_of("b@x.io")), key_of(1));
  EXPECT_EQ(again.indexes().non_unique_lookup(users, "by_age", key_of(30)), std::vector<Bytes>{key_of(2)});
  EXPECT_EQ(again.indexes().non_unique_lookup(users, "by_age", key_of(31)), std::nullopt);
}

TEST(Insert, UniqueViolationWritesNothingAndTakesNoTransactionId) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x.io", 30)));
  const uint64_t len = store_len(db);
  const uint64_t txn = db.next_txn_id();

  Status r = db.insert(users, user(2, "a@x.io", 40));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_schema(SchemaError::Kind::UniqueIndexViolation));
  EXPECT_EQ(r.error().inner_text(), "unique index violation");
  EXPECT_EQ(store_len(db), len);
  EXPECT_EQ(db.next_txn_id(), txn);
  EXPECT_EQ(fetch(db, users, 2), std::nullopt);
  EXPECT_EQ(db.indexes().non_unique_lookup(users, "by_age", key_of(40)), std::nullopt);

  // A replace that would take another row's value is refused the same way.
  ASSERT_TRUE(db.insert(users, user(2, "b@x.io")));
  EXPECT_FALSE(db.insert(users, user(2, "a@x.io")));
  EXPECT_EQ(fetch(db, users, 2), [] {
    Row r = user(2, "b@x.io");
    r.emplace("age", RowValue::none());
    return r;
  }());

  // Inside a transaction: nothing queued, the transaction stays open.
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(users, user(3, "c@x.io")));
  const size_t pending = db.txn_staging()->pending.size();
  EXPECT_FALSE(db.insert(users, user(4, "c@x.io")));
  ASSERT_TRUE(db.in_transaction());
  EXPECT_EQ(db.txn_staging()->pending.size(), pending);
  EXPECT_EQ(fetch(db, users, 4), std::nullopt);
  ASSERT_TRUE(db.commit_txn_staging());
  EXPECT_TRUE(fetch(db, users, 3));
}

// A list of empty objects reads back only while the record payload has a
// byte for each of them; an insert the decoder would refuse on reopen is
// refused at once, writing nothing.
TEST(Insert, ListOfEmptyObjectsIsRefusedWhenItWouldNotReadBack) {
  Database db = memory_db();
  auto reg = db.register_collection_with_indexes(
      "marks", {field("id", I64), field("xs", Type::list(Type::object({})))}, {}, "id");
  ASSERT_TRUE(reg) << reg.error().text();
  const uint32_t marks = reg->first;
  auto row = [](int64_t id, size_t n) {
    return Row{{"id", i64(id)}, {"xs", RowValue::list(std::vector<RowValue>(n, obj({})))}};
  };

  // 28 payload bytes: version, ids, op, key, value count, list count.
  ASSERT_TRUE(db.insert(marks, row(1, 28)));
  const testing::Untouched untouched{db};
  Status refused = db.insert(marks, row(2, 29));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "format error: value too long to encode: length 29 exceeds the limit of 28");
  untouched.check();

  Database again = reopen(db);
  EXPECT_EQ(fetch(again, marks, 1), row(1, 28));
  EXPECT_EQ(fetch(again, marks, 2), std::nullopt);
}

// A text that is not UTF-8 (possible from C++, not from Python) would make
// the record unreadable on reopen: such an insert is refused at once, in the
// key and in a value, and writes nothing.
TEST(Insert, TextThatIsNotUtf8IsRefusedBeforeItIsWritten) {
  Database db = memory_db();
  auto reg = db.register_collection_with_indexes(
      "notes", {field("k", STR), field("v", STR)}, {}, "k");
  ASSERT_TRUE(reg) << reg.error().text();
  const uint32_t notes = reg->first;
  ASSERT_TRUE(db.insert(notes, Row{{"k", text("a")}, {"v", text("fine \xC3\xA9")}}));
  const testing::Untouched untouched{db};
  for (const Row& bad : {Row{{"k", text("\xC3")}, {"v", text("x")}}, Row{{"k", text("b")}, {"v", text("\xFF")}}}) {
    Status refused = db.insert(notes, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "format error: invalid UTF-8 in record string");
  }
  untouched.check();
  EXPECT_EQ(reopen(db).latest().size(), 1u);
}

TEST(Delete, RemovesTheRowAndItsIndexEntries) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x.io", 30)));
  const uint64_t before = store_len(db);

  ASSERT_TRUE(db.delete_row(users, ScalarValue::of_i64(1)));

  std::vector<Seg> segs = segments_since(db, before);
  ASSERT_THAT(types(segs), ElementsAre(SegmentType::TxnBegin, SegmentType::Index, SegmentType::Record,
                                       SegmentType::TxnCommit, SegmentType::Manifest));
  EXPECT_EQ(record_op(segs[2].payload), static_cast<uint8_t>(RecordOp::Delete));
  EXPECT_THAT(entries_of(segs[1].payload), ElementsAre(EntryView{"by_email", IndexOp::Delete, key_of("a@x.io")},
                                                       EntryView{"by_age", IndexOp::Delete, key_of(30)}));
  EXPECT_EQ(fetch(db, users, 1), std::nullopt);
  EXPECT_EQ(db.indexes().unique_lookup(users, "by_email", key_of("a@x.io")), std::nullopt);
  EXPECT_EQ(db.indexes().non_unique_lookup(users, "by_age", key_of(30)), std::nullopt);

  Database again = reopen(db);
  EXPECT_EQ(fetch(again, users, 1), std::nullopt);
  EXPECT_EQ(again.indexes().unique_lookup(users, "by_email", key_of("a@x.io")), std::nullopt);
}

TEST(Delete, AbsentKeySucceedsWithoutWritingOrTakingAnId) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  const uint64_t len = store_len(db);
  const uint64_t txn = db.next_txn_id();
  ASSERT_TRUE(db.delete_row(users, ScalarValue::of_i64(7)));
  EXPECT_EQ(store_len(db), len);
  EXPECT_EQ(db.next_txn_id(), txn);
}

// Index paths that reach None, a list, an object or nothing give no entry on
// insert, and so no delete entry on delete.
TEST(Insert, IndexPathsThatReachNoScalarGiveNoEntries) {
  Database db = memory_db();
  std::vector<FieldDef> fields = {
      field("id", I64), field("opt", Type::optional(I64)), field("lst", Type::list(I64)),
      field("obj", Type::object({field("inner", I64)}))};
  std::vector<IndexDef> indexes = {
      index_def("on_opt", {"opt"}, IndexKind::NonUnique), index_def("on_lst", {"lst"}, IndexKind::NonUnique),
      index_def("on_obj", {"obj"}, IndexKind::Unique), index_def("on_missing", {"nope"}, IndexKind::NonUnique),
      index_def("through_list", {"lst", "0"}, IndexKind::NonUnique)};
  uint32_t c = db.register_collection_with_indexes("things", fields, indexes, "id").value().first;
  const Row row{{"id", i64(1)},
                {"opt", RowValue::none()},
                {"lst", RowValue::list({i64(5)})},
                {"obj", obj({{"inner", i64(6)}})}};

  uint64_t before = store_len(db);
  ASSERT_TRUE(db.insert(c, row));
  EXPECT_THAT(types(segments_since(db, before)),
              ElementsAre(SegmentType::TxnBegin, SegmentType::Record, SegmentType::TxnCommit, SegmentType::Manifest));

  before = store_len(db);
  ASSERT_TRUE(db.delete_row(c, ScalarValue::of_i64(1)));
  EXPECT_THAT(types(segments_since(db, before)),
              ElementsAre(SegmentType::TxnBegin, SegmentType::Record, SegmentType::TxnCommit, SegmentType::Manifest));
}

TEST(Insert, IndexOverANestedPathFollowsObjects) {
  Database db = memory_db();
  std::vector<FieldDef> fields = {field("id", I64), field("addr", Type::object({field("city", STR)}))};
  uint32_t c = db.register_collection_with_indexes("people", fields,
                                                   {index_def("by_city", {"addr", "city"}, IndexKind::NonUnique)},
                                                   "id")
                   .value()
                   .first;
  ASSERT_TRUE(db.insert(c, Row{{"id", i64(1)}, {"addr", obj({{"city", text("Oslo")}})}}));
  EXPECT_EQ(db.indexes().non_unique_lookup(c, "by_city", key_of("Oslo")), std::vector<Bytes>{key_of(1)});
}

// ---- transactions -------------------------------------------------------------

TEST(RowsInTransaction, GetSeesTheTransactionsOwnInsertUntilRollback) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  const uint64_t len = store_len(db);
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(users, user(1, "a@x.io")));
  EXPECT_TRUE(fetch(db, users, 1));
  EXPECT_EQ(db.indexes().unique_lookup(users, "by_email", key_of("a@x.io")), key_of(1));
  db.rollback();
  EXPECT_EQ(fetch(db, users, 1), std::nullopt);
  EXPECT_EQ(db.indexes().unique_lookup(users, "by_email", key_of("a@x.io")), std::nullopt);
  EXPECT_EQ(store_len(db), len);
}

TEST(RowsInTransaction, DeleteThenInsertQueuesFourSegmentsCommittedInOneFrame) {
  Database db = memory_db();
  std::vector<FieldDef> fields = {field("id", I64), field("name", STR)};
  uint32_t c = db.register_collection_with_indexes("t", fields, {index_def("by_name", {"name"}, IndexKind::Unique)},
                                                   "id")
                   .value()
                   .first;
  ASSERT_TRUE(db.insert(c, Row{{"id", i64(1)}, {"name", text("n")}}));
  const uint64_t before = store_len(db);

  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.delete_row(c, ScalarValue::of_i64(1)));
  ASSERT_TRUE(db.insert(c, Row{{"id", i64(1)}, {"name", text("n")}}));
  EXPECT_THAT(testing::pending_types(db),
              ElementsAre(SegmentType::Index, SegmentType::Record, SegmentType::Index, SegmentType::Record));
  EXPECT_EQ(store_len(db), before);
  ASSERT_TRUE(db.commit_txn_staging());

  std::vector<Seg> segs = segments_since(db, before);
  ASSERT_THAT(types(segs), ElementsAre(SegmentType::TxnBegin, SegmentType::Index, SegmentType::Record,
                                       SegmentType::Index, SegmentType::Record, SegmentType::TxnCommit,
                                       SegmentType::Manifest));
  EXPECT_EQ(record_op(segs[2].payload), static_cast<uint8_t>(RecordOp::Delete));
  // After the delete the key holds no row, so the second write is an insert.
  EXPECT_EQ(record_op(segs[4].payload), static_cast<uint8_t>(RecordOp::Insert));
  EXPECT_THAT(entries_of(segs[1].payload), ElementsAre(EntryView{"by_name", IndexOp::Delete, key_of("n")}));
  EXPECT_THAT(entries_of(segs[3].payload), ElementsAre(EntryView{"by_name", IndexOp::Insert, key_of("n")}));

  Database again = reopen(db);
  EXPECT_EQ(fetch(again, c, 1), (Row{{"id", i64(1)}, {"name", text("n")}}));
  EXPECT_EQ(again.indexes().unique_lookup(c, "by_name", key_of("n")), key_of(1));
}

// A write whose frame fails leaves the live state alone but uses its id.
TEST(RowsCommitFailure, LiveStateUnchangedAndIdUsed) {
  auto store = std::make_unique<testing::FaultStore>();
  auto handle = store->share();
  Database db = db::open::open_with_store("f.qdb", std::move(store), false).value();
  uint32_t users = register_users(db);
  ASSERT_TRUE(db.insert(users, user(1, "a@x.io")));
  const uint64_t txn = db.next_txn_id();

  handle->reset_counters();
  handle->arm(testing::FaultPlan::fail_write(2));
  Status r = db.insert(users, user(2, "b@x.io", 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(db.next_txn_id(), txn + 1);
  EXPECT_EQ(fetch(db, users, 2), std::nullopt);
  EXPECT_EQ(db.indexes().unique_lookup(users, "by_email", key_of("b@x.io")), std::nullopt);
  EXPECT_EQ(db.indexes().non_unique_lookup(users, "by_age", key_of(5)), std::nullopt);

  handle->disarm();
  ASSERT_TRUE(db.delete_row(users, ScalarValue::of_i64(1)));
  handle->arm(testing::FaultPlan::fail_sync(handle->counters().syncs + 1));
  EXPECT_FALSE(db.insert(users, user(1, "a@x.io")));
  EXPECT_EQ(fetch(db, users, 1), std::nullopt);
}

// ---- header step --------------------------------------------------------------

TEST(RowsHeader, InsertAndDeleteRaiseAMinor3FileTo5BeforeAnyCheck) {
  struct Case {
    const char* name;
    std::function<Status(Database&, uint32_t)> op;
  };
  const std::vector<Case> cases = {
      {"delete of an absent key", [](Database& d, uint32_t c) { return d.delete_row(c, ScalarValue::of_i64(9)); }},
      {"refused insert", [](Database& d, uint32_t c) { return d.insert(c, Row{}); }},
      {"delete with a bad key kind",
       [](Database& d, uint32_t c) { return d.delete_row(c, ScalarValue::of_string("x")); }},
      {"insert into an unknown collection", [](Database& d, uint32_t) { return d.insert(99, Row{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogBuilder log(3);
    log.catalog(testing::create_collection(1, "users", user_fields(), user_indexes(), "id"));
    log.publish();
    Database db = db::open::open_with_store(":memory:", log.store(), false).value();
    ASSERT_EQ(db.format_minor(), 3);
    (void)c.op(db, 1);
    EXPECT_EQ(db.format_minor(), 5);
    Bytes head(32);
    ASSERT_TRUE(db.store().read_exact_at(0, head));
    EXPECT_EQ(file_format::decode_header(head).value().format_minor, 5);
  }
}

// ---- faults ---------------------------------------------------------------------

TEST(RowFaults, InsertFaultsInTheirOrderWithTheirTexts) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  uint32_t nested = db.register_collection_with_indexes(
                          "nested", {field("id", I64), FieldDef{path({"a", "b"}), I64, {}}}, {}, "id")
                        .value()
                        .first;
  uint32_t opt_pk =
      db.register_collection_with_indexes("opt_pk", {field("id", Type::optional(I64))}, {}, "id").value().first;
  uint32_t twice =
      db.register_collection_with_indexes("twice", {field("id", I64), field("a", I64), field("a", I64)}, {}, "id")
          .value()
          .first;
  Database keyless = testing::keyless_collection_db();

  struct Case {
    const char* name;
    Database* db;
    uint32_t collection;
    Row row;
    std::string text;
  };
  std::vector<Case> cases = {
      {"unknown collection", &db, 42, user(1, "a"), "schema error: unknown collection id 42"},
      {"nested field definition", &db, nested, Row{{"id", i64(1)}}, "not implemented"},
      {"no primary field", &keyless, 1, Row{{"id", i64(1)}},
       "schema error: collection 1 has no primary key (upgrade catalog or re-register)"},
      {"primary key of a non-primitive type", &db, opt_pk, Row{{"id", i64(1)}},
       "validation error: primary key field must use a primitive type (not optional/list/object/enum)"},
      {"row without the primary key", &db, users, Row{{"email", text("a")}},
       "schema error: insert row missing primary key field \"id\""},
      {"primary key of the wrong kind", &db, users, Row{{"id", text("1")}, {"email", text("a")}},
       "validation error at id: expected int64"},
      {"unknown field", &db, users, Row{{"id", i64(1)}, {"email", text("a")}, {"zzz", i64(1)}},
       "validation error at zzz: unknown field"},
      {"missing required field", &db, users, Row{{"id", i64(1)}}, "validation error at email: missing field"},
      {"a name defined twice", &db, twice, Row{{"id", i64(1)}, {"a", i64(2)}},
       "schema error: insert row missing field \"a\""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t len = store_len(*c.db);
    const uint64_t txn = c.db->next_txn_id();
    Status r = c.db->insert(c.collection, std::move(c.row));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(store_len(*c.db), len);
    EXPECT_EQ(c.db->next_txn_id(), txn);
  }
}

TEST(RowFaults, GetAndDeleteRefuseAKeyOfAnotherKindAndUnknownCollections) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  uint32_t opt_pk =
      db.register_collection_with_indexes("opt_pk", {field("id", Type::optional(I64))}, {}, "id").value().first;
  Database keyless = testing::keyless_collection_db();

  struct Case {
    const char* name;
    Database* db;
    uint32_t collection;
    ScalarValue pk;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown collection", &db, 42, ScalarValue::of_i64(1), "schema error: unknown collection id 42"},
      {"no primary field", &keyless, 1, ScalarValue::of_i64(1),
       "schema error: collection 1 has no primary key (upgrade catalog or re-register)"},
      {"key of another kind", &db, users, ScalarValue::of_u64(1),
       "format error: record payload type does not match schema"},
      {"non-primitive key type", &db, opt_pk, ScalarValue::of_i64(1),
       "format error: record payload type does not match schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = c.db->get(c.collection, c.pk);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), c.text);
    Status d = c.db->delete_row(c.collection, c.pk);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.text);
  }
}

// ---- row routines ---------------------------------------------------------------

TEST(ScalarAtPath, FollowsObjectsOnly) {
  const Row row{{"a", obj({{"b", i64(1)}, {"n", RowValue::none()}, {"l", RowValue::list({i64(3)})}})},
                {"s", text("x")}};
  struct Case {
    std::vector<std::string> path;
    std::optional<ScalarValue> want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"s"}, ScalarValue::of_string("x")},
      {{"a", "b"}, ScalarValue::of_i64(1)},
      {{"a"}, std::nullopt},            // an object
      {{"a", "n"}, std::nullopt},       // None
      {{"a", "l"}, std::nullopt},       // a list
      {{"a", "l", "0"}, std::nullopt},  // lists are never entered
      {{"s", "x"}, std::nullopt},       // through a scalar
      {{"zz"}, std::nullopt},
      {{"a", "zz"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    EXPECT_EQ(db::scalar_at_path(row, c.path), c.want);
  }
}

TEST(RowSubset, ProjectsAndMergesNestedPaths) {
  const Row row{{"a", obj({{"b", i64(1)}, {"c", i64(2)}})}, {"d", i64(3)}, {"n", RowValue::none()}};
  auto defs = [](std::vector<std::vector<std::string>> paths) {
    std::vector<FieldDef> out;
    for (auto& p : paths) out.push_back(FieldDef{path(std::move(p)), I64, {}});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<FieldDef> defs;
    Row want;
  };
  const std::vector<Case> cases = {
      {"nested and top-level", defs({{"a", "b"}, {"d"}}), Row{{"a", obj({{"b", i64(1)}})}, {"d", i64(3)}}},
      {"unresolved path leaves nothing", defs({{"a", "x"}}), Row{}},
      {"siblings merge", defs({{"a", "b"}, {"a", "c"}}), Row{{"a", obj({{"b", i64(1)}, {"c", i64(2)}})}}},
      {"whole object then a part", defs({{"a"}, {"a", "b"}}), Row{{"a", obj({{"b", i64(1)}, {"c", i64(2)}})}}},
      {"part then whole object replaces", defs({{"a", "b"}, {"a"}}),
       Row{{"a", obj({{"b", i64(1)}, {"c", i64(2)}})}}},
      {"None is copied", defs({{"n"}}), Row{{"n", RowValue::none()}}},
      {"through a scalar", defs({{"d", "x"}}), Row{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::row_subset_by_field_defs(row, c.defs), c.want);
  }
}

TEST(RowValueTrees, MergeAndWrap) {
  RowValue target = obj({{"a", obj({{"x", i64(1)}})}, {"b", i64(2)}});
  db::merge_row_value_trees(target, obj({{"a", obj({{"y", i64(3)}})}, {"b", obj({{"z", i64(4)}})}, {"c", i64(5)}}));
  EXPECT_EQ(target, obj({{"a", obj({{"x", i64(1)}, {"y", i64(3)}})}, {"b", obj({{"z", i64(4)}})}, {"c", i64(5)}}));

  RowValue scalar = i64(1);
  db::merge_row_value_trees(scalar, obj({{"k", i64(2)}}));
  EXPECT_EQ(scalar, obj({{"k", i64(2)}}));

  const std::vector<std::string> one = {"x"};
  const std::vector<std::string> three = {"x", "y", "z"};
  EXPECT_EQ(db::row_value_nested_object_path(one, i64(7)), obj({{"x", i64(7)}}));
  EXPECT_EQ(db::row_value_nested_object_path(three, i64(7)), obj({{"x", obj({{"y", obj({{"z", i64(7)}})}})}}));
}

TEST(PlanInsertRow, BuildsThePayloadRowAndEntriesWithoutChangingAnything) {
  Database db = memory_db();
  uint32_t users = register_users(db);
  db::InsertPlan plan = db::plan_insert_row(db.catalog(), db.latest(), users, user(5, "e@x.io", 40)).value();
  EXPECT_EQ(plan.pk, ScalarValue::of_i64(5));
  EXPECT_EQ(plan.pk_key, key_of(5));
  EXPECT_EQ(plan.row, user(5, "e@x.io", 40));
  ASSERT_EQ(plan.entries.size(), 2u);
  EXPECT_EQ(plan.entries[0], (IndexEntry{users, "by_email", IndexKind::Unique, IndexOp::Insert, key_of("e@x.io"),
                                         key_of(5)}));
  EXPECT_EQ(plan.entries[1],
            (IndexEntry{users, "by_age", IndexKind::NonUnique, IndexOp::Insert, key_of(40), key_of(5)}));
  auto decoded = record::payload_v2::decode_record_payload(plan.payload, "id", I64, user_fields()).value();
  EXPECT_EQ(decoded.op, static_cast<uint8_t>(RecordOp::Insert));
  EXPECT_EQ(decoded.schema_version, 1u);
  EXPECT_EQ(decoded.fields, (Row{{"email", text("e@x.io")}, {"age", i64(40)}}));
  EXPECT_EQ(fetch(db, users, 5), std::nullopt);
}

}  // namespace
}  // namespace quelm
