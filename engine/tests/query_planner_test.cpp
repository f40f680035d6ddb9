// The planner: index choice and residuals, filter evaluation, the ordering of
// scalars, and the plan text byte for byte.
#include <cmath>
#include <compare>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/state.h"
#include "db/database.h"
#include "query/planner.h"
#include "support/engine_fixtures.h"
#include "support/model_fixtures.h"
#include "support/names.h"
#include "support/query_fixtures.h"

namespace quelm {
namespace {

using query::planner::CollectionScan;
using query::planner::IndexLookup;
using query::planner::Plan;
using K = Predicate::Kind;
namespace model = testing::model;
using namespace testing::query_fixtures;

IndexDef uniq(std::string name, std::string field) { return index_def(std::move(name), {std::move(field)}, IndexKind::Unique); }
IndexDef multi(std::string name, std::string field) {
  return index_def(std::move(name), {std::move(field)}, IndexKind::NonUnique);
}

std::string text_of(const std::optional<Predicate>& p) {
  return p ? query::planner::predicate_debug_text(*p) : "";
}

// ---- index choice and residuals ----------------------------------------------

struct PlanCase {
  const char* what;
  std::vector<IndexDef> indexes;
  std::optional<Predicate> predicate;
  const char* index;     // "" for a CollectionScan
  std::string rest;      // the residual, or the scan's filter; "" for none
};

TEST(PlanQuery, ChoosesAnIndexAndKeepsTheResidual) {
  const std::vector<IndexDef> on_a{multi("ia", "a")};
  const std::string eq_a1 = "Eq { path: FieldPath([\"a\"]), value: Int64(1) }";
  const std::string eq_b2 = "Eq { path: FieldPath([\"b\"]), value: Int64(2) }";
  const std::vector<PlanCase> cases = {
      {"no predicate", on_a, std::nullopt, "", ""},
      {"Eq on an indexed path", on_a, eq("a", I(1)), "ia", ""},
      {"Eq on a path without index", on_a, eq("b", I(2)), "", eq_b2},
      {"both copies of the chosen Eq dropped, one child left unwrapped", on_a,
       all({eq("a", I(1)), eq("a", I(1)), eq("b", I(2))}), "ia", eq_b2},
      {"And of the chosen Eq alone", on_a, all({eq("a", I(1))}), "ia", ""},
      {"two children left stay an And", on_a, all({eq("b", I(2)), eq("a", I(1)), lt("c", I(3))}), "ia",
       "And([" + eq_b2 + ", Lt { path: FieldPath([\"c\"]), value: Int64(3) }])"},
      {"unique over an earlier non-unique", {multi("ia", "a"), uniq("ub", "b")}, all({eq("a", I(1)), eq("b", I(2))}),
       "ub", eq_a1},
      {"unique first stays", {multi("ia", "a"), uniq("ub", "b")}, all({eq("b", I(2)), eq("a", I(1))}), "ub", eq_a1},
      {"two non-unique hits: the first child's", {multi("ia", "a"), multi("ib", "b")},
       all({eq("b", I(2)), eq("a", I(1))}), "ib", eq_a1},
      {"two indexes on one path: the one stored first", {multi("first", "a"), uniq("second", "a")}, eq("a", I(1)),
       "first", ""},
      {"unique found in a nested And", {multi("ia", "a"), uniq("ub", "b")},
       all({eq("a", I(1)), all({eq("b", I(2))})}), "ub", "And([" + eq_a1 + ", And([" + eq_b2 + "])])"},
      {"Or never indexed", on_a, any({eq("a", I(1))}), "", "Or([" + eq_a1 + "])"},
      {"Or inside And", on_a, all({any({eq("a", I(1)), eq("a", I(2))}), lt("b", I(5))}), "",
       "And([Or([" + eq_a1 + ", Eq { path: FieldPath([\"a\"]), value: Int64(2) }]), "
       "Lt { path: FieldPath([\"b\"]), value: Int64(5) }])"},
      {"Eq chosen inside a nested And keeps the whole predicate", on_a,
       all({all({eq("a", I(1)), eq("b", I(2))}), lt("c", I(3))}), "ia",
       "And([And([" + eq_a1 + ", " + eq_b2 + "]), Lt { path: FieldPath([\"c\"]), value: Int64(3) }])"},
      {"Eq on NaN keeps itself as residual", on_a, eq("a", F(NaN)), "ia",
       "Eq { path: FieldPath([\"a\"]), value: Float64(NaN) }"},
      {"And of Eq on NaN", on_a, all({eq("a", F(NaN))}), "ia",
       "Eq { path: FieldPath([\"a\"]), value: Float64(NaN) }"},
      {"range comparisons never indexed", on_a, lt("a", I(1)), "",
       "Lt { path: FieldPath([\"a\"]), value: Int64(1) }"},
      {"a longer path is another path", on_a, cmp(K::Eq, {"a", "x"}, I(1)), "",
       "Eq { path: FieldPath([\"a\", \"x\"]), value: Int64(1) }"},
      {"empty And", on_a, all({}), "", "And([])"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    Query q;
    q.collection_id = 7;
    q.predicate = c.predicate;
    q.limit = 3;
    const Plan plan = query::planner::plan_query(7, c.indexes, q);
    if (std::string(c.index).empty()) {
      ASSERT_TRUE(std::holds_alternative<CollectionScan>(plan));
      const auto& scan = std::get<CollectionScan>(plan);
      EXPECT_EQ(scan.collection_id, 7u);
      EXPECT_EQ(text_of(scan.predicate), c.rest);
      EXPECT_EQ(scan.limit, q.limit);
    } else {
      ASSERT_TRUE(std::holds_alternative<IndexLookup>(plan));
      const auto& lookup = std::get<IndexLookup>(plan);
      EXPECT_EQ(lookup.collection_id, 7u);
      EXPECT_EQ(lookup.index_name, c.index);
      EXPECT_EQ(text_of(lookup.residual), c.rest);
      EXPECT_EQ(lookup.limit, q.limit);
      const IndexDef* def = nullptr;
      for (const IndexDef& d : c.indexes) {
        if (d.name == lookup.index_name) def = &d;
      }
      ASSERT_NE(def, nullptr);
      EXPECT_EQ(lookup.kind, def->kind);
      EXPECT_EQ(lookup.key, lookup.key_eq.value.canonical_key_bytes());
    }
  }
}

TEST(PlanQuery, KeyIsTheChosenValuesKeyBytesAndOrderIsCopied) {
  Query q;
  q.collection_id = 3;
  q.predicate = all({lt("b", I(0)), eq("a", F(-0.0))});
  q.order_by = OrderBy{path({"b"}), OrderDirection::Desc};
  const Plan plan = query::planner::plan_query(3, std::vector<IndexDef>{uniq("ua", "a")}, q);
  const auto& lookup = std::get<IndexLookup>(plan);
  EXPECT_EQ(lookup.key, (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_EQ(lookup.kind, IndexKind::Unique);
  EXPECT_EQ(lookup.order_by, q.order_by);
  EXPECT_EQ(lookup.limit, std::nullopt);
  EXPECT_EQ(query::planner::predicate_debug_text(lookup.key_eq), "Eq { path: FieldPath([\"a\"]), value: Float64(-0.0) }");
}

TEST(ChooseIndex, GivesTheValueTheIndexAndTheEquality) {
  const std::vector<IndexDef> defs{multi("ia", "a"), uniq("ub", "b")};
  auto choice = query::planner::choose_index(defs, all({eq("a", I(1)), any({eq("b", I(9))}), eq("b", S("x"))}));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->value, S("x"));
  EXPECT_EQ(choice->index, defs[1]);
  EXPECT_EQ(choice->eq, eq("b", S("x")));
  EXPECT_FALSE(query::planner::choose_index(defs, any({eq("a", I(1)), eq("b", I(2))})));
  EXPECT_FALSE(query::planner::choose_index({}, eq("a", I(1))));
}

// ---- evaluation ----------------------------------------------------------------

Row sample_row() {
  return Row{
      {"a", model::i64(5)},
      {"u", model::u64(5)},
      {"t", model::scalar_of(T(5))},
      {"s", model::str("ab")},
      {"raw", model::bytes({0xff})},
      {"f", model::f64(-0.0)},
      {"nan", model::f64(NaN)},
      {"n", model::none()},
      {"l", model::list({model::i64(1)})},
      {"o", model::obj({{"x", model::i64(1)}})},
  };
}

TEST(EvalPredicate, ComparesByKindPathAndOrder) {
  const Row row = sample_row();
  struct Case {
    const char* what;
    Predicate p;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"same kind and value", eq("a", I(5)), true},
      {"Int64 5 is not Uint64 5", eq("a", U(5)), false},
      {"Int64 5 is not Timestamp 5", eq("a", T(5)), false},
      {"Uint64 5", eq("u", U(5)), true},
      {"Timestamp 5", eq("t", T(5)), true},
      {"Lt between String and Int64", lt("s", I(1)), false},
      {"Gte between String and Int64", cmp(K::Gte, {"s"}, I(1)), false},
      {"\"ab\" before \"abc\"", lt("s", S("abc")), true},
      {"\"ab\" before \"b\"", lt("s", S("b")), true},
      {"\"ab\" after \"a\"", cmp(K::Gt, {"s"}, S("a")), true},
      {"bytes compare unsigned", cmp(K::Gt, {"raw"}, B({0x01, 0x02})), true},
      {"-0.0 equals 0.0", eq("f", F(0.0)), true},
      {"-0.0 Lte 0.0", cmp(K::Lte, {"f"}, F(0.0)), true},
      {"-0.0 Gte 0.0", cmp(K::Gte, {"f"}, F(0.0)), true},
      {"-0.0 not Lt 0.0", lt("f", F(0.0)), false},
      {"NaN never equal", eq("nan", F(NaN)), false},
      {"NaN has no order", cmp(K::Lte, {"nan"}, F(INF)), false},
      {"NaN has no order either way", cmp(K::Gte, {"nan"}, F(-INF)), false},
      {"null field", eq("n", I(0)), false},
      {"list field", eq("l", I(1)), false},
      {"path ending inside a list", cmp(K::Eq, {"l", "0"}, I(1)), false},
      {"missing field", eq("missing", I(5)), false},
      {"object field", eq("o", I(1)), false},
      {"nested path", cmp(K::Eq, {"o", "x"}, I(1)), true},
      {"path through a non-object", cmp(K::Eq, {"a", "x"}, I(5)), false},
      {"empty Or", any({}), false},
      {"empty And", all({}), true},
      {"And of true and false", all({eq("a", I(5)), eq("a", I(6))}), false},
      {"Or of false and true", any({eq("a", I(6)), eq("a", I(5))}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query::planner::eval_predicate(row, c.p), c.expected) << c.what;
  }
}

TEST(ScalarPartialCmp, OrdersWithinAKindOnly) {
  using O = std::partial_ordering;
  record::scalar::Uuid low{};
  record::scalar::Uuid high{};
  high[15] = 1;
  struct Case {
    ScalarValue a, b;
    O expected;
  };
  const std::vector<Case> cases = {
      {ScalarValue::of_bool(false), ScalarValue::of_bool(true), O::less},
      {I(-1), I(1), O::less},
      {U(UINT64_MAX), U(1), O::greater},
      {T(-5), T(-5), O::equivalent},
      {F(-0.0), F(0.0), O::equivalent},
      {F(NaN), F(NaN), O::unordered},
      {F(1.0), F(NaN), O::unordered},
      {F(-INF), F(-1e308), O::less},
      {S("ab"), S("abc"), O::less},
      {S("abc"), S("b"), O::less},
      {S("\xc3\xa9"), S("z"), O::greater},
      {B({}), B({0}), O::less},
      {B({0xff}), B({0x01, 0x00}), O::greater},
      {ScalarValue::of_uuid(low), ScalarValue::of_uuid(high), O::less},
      {I(5), U(5), O::unordered},
      {I(5), T(5), O::unordered},
      {S("a"), B({'a'}), O::unordered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(query::planner::scalar_debug_text(c.a) + " vs " + query::planner::scalar_debug_text(c.b));
    EXPECT_EQ(query::planner::scalar_partial_cmp(c.a, c.b), c.expected);
  }
}

// ---- the plan text -------------------------------------------------------------

TEST(PlanText, Float64InBothNotations) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1234.5, "1234.5"},
      {-2.0, "-2.0"},
      {1e-4, "0.0001"},
      {1.5e-4, "0.00015"},
      {9.99e-5, "9.99e-5"},
      {1e-5, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {2.5e20, "2.5e20"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {NaN, "NaN"},
      {INF, "inf"},
      {-INF, "-inf"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(query::planner::float64_debug_text(v), expected) << expected;
}

TEST(PlanText, ScalarForms) {
  record::scalar::Uuid u{};
  for (uint8_t i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(i * 17);
  const std::vector<std::pair<ScalarValue, const char*>> cases = {
      {ScalarValue::of_bool(true), "Bool(true)"},
      {ScalarValue::of_bool(false), "Bool(false)"},
      {I(-5), "Int64(-5)"},
      {I(INT64_MIN), "Int64(-9223372036854775808)"},
      {U(UINT64_MAX), "Uint64(18446744073709551615)"},
      {T(42), "Timestamp(42)"},
      {F(2.5e20), "Float64(2.5e20)"},
      {S("x"), "String(\"x\")"},
      {S("a\"b\\c\n\t\x07"), "String(\"a\\\"b\\\\c\\n\\t\\u{7}\")"},
      {B({}), "Bytes([])"},
      {B({1, 2, 255}), "Bytes([1, 2, 255])"},
      {ScalarValue::of_uuid(u),
       "Uuid([0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255])"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(query::planner::scalar_debug_text(v), expected);
}

class Explain : public ::testing::Test {
 protected:
  // users: email (unique by_email), age (non-unique by_age), score, and an
  // index whose name needs escapes over a field whose name does too.
  void SetUp() override {
    auto reg = db.register_collection_with_indexes(
        "users",
        {model::field("id", model::prim(Type::Kind::Int64)), model::field("email", model::prim(Type::Kind::String)),
         model::field("age", model::prim(Type::Kind::Int64)), model::field("score", model::prim(Type::Kind::Float64)),
         model::field("we\\ird\x07", model::prim(Type::Kind::Int64))},
        {uniq("by_email", "email"), multi("by_age", "age"), multi("by \"odd\"\n\tname", "we\\ird\x07")}, "id");
    ASSERT_TRUE(reg) << reg.error().text();
    users = reg->first;
  }

  std::string explain(std::optional<Predicate> predicate, std::optional<uint64_t> limit = std::nullopt,
                      std::optional<OrderBy> order = std::nullopt) {
    auto text = query::planner::explain_query(db.catalog(), query_of(users, std::move(predicate), limit, std::move(order)));
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : "";
  }

  db::Database db = memory_db();
  uint32_t users = 0;
};

TEST_F(Explain, IndexLookupWithResidualAndLimit) {
  EXPECT_EQ(explain(all({eq("email", S("x")), cmp(K::Gt, {"age"}, I(30))}), 10),
            "Plan:\n"
            "  IndexLookup index=\"by_email\" kind=Unique\n"
            "  ResidualFilter Gt { path: FieldPath([\"age\"]), value: Int64(30) }\n"
            "  Limit 10\n");
}

TEST_F(Explain, EveryLineInItsPlace) {
  EXPECT_EQ(explain(std::nullopt), "Plan:\n  CollectionScan\n");
  EXPECT_EQ(explain(eq("age", I(1))), "Plan:\n  IndexLookup index=\"by_age\" kind=NonUnique\n");
  EXPECT_EQ(explain(std::nullopt, 0, OrderBy{path({"address", "city"}), OrderDirection::Desc}),
            "Plan:\n"
            "  CollectionScan\n"
            "  Limit 0\n"
            "  OrderBy FieldPath([\"address\", \"city\"]) Desc\n");
  EXPECT_EQ(explain(any({eq("score", F(1e16)), cmp(K::Lte, {"score"}, F(0.5))}), UINT64_MAX,
                    OrderBy{path({"score"}), OrderDirection::Asc}),
            "Plan:\n"
            "  CollectionScan\n"
            "  Filter Or([Eq { path: FieldPath([\"score\"]), value: Float64(1e16) }, "
            "Lte { path: FieldPath([\"score\"]), value: Float64(0.5) }])\n"
            "  Limit 18446744073709551615\n"
            "  OrderBy FieldPath([\"score\"]) Asc\n");
}

TEST_F(Explain, EscapesQuotedNamesAndPaths) {
  const std::string weird = "we\\ird\x07";
  EXPECT_EQ(explain(all({eq(weird, I(1)), cmp(K::Lt, {"o\"k", "\xcc\x81"}, S(std::string("\r\0", 2))),
                         cmp(K::Gte, {weird}, I(2))})),
            "Plan:\n"
            "  IndexLookup index=\"by \\\"odd\\\"\\n\\tname\" kind=NonUnique\n"
            "  ResidualFilter And([Lt { path: FieldPath([\"o\\\"k\", \"\\u{301}\"]), value: String(\"\\r\\0\") }, "
            "Gte { path: FieldPath([\"we\\\\ird\\u{7}\"]), value: Int64(2) }])\n");
}

TEST_F(Explain, UnknownCollectionId) {
  Query q;
  q.collection_id = 99;
  auto text = query::planner::explain_query(db.catalog(), q);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "schema error: unknown collection id 99");
}

}  // namespace
}  // namespace quelm
