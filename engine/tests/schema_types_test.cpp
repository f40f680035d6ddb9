#include "schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/model_fixtures.h"

namespace quelm::schema {
namespace {

using K = Type::Kind;

using namespace testing::model;

TEST(FieldPath, RefusesEmptyListOrEmptySegment) {
  const std::vector<std::vector<std::string>> bad = {{}, {""}, {"a", ""}, {"", "b"}};
  for (const auto& segs : bad) {
    auto p = FieldPath::create(segs);
    ASSERT_FALSE(p.has_value()) << segs.size();
    EXPECT_TRUE(p.error().is_schema(SchemaError::Kind::InvalidFieldPath));
    EXPECT_EQ(p.error().text(), "schema error: invalid field path");
  }
}

TEST(FieldPath, KeepsSegmentsUnchanged) {
  // Dots and white space are ordinary characters in a segment.
  const std::vector<std::vector<std::string>> good = {{"a.b"}, {" "}, {"address", "city"}, {"x", "0", "y z"}};
  for (const auto& segs : good) {
    auto p = FieldPath::create(segs);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->segments(), segs);
    EXPECT_EQ(p->is_top_level(), segs.size() == 1);
  }
}

TEST(FieldPath, EqualityIsBySegmentsInOrder) {
  auto ab = *FieldPath::create({"a", "b"});
  EXPECT_EQ(ab, *FieldPath::create({"a", "b"}));
  EXPECT_NE(ab, *FieldPath::create({"b", "a"}));
  EXPECT_NE(ab, *FieldPath::create({"a.b"}));
  EXPECT_NE(ab, *FieldPath::create({"a"}));
}

TEST(FieldPath, DebugTextQuotesSegments) {
  EXPECT_EQ(FieldPath::create({"address", "city"})->debug_text(), "FieldPath([\"address\", \"city\"])");
  EXPECT_EQ(FieldPath::create({"we\"ird", "tab\t"})->debug_text(),
            "FieldPath([\"we\\\"ird\", \"tab\\t\"])");
  EXPECT_EQ(FieldPath::create({"it's"})->list_text(), "[\"it's\"]");
}

TEST(TypeEquality, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Type a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same primitive", prim(K::Int64), prim(K::Int64), true},
      {"different primitive", prim(K::Int64), prim(K::Uint64), false},
      {"optional inner differs", Type::optional(prim(K::Int64)), Type::optional(prim(K::String)), false},
      {"optional vs list", Type::optional(prim(K::Int64)), Type::list(prim(K::Int64)), false},
      {"nested optional", Type::optional(Type::optional(prim(K::Bool))),
       Type::optional(Type::optional(prim(K::Bool))), true},
      {"optional depth differs", Type::optional(Type::optional(prim(K::Bool))), Type::optional(prim(K::Bool)),
       false},
      {"list of list", Type::list(Type::list(prim(K::Uuid))), Type::list(Type::list(prim(K::Uuid))), true},
      {"enum same order", Type::enumeration({"a", "b"}), Type::enumeration({"a", "b"}), true},
      {"enum reordered", Type::enumeration({"a", "b"}), Type::enumeration({"b", "a"}), false},
      {"enum vs string", Type::enumeration({}), prim(K::String), false},
      {"object same", Type::object({field("x", prim(K::Int64), {Constraint::min_i64(1)})}),
       Type::object({field("x", prim(K::Int64), {Constraint::min_i64(1)})}), true},
      {"object field order", Type::object({field("x", prim(K::Int64)), field("y", prim(K::Int64))}),
       Type::object({field("y", prim(K::Int64)), field("x", prim(K::Int64))}), false},
      {"object nested type", Type::object({field("x", prim(K::Int64))}),
       Type::object({field("x", prim(K::Uint64))}), false},
      {"object constraint payload", Type::object({field("x", prim(K::Int64), {Constraint::min_i64(1)})}),
       Type::object({field("x", prim(K::Int64), {Constraint::min_i64(2)})}), false},
      {"object NaN bound", Type::object({field("x", prim(K::Float64), {Constraint::min_f64(nan)})}),
       Type::object({field("x", prim(K::Float64), {Constraint::min_f64(nan)})}), false},
      {"object signed zero bound", Type::object({field("x", prim(K::Float64), {Constraint::max_f64(0.0)})}),
       Type::object({field("x", prim(K::Float64), {Constraint::max_f64(-0.0)})}), true},
      {"empty objects", Type::object({}), Type::object({}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
  }
}

TEST(TypeEquality, CopiesCompareEqualAndStayIndependent) {
  Type original = Type::list(Type::object({field("x", Type::optional(prim(K::String)))}));
  Type copy = original;
  EXPECT_EQ(copy, original);
  // Replacing the copy's element type must not show through the original.
  copy.inner = std::make_shared<const Type>(prim(K::Int64));
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.inner_type().kind, K::Object);
}

TEST(ConstraintEquality, SameVariantAndPayload) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Constraint a, b;
    bool equal;
  };
  const Case cases[] = {
      {"min i64", Constraint::min_i64(-3), Constraint::min_i64(-3), true},
      {"min vs max with one value", Constraint::min_i64(1), Constraint::max_i64(1), false},
      {"u64 payload", Constraint::max_u64(7), Constraint::max_u64(8), false},
      {"length kinds", Constraint::min_length(2), Constraint::min_u64(2), false},
      {"regex pattern bytes", Constraint::regex("^a$"), Constraint::regex("^a$"), true},
      {"regex differs", Constraint::regex("^a$"), Constraint::regex("^A$"), false},
      {"email", Constraint::email(), Constraint::email(), true},
      {"email vs url", Constraint::email(), Constraint::url(), false},
      {"NaN bound", Constraint::max_f64(nan), Constraint::max_f64(nan), false},
      {"signed zero bound", Constraint::min_f64(0.0), Constraint::min_f64(-0.0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.what;
}

TEST(IndexKind, DebugText) {
  EXPECT_STREQ(index_kind_debug(IndexKind::Unique), "Unique");
  EXPECT_STREQ(index_kind_debug(IndexKind::NonUnique), "NonUnique");
}

}  // namespace
}  // namespace quelm::schema
