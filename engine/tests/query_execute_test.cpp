// The executors against a real database: the materialising and the streaming
// form, the row sources and their limit, the in-memory sort, and queries
// that must give the same rows with an index as without one.
#include <algorithm>
#include <cmath>
#include <compare>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "query/operators.h"
#include "query/planner.h"
#include "support/engine_fixtures.h"
#include "support/model_fixtures.h"
#include "support/names.h"
#include "support/query_fixtures.h"

namespace quelm {
namespace {

using query::operators::LimitOp;
using query::operators::QueryRowIter;
using query::operators::RowKey;
using query::operators::RowSource;
using K = Predicate::Kind;
namespace model = testing::model;
using namespace testing::query_fixtures;

std::vector<Row> drain(QueryRowIter& it) {
  std::vector<Row> rows;
  while (true) {
    auto next = it.next();
    EXPECT_TRUE(next) << next.error().text();
    if (!next || !*next) return rows;
    rows.push_back(std::move(**next));
  }
}

int64_t id_of(const Row& row) { return row.at("id").get<RowValue::Kind::Int64>(); }
std::vector<int64_t> ids(const std::vector<Row>& rows) {
  std::vector<int64_t> out;
  for (const Row& r : rows) out.push_back(id_of(r));
  return out;
}

// Two collections with the same fields and the same rows, one indexed and
// one not:
//   id Int64 (primary key), a Int64 (non-unique by_a), b optional Int64,
//   e String (unique by_e), f optional Float64 (non-unique by_f),
//   g optional Float64 (unique by_g).
class QueryDb : public ::testing::Test {
 protected:
  void SetUp() override {
    indexed = make("indexed", {index_def("by_a", {"a"}, IndexKind::NonUnique),
                               index_def("by_e", {"e"}, IndexKind::Unique),
                               index_def("by_f", {"f"}, IndexKind::NonUnique),
                               index_def("by_g", {"g"}, IndexKind::Unique)});
    plain = make("plain", {});
  }

  uint32_t make(const std::string& name, std::vector<schema::IndexDef> indexes) {
    const Type opt_i64 = Type::optional(model::prim(Type::Kind::Int64));
    const Type opt_f64 = Type::optional(model::prim(Type::Kind::Float64));
    auto reg = db.register_collection_with_indexes(
        name,
        {model::field("id", model::prim(Type::Kind::Int64)), model::field("a", model::prim(Type::Kind::Int64)),
         model::field("b", opt_i64), model::field("e", model::prim(Type::Kind::String)), model::field("f", opt_f64),
         model::field("g", opt_f64)},
        std::move(indexes), "id");
    EXPECT_TRUE(reg) << reg.error().text();
    return reg ? reg->first : 0;
  }

  // Inserts the row into both collections.
  void put(int64_t id, int64_t a, std::optional<int64_t> b = std::nullopt, std::optional<double> f = std::nullopt,
           std::optional<double> g = std::nullopt) {
    Row row{{"id", model::i64(id)}, {"a", model::i64(a)}, {"e", model::str(concat("e", id))}};
    if (b) row.emplace("b", model::i64(*b));
    if (f) row.emplace("f", model::f64(*f));
    if (g) row.emplace("g", model::f64(*g));
    for (uint32_t c : {indexed, plain}) {
      auto done = db.insert(c, row);
      ASSERT_TRUE(done) << done.error().text();
    }
  }

  std::vector<Row> run(const Query& q) {
    auto rows = query::planner::execute_query(db.catalog(), db.indexes(), db.latest(), q);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<Row>{};
  }
  std::vector<Row> stream(const Query& q) {
    auto it = query::planner::execute_query_iter(db.catalog(), db.indexes(), db.latest(), q);
    EXPECT_TRUE(it) << it.error().text();
    return it ? drain(*it) : std::vector<Row>{};
  }
  // The rows visit_query_rows hands out, copied.
  std::vector<Row> visit(const Query& q) {
    std::vector<Row> rows;
    auto done = query::planner::visit_query_rows(db.catalog(), db.indexes(), db.latest(), q,
                                                 [&rows](const Bytes& pk, const Row& row) {
                                                   EXPECT_EQ(pk, row.at("id").as_scalar()->canonical_key_bytes());
                                                   rows.push_back(row);
                                                   return true;
                                                 });
    EXPECT_TRUE(done) << done.error().text();
    return rows;
  }
  std::string explain(const Query& q) { return query::planner::explain_query(db.catalog(), q).value(); }

  Database db = memory_db();
  uint32_t indexed = 0;
  uint32_t plain = 0;
};

std::vector<int64_t> sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(QueryDb, WithoutPredicateEveryRowOfTheCollectionOnly) {
  put(1, 1);
  put(2, 2);
  auto other = db.register_collection_with_indexes("other", {model::field("id", model::prim(Type::Kind::Int64))},
                                                   {}, "id");
  ASSERT_TRUE(other);
  ASSERT_TRUE(db.insert(other->first, Row{{"id", model::i64(3)}}));
  EXPECT_EQ(sorted(ids(run(query_of(indexed, std::nullopt)))), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(sorted(ids(stream(query_of(indexed, std::nullopt)))), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ids(run(query_of(other->first, std::nullopt))), (std::vector<int64_t>{3}));
}

TEST_F(QueryDb, RowsAreWholeCopies) {
  put(1, 7, 3);
  const std::vector<Row> rows = run(query_of(indexed, eq("a", I(7))));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], *testing::fetch(db, indexed, 1));
  EXPECT_EQ(rows[0].at("f"), model::none());
}

TEST_F(QueryDb, UniqueLookupMissingKeyOrFailingResidualGivesNothing) {
  put(1, 1, 5);
  EXPECT_TRUE(run(query_of(indexed, eq("e", ScalarValue::of_string("nope")))).empty());
  EXPECT_TRUE(stream(query_of(indexed, eq("e", ScalarValue::of_string("nope")))).empty());
  const Query failing = query_of(indexed, all({eq("e", ScalarValue::of_string("e1")), eq("b", I(6))}));
  EXPECT_TRUE(run(failing).empty());
  EXPECT_TRUE(stream(failing).empty());
  EXPECT_EQ(ids(run(query_of(indexed, all({eq("e", ScalarValue::of_string("e1")), eq("b", I(5))})))),
            (std::vector<int64_t>{1}));
}

TEST_F(QueryDb, ResidualComesBeforeTheLimitForBothIndexKinds) {
  // by_a: the first three keys of a = 1 fail b = 2, the next two pass.
  for (int64_t id = 1; id <= 5; ++id) put(id, 1, id <= 3 ? 0 : 2);
  const Query non_unique = query_of(indexed, all({eq("a", I(1)), eq("b", I(2))}), 2);
  ASSERT_EQ(explain(non_unique),
            "Plan:\n  IndexLookup index=\"by_a\" kind=NonUnique\n"
            "  ResidualFilter Eq { path: FieldPath([\"b\"]), value: Int64(2) }\n  Limit 2\n");
  EXPECT_EQ(ids(run(non_unique)), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(ids(stream(non_unique)), (std::vector<int64_t>{4, 5}));

  // by_g holds 0.0 (id 10, failing) and -0.0 (id 11, passing): a lookup on
  // the zero finds both, and the limit counts only the one that passes.
  put(10, 9, 0, std::nullopt, 0.0);
  put(11, 9, 2, std::nullopt, -0.0);
  const Query unique = query_of(indexed, all({eq("g", F(0.0)), eq("b", I(2))}), 1);
  ASSERT_EQ(explain(unique),
            "Plan:\n  IndexLookup index=\"by_g\" kind=Unique\n"
            "  ResidualFilter Eq { path: FieldPath([\"b\"]), value: Int64(2) }\n  Limit 1\n");
  EXPECT_EQ(ids(run(unique)), (std::vector<int64_t>{11}));
  EXPECT_EQ(ids(stream(unique)), (std::vector<int64_t>{11}));
}

TEST_F(QueryDb, LimitZero) {
  put(1, 1);
  for (const Query& q : {query_of(indexed, std::nullopt, 0), query_of(indexed, eq("a", I(1)), 0),
                         query_of(indexed, std::nullopt, 0, OrderBy{path({"a"}), OrderDirection::Asc})}) {
    EXPECT_TRUE(run(q).empty());
    EXPECT_TRUE(stream(q).empty());
  }
}

TEST_F(QueryDb, NonUniqueLookupGivesPrimaryKeyByteOrderAndSortsStably) {
  // Key bytes are little-endian: 256 is 00 01 ..., before 1 (01 00 ...).
  for (int64_t id : {2, 1, 256}) put(id, 7, 4);
  put(3, 7);  // no b
  const std::vector<int64_t> by_key{256, 1, 2, 3};
  EXPECT_EQ(ids(run(query_of(indexed, eq("a", I(7))))), by_key);
  EXPECT_EQ(ids(stream(query_of(indexed, eq("a", I(7))))), by_key);
  EXPECT_EQ(ids(run(query_of(indexed, eq("a", I(7)), std::nullopt, OrderBy{path({"b"}), OrderDirection::Asc}))),
            (std::vector<int64_t>{256, 1, 2, 3}));
  EXPECT_EQ(ids(run(query_of(indexed, eq("a", I(7)), std::nullopt, OrderBy{path({"b"}), OrderDirection::Desc}))),
            (std::vector<int64_t>{3, 256, 1, 2}));
}

TEST_F(QueryDb, StreamingVisitedAndMaterialisedGiveTheSameRows) {
  for (int64_t id = 1; id <= 40; ++id) {
    put(id, id % 4, id % 3 == 0 ? std::nullopt : std::optional<int64_t>(id % 5), id % 7 ? -0.0 : 0.0,
        id == 40 ? std::optional<double>(-0.0) : std::nullopt);
  }
  const std::vector<Query> queries = {
      query_of(indexed, std::nullopt),
      query_of(indexed, std::nullopt, 5),
      query_of(indexed, cmp(K::Gte, {"b"}, I(2))),
      query_of(indexed, cmp(K::Gte, {"b"}, I(2)), 3),
      query_of(indexed, eq("a", I(2))),
      query_of(indexed, all({eq("a", I(2)), cmp(K::Lt, {"b"}, I(3))}), 2),
      query_of(indexed, eq("e", ScalarValue::of_string("e17"))),
      query_of(indexed, eq("f", F(0.0))),
      query_of(indexed, eq("g", F(0.0))),
      query_of(indexed, std::nullopt, 7, OrderBy{path({"b"}), OrderDirection::Desc}),
      query_of(indexed, eq("a", I(1)), std::nullopt, OrderBy{path({"b"}), OrderDirection::Asc}),
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(explain(q));
    EXPECT_EQ(stream(q), run(q));
    if (!q.order_by) {
      EXPECT_EQ(visit(q), run(q));
    }
  }
}

TEST_F(QueryDb, AVisitStopsWhenTheVisitorSaysSo) {
  for (int64_t id = 1; id <= 10; ++id) put(id, 1);
  for (const Query& q : {query_of(indexed, std::nullopt), query_of(indexed, eq("a", I(1))),
                         query_of(indexed, eq("a", I(1)), 5)}) {
    SCOPED_TRACE(explain(q));
    std::vector<Row> rows;
    auto done = query::planner::visit_query_rows(db.catalog(), db.indexes(), db.latest(), q,
                                                 [&rows](const Bytes&, const Row& row) {
                                                   rows.push_back(row);
                                                   return rows.size() < 3;
                                                 });
    ASSERT_TRUE(done);
    const std::vector<Row> all = run(q);
    EXPECT_EQ(rows, std::vector<Row>(all.begin(), all.begin() + 3));
  }
}

TEST_F(QueryDb, AnIndexNeverChangesTheAnswer) {
  put(1, 5, 1, 0.0, 0.0);
  put(2, 5, 2, -0.0, -0.0);
  put(3, 6, 3, 0.0);
  put(4, 6, 4, -0.0);
  put(5, 0, 5, 1.0, 1.0);
  put(6, 0, 6, NaN, NaN);
  struct Case {
    const char* what;
    Predicate p;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"non-unique on 0.0 finds -0.0 too", eq("f", F(0.0)), {1, 2, 3, 4}},
      {"non-unique on -0.0 finds 0.0 too", eq("f", F(-0.0)), {1, 2, 3, 4}},
      {"unique on 0.0 finds both zeros", eq("g", F(0.0)), {1, 2}},
      {"unique on -0.0 finds both zeros", eq("g", F(-0.0)), {1, 2}},
      {"zero with a residual", all({eq("f", F(-0.0)), cmp(K::Gt, {"b"}, I(2))}), {3, 4}},
      {"NaN matches nothing", eq("f", F(NaN)), {}},
      {"unique NaN matches nothing", eq("g", F(NaN)), {}},
      {"Uint64 5 is not the Int64 5 stored", eq("a", ScalarValue::of_u64(5)), {}},
      {"Timestamp 0 is not the Int64 0 stored", eq("a", ScalarValue::of_timestamp(0)), {}},
      {"Bytes are not the String stored", eq("e", ScalarValue::of_bytes({'e', '1'})), {}},
      {"Int64 5", eq("a", I(5)), {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Query with_index = query_of(indexed, c.p);
    Query without = query_of(plain, c.p);
    ASSERT_NE(explain(with_index).find("IndexLookup"), std::string::npos);
    ASSERT_NE(explain(without).find("CollectionScan"), std::string::npos);
    EXPECT_EQ(sorted(ids(run(without))), c.expected);
    EXPECT_EQ(sorted(ids(run(with_index))), c.expected);
    EXPECT_EQ(sorted(ids(stream(with_index))), c.expected);
  }
  // The key stays the bit pattern of the value asked for, and the plan text
  // does not change.
  const auto plan = query::planner::plan_in_catalog(db.catalog(), query_of(indexed, eq("f", F(-0.0)))).value();
  EXPECT_EQ(std::get<query::planner::IndexLookup>(plan).key, ScalarValue::of_f64(-0.0).canonical_key_bytes());
  EXPECT_EQ(explain(query_of(indexed, eq("f", F(-0.0)))), "Plan:\n  IndexLookup index=\"by_f\" kind=NonUnique\n");
}

TEST_F(QueryDb, NonUniqueZerosMergeInPrimaryKeyByteOrder) {
  // Key bytes: 256 is 00 01 ..., 1 is 01 00 ..., 2 is 02 00 ...
  put(2, 0, std::nullopt, 0.0);
  put(256, 0, std::nullopt, -0.0);
  put(1, 0, std::nullopt, 0.0);
  EXPECT_EQ(ids(run(query_of(indexed, eq("f", F(0.0))))), (std::vector<int64_t>{256, 1, 2}));
  EXPECT_EQ(ids(stream(query_of(indexed, eq("f", F(-0.0))))), (std::vector<int64_t>{256, 1, 2}));
}

TEST_F(QueryDb, TransactionReadsSeeStagedRows) {
  put(1, 1);
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(indexed, Row{{"id", model::i64(2)}, {"a", model::i64(1)}, {"e", model::str("x")}}));
  EXPECT_EQ(ids(run(query_of(indexed, eq("a", I(1))))), (std::vector<int64_t>{1, 2}));
  db.rollback();
  EXPECT_EQ(ids(run(query_of(indexed, eq("a", I(1))))), (std::vector<int64_t>{1}));
}

TEST_F(QueryDb, UnknownCollectionIdFailsBothExecutors) {
  put(1, 1);
  for (const Query& q : {query_of(77, std::nullopt), query_of(77, eq("a", I(1)), 1),
                         query_of(77, std::nullopt, std::nullopt, OrderBy{path({"a"}), OrderDirection::Asc})}) {
    auto rows = query::planner::execute_query(db.catalog(), db.indexes(), db.latest(), q);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().text(), "schema error: unknown collection id 77");
    auto it = query::planner::execute_query_iter(db.catalog(), db.indexes(), db.latest(), q);
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().text(), "schema error: unknown collection id 77");
    if (q.order_by) continue;
    auto visited = query::planner::visit_query_rows(db.catalog(), db.indexes(), db.latest(), q,
                                                    [](const Bytes&, const Row&) {
                                                      ADD_FAILURE() << "a row visited";
                                                      return true;
                                                    });
    ASSERT_FALSE(visited);
    EXPECT_EQ(visited.error().text(), "schema error: unknown collection id 77");
  }
}

TEST_F(QueryDb, OrderedQueriesComeMaterialisedOthersStream) {
  put(1, 1);
  auto ordered = query::planner::execute_query_iter(
      db.catalog(), db.indexes(), db.latest(),
      query_of(indexed, std::nullopt, std::nullopt, OrderBy{path({"a"}), OrderDirection::Asc}));
  ASSERT_TRUE(ordered);
  EXPECT_FALSE(ordered->is_streaming());
  auto plain_iter = query::planner::execute_query_iter(db.catalog(), db.indexes(), db.latest(),
                                                       query_of(indexed, eq("a", I(1))));
  ASSERT_TRUE(plain_iter);
  EXPECT_TRUE(plain_iter->is_streaming());
}

// ---- sources and the row iterator ------------------------------------------------

// Gives the scripted steps, counting its calls.
class ScriptedSource final : public RowSource {
 public:
  explicit ScriptedSource(std::vector<Result<std::optional<RowKey>>> steps, int* calls)
      : steps_(std::move(steps)), calls_(calls) {}
  Result<std::optional<RowKey>> next_key() override {
    ++*calls_;
    if (next_ >= steps_.size()) return std::nullopt;
    return steps_[next_++];
  }

 private:
  std::vector<Result<std::optional<RowKey>>> steps_;
  size_t next_ = 0;
  int* calls_;
};

RowKey key(uint32_t collection, int64_t id) { return RowKey{collection, ScalarValue::of_i64(id).canonical_key_bytes()}; }
DbError source_error() { return DbError::query("broken source"); }

TEST(LimitOp, ZeroNeverCallsTheInnerSource) {
  int calls = 0;
  LimitOp op(std::make_unique<ScriptedSource>(std::vector<Result<std::optional<RowKey>>>{key(1, 1)}, &calls), 0);
  EXPECT_EQ(op.next_key(), std::nullopt);
  EXPECT_EQ(op.next_key(), std::nullopt);
  EXPECT_EQ(calls, 0);
}

TEST(LimitOp, CountsKeysNotErrors) {
  int calls = 0;
  LimitOp op(std::make_unique<ScriptedSource>(
                 std::vector<Result<std::optional<RowKey>>>{std::unexpected(source_error()), key(1, 1), key(1, 2)},
                 &calls),
             1);
  EXPECT_EQ(op.next_key(), std::unexpected(source_error()));
  EXPECT_EQ(op.next_key(), key(1, 1));
  EXPECT_EQ(op.next_key(), std::nullopt);
  EXPECT_EQ(calls, 2);
}

TEST_F(QueryDb, StreamingSkipsKeysWithoutRowsAndPassesErrorsOn) {
  put(1, 1);
  int calls = 0;
  auto source = std::make_unique<ScriptedSource>(
      std::vector<Result<std::optional<RowKey>>>{key(indexed, 9), std::unexpected(source_error()), key(indexed, 1)},
      &calls);
  QueryRowIter it = QueryRowIter::streaming(db.latest(), std::move(source));
  EXPECT_EQ(it.next(), std::unexpected(source_error()));
  auto row = it.next();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(id_of(**row), 1);
  EXPECT_EQ(it.next(), std::nullopt);
}

TEST(QueryRowIter, MaterializedHandsOutCopiesAndStaysAtTheEnd) {
  std::vector<Row> rows{Row{{"id", model::i64(1)}}, Row{{"id", model::i64(2)}}};
  QueryRowIter it = QueryRowIter::materialized(rows);
  EXPECT_EQ(drain(it), rows);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(it.next(), std::nullopt);
  EXPECT_EQ(std::get<QueryRowIter::Materialized>(it.state()).rows, rows);
}

// ---- the in-memory sort --------------------------------------------------------

Row with_value(int64_t id, std::optional<RowValue> v) {
  Row row{{"id", model::i64(id)}};
  if (v) row.emplace("v", *v);
  return row;
}

std::vector<int64_t> order_ids(std::vector<Row> rows, OrderDirection d, std::optional<uint64_t> limit = std::nullopt) {
  query::planner::apply_order_by_and_limit(rows, OrderBy{path({"v"}), d}, limit);
  return ids(rows);
}

TEST(ApplyOrderByAndLimit, AbsentValuesLastUnderAscFirstUnderDesc) {
  const std::vector<Row> rows{with_value(1, model::i64(3)), with_value(2, std::nullopt), with_value(3, model::i64(1)),
                              with_value(4, model::i64(2))};
  EXPECT_EQ(order_ids(rows, OrderDirection::Asc), (std::vector<int64_t>{3, 4, 1, 2}));
  EXPECT_EQ(order_ids(rows, OrderDirection::Desc), (std::vector<int64_t>{2, 1, 4, 3}));
  EXPECT_EQ(order_ids(rows, OrderDirection::Asc, 2), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(order_ids(rows, OrderDirection::Desc, 0), (std::vector<int64_t>{}));
}

TEST(ApplyOrderByAndLimit, ListsNullsObjectsAndMissingAreAbsentAndTiesKeepTheirOrder) {
  const std::vector<Row> rows{
      with_value(1, model::list({model::i64(0)})), with_value(2, model::i64(5)), with_value(3, model::none()),
      with_value(4, model::obj({{"x", model::i64(0)}})),  with_value(5, model::f64(0.0)),
      with_value(6, model::i64(5)), with_value(7, std::nullopt), with_value(8, model::f64(-0.0))};
  // Int64 before Float64 (kinds have no order of their own; this one is
  // fixed), equal values and absent ones in input order.
  EXPECT_EQ(order_ids(rows, OrderDirection::Asc), (std::vector<int64_t>{2, 6, 5, 8, 1, 3, 4, 7}));
  EXPECT_EQ(order_ids(rows, OrderDirection::Desc), (std::vector<int64_t>{1, 3, 4, 7, 5, 8, 2, 6}));
}

TEST(ApplyOrderByAndLimit, WithoutOrderOnlyCuts) {
  const std::vector<Row> rows{with_value(3, std::nullopt), with_value(1, std::nullopt), with_value(2, std::nullopt)};
  std::vector<Row> cut = rows;
  query::planner::apply_order_by_and_limit(cut, std::nullopt, 2);
  EXPECT_EQ(ids(cut), (std::vector<int64_t>{3, 1}));
  query::planner::apply_order_by_and_limit(cut, std::nullopt, 5);
  EXPECT_EQ(ids(cut), (std::vector<int64_t>{3, 1}));
}

// The row order must be a strict weak order over every mix of kinds, NaNs
// and absent values, or the sort is undefined.
TEST(OrderValues, IsAStrictWeakOrderOverMixedKindsAndNaNs) {
  const double neg_nan = -NaN;
  const double payload_nan = std::nan("7");
  record::scalar::Uuid u{};
  u[3] = 9;
  const std::vector<std::optional<ScalarValue>> values = {
      std::nullopt,
      ScalarValue::of_bool(false),
      ScalarValue::of_bool(true),
      I(-1),
      I(0),
      I(5),
      ScalarValue::of_u64(0),
      ScalarValue::of_u64(5),
      F(-INF),
      F(-1.5),
      F(-0.0),
      F(0.0),
      F(2.5),
      F(INF),
      F(NaN),
      F(neg_nan),
      F(payload_nan),
      ScalarValue::of_string(""),
      ScalarValue::of_string("a"),
      ScalarValue::of_string("ab"),
      ScalarValue::of_bytes({}),
      ScalarValue::of_bytes({1}),
      ScalarValue::of_uuid(u),
      ScalarValue::of_timestamp(5),
  };
  for (OrderDirection d : {OrderDirection::Asc, OrderDirection::Desc}) {
    auto less = [d](const auto& x, const auto& y) { return query::planner::order_values(x, y, d) < 0; };
    auto equiv = [&less](const auto& x, const auto& y) { return !less(x, y) && !less(y, x); };
    for (const auto& x : values) {
      EXPECT_FALSE(less(x, x));
      for (const auto& y : values) {
        if (less(x, y)) {
          EXPECT_FALSE(less(y, x));
        }
        // Where the scalars have an order the sort keeps it.
        if (x && y) {
          const std::partial_ordering c = query::planner::scalar_partial_cmp(*x, *y);
          if (c != std::partial_ordering::unordered) {
            EXPECT_EQ(query::planner::order_values(x, y, OrderDirection::Asc) < 0, c < 0);
            EXPECT_EQ(query::planner::order_values(x, y, OrderDirection::Asc) == 0, c == 0);
          }
        }
        for (const auto& z : values) {
          if (less(x, y) && less(y, z)) {
            EXPECT_TRUE(less(x, z));
          }
          if (equiv(x, y) && equiv(y, z)) {
            EXPECT_TRUE(equiv(x, z));
          }
        }
      }
    }
    EXPECT_TRUE(equiv(std::optional(F(-0.0)), std::optional(F(0.0))));

    // Sorting a shuffled mix gives a sorted list.
    std::vector<Row> rows;
    for (size_t i = 0; i < values.size(); ++i) {
      rows.push_back(with_value(static_cast<int64_t>(i),
                                values[i] ? std::optional(RowValue::from_scalar(*values[i])) : std::nullopt));
    }
    std::shuffle(rows.begin(), rows.end(), std::mt19937(42));
    query::planner::apply_order_by_and_limit(rows, OrderBy{path({"v"}), d}, std::nullopt);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      return less(db::scalar_at_path(a, std::vector<std::string>{"v"}),
                  db::scalar_at_path(b, std::vector<std::string>{"v"}));
    }));
  }
}

}  // namespace
}  // namespace quelm
