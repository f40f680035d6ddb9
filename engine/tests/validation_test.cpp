#include "validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>

#include <re2/re2.h>

#include "float_text.h"
#include "support/model_fixtures.h"
#include "support/names.h"

namespace quelm::validation {
namespace {

using record::row_value::List;
using record::row_value::Object;
using K = Type::Kind;

// ---------------------------------------------------------------------------
// Value and schema builders.

using namespace testing::model;

// The expected outcome of one check: nothing, or the path and message.
struct Fault {
  Path path;
  std::string message;
};
using Outcome = std::optional<Fault>;

void expect_outcome(const Status& got, const Outcome& want) {
  if (!want) {
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return;
  }
  ASSERT_FALSE(got.has_value()) << "expected: " << want->message;
  ASSERT_EQ(got.error().kind(), DbError::Kind::Validation) << got.error().text();
  EXPECT_EQ(got.error().validation().path, want->path);
  EXPECT_EQ(got.error().validation().message, want->message);
}

// ---------------------------------------------------------------------------
// Positional float text.

TEST(PositionalFloatText, WritesShortestDigitsWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e16, "10000000000000000"},
      {1e21, "1000000000000000000000"},
      {2.5e20, "250000000000000000000"},
      {1e-7, "0.0000001"},
      {-2.5e-5, "-0.000025"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(positional_float_text(c.value), c.text) << "value " << c.value;
  }
}

TEST(PositionalFloatText, ExtremesAreWrittenInFull) {
  std::string tiny = positional_float_text(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");

  std::string huge = positional_float_text(std::numeric_limits<double>::max());
  EXPECT_EQ(huge, "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(positional_float_text(-std::numeric_limits<double>::max()), "-" + huge);
}

TEST(PositionalFloatText, ReadsBackToTheSameBitsForArbitraryValues) {
  std::mt19937_64 rng(12345);
  for (int n = 0; n < 20000; ++n) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string text = positional_float_text(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = std::strtod(text.c_str(), nullptr);
    uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    ASSERT_EQ(back_bits, bits) << text;
  }
}

// ---------------------------------------------------------------------------
// apply_constraints: one constraint (or a short list) against one value.

struct ConstraintCase {
  std::string name;
  std::vector<Constraint> constraints;
  RowValue value;
  std::optional<std::string> fault;  // message, at the path {"f"}
};

TEST(ApplyConstraints, ChecksKindBoundAndMessage) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string e_acute = "\xC3\xA9";  // one character, two UTF-8 bytes
  const std::vector<ConstraintCase> cases = {
      // signed
      {"max i64 at bound", {Constraint::max_i64(10)}, i64(10), std::nullopt},
      {"max i64 above", {Constraint::max_i64(10)}, i64(11), "value 11 is above maximum 10"},
      {"min i64 negative", {Constraint::min_i64(-5)}, i64(-6), "value -6 is below minimum -5"},
      {"min i64 lowest bound", {Constraint::min_i64(INT64_MIN)}, i64(INT64_MIN), std::nullopt},
      {"min i64 on uint64", {Constraint::min_i64(0)}, u64(5), "MinI64 constraint requires int64"},
      {"max i64 on none", {Constraint::max_i64(0)}, none(), "MaxI64 constraint requires int64"},
      // unsigned, compared without sign
      {"min u64 below", {Constraint::min_u64(5)}, u64(4), "value 4 is below minimum 5"},
      {"max u64 high bit",
       {Constraint::max_u64(UINT64_MAX - 1)},
       u64(UINT64_MAX),
       "value 18446744073709551615 is above maximum 18446744073709551614"},
      {"min u64 high bit passes", {Constraint::min_u64(1)}, u64(UINT64_MAX), std::nullopt},
      {"min u64 on int64", {Constraint::min_u64(0)}, i64(1), "MinU64 constraint requires uint64"},
      {"max u64 on float", {Constraint::max_u64(0)}, f64(1), "MaxU64 constraint requires uint64"},
      // floating point
      {"min f64 nan value", {Constraint::min_f64(0)}, f64(nan), std::nullopt},
      {"max f64 nan value", {Constraint::max_f64(0)}, f64(nan), std::nullopt},
      {"min f64 nan bound", {Constraint::min_f64(nan)}, f64(-1), std::nullopt},
      {"min f64 below", {Constraint::min_f64(0.5)}, f64(-1.5), "value -1.5 is below minimum 0.5"},
      {"min f64 negative zero equals zero", {Constraint::min_f64(0)}, f64(-0.0), std::nullopt},
      {"max f64 large value positional",
       {Constraint::max_f64(1)},
       f64(1e21),
       "value 1000000000000000000000 is above maximum 1"},
      {"max f64 infinity", {Constraint::max_f64(0)}, f64(inf), "value inf is above maximum 0"},
      {"min f64 negative bound",
       {Constraint::min_f64(-0.25)},
       f64(-inf),
       "value -inf is below minimum -0.25"},
      {"min f64 on int64", {Constraint::min_f64(0)}, i64(1), "MinF64 constraint requires float64"},
      {"max f64 on uint64", {Constraint::max_f64(0)}, u64(1), "MaxF64 constraint requires float64"},
      // lengths: UTF-8 bytes, bytes, elements
      {"min length counts utf8 bytes", {Constraint::min_length(2)}, str(e_acute), std::nullopt},
      {"max length counts utf8 bytes",
       {Constraint::max_length(1)},
       str(e_acute),
       "string length 2 is above maximum 1"},
      {"min length bytes", {Constraint::min_length(3)}, bytes({1, 2}), "bytes length 2 is below minimum 3"},
      {"max length list",
       {Constraint::max_length(1)},
       list({i64(1), i64(2)}),
       "list length 2 is above maximum 1"},
      {"min length list", {Constraint::min_length(1)}, list({}), "list length 0 is below minimum 1"},
      {"min length on int", {Constraint::min_length(1)}, i64(1), "MinLength applies to string, bytes, or list"},
      {"max length on object", {Constraint::max_length(1)}, obj({}), "MaxLength applies to string, bytes, or list"},
      {"non empty string", {Constraint::non_empty()}, str(""), "string must be non-empty"},
      {"non empty bytes", {Constraint::non_empty()}, bytes({}), "bytes must be non-empty"},
      {"non empty list", {Constraint::non_empty()}, list({}), "list must be non-empty"},
      {"non empty passes", {Constraint::non_empty()}, bytes({0}), std::nullopt},
      {"non empty on bool", {Constraint::non_empty()}, b(false), "NonEmpty applies to string, bytes, or list"},
      // regular expressions: unanchored search, anchors kept, UTF-8 characters
      {"regex unanchored", {Constraint::regex("b")}, str("abc"), std::nullopt},
      {"regex anchor kept", {Constraint::regex("^b")}, str("abc"), "string does not match regex"},
      {"regex dot is one character", {Constraint::regex("^.$")}, str(e_acute), std::nullopt},
      {"regex on bytes", {Constraint::regex("a")}, bytes({'a'}), "Regex constraint requires string"},
      // email and url shapes
      {"email dot then at", {Constraint::email()}, str(".@"), std::nullopt},
      {"email without at", {Constraint::email()}, str("a.b"), "string is not a valid email shape"},
      {"email without dot", {Constraint::email()}, str("a@b"), "string is not a valid email shape"},
      {"email on int", {Constraint::email()}, i64(1), "Email constraint requires string"},
      {"url https prefix alone", {Constraint::url()}, str("https://"), std::nullopt},
      {"url http", {Constraint::url()}, str("http://x"), std::nullopt},
      {"url upper case", {Constraint::url()}, str("HTTPS://x"), "string must be an http(s) URL"},
      {"url other scheme", {Constraint::url()}, str("ftp://x"), "string must be an http(s) URL"},
      {"url short prefix", {Constraint::url()}, str("http:/"), "string must be an http(s) URL"},
      {"url on bytes", {Constraint::url()}, bytes({'h'}), "Url constraint requires string"},
      // list order decides which failure is reported
      {"first failure wins",
       {Constraint::min_length(5), Constraint::regex("(")},
       str("ab"),
       "string length 2 is below minimum 5"},
      {"later constraint checked",
       {Constraint::regex("a"), Constraint::max_length(1)},
       str("aa"),
       "string length 2 is above maximum 1"},
  };
  const Path path{"f"};
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome want;
    if (c.fault) want = Fault{path, *c.fault};
    expect_outcome(apply_constraints(path, c.constraints, c.value), want);
  }
}

TEST(ApplyConstraints, InvalidPatternReportsTheEnginesOwnText) {
  re2::RE2::Options quiet;
  quiet.set_log_errors(false);
  re2::RE2 probe("a(b", quiet);
  ASSERT_FALSE(probe.ok());
  ASSERT_FALSE(probe.error().empty());

  const std::vector<Constraint> cs = {Constraint::regex("a(b")};
  // Reported on every check, whatever the value.
  for (const RowValue& v : {str("ab"), str("")}) {
    expect_outcome(apply_constraints(Path{"x", "0"}, cs, v),
                   Fault{Path{"x", "0"}, "invalid regex in schema: " + probe.error()});
  }
}

TEST(ApplyConstraints, InvalidPatternWritesNothingToStderr) {
  ::testing::internal::CaptureStderr();
  Status s = apply_constraints(Path{"f"}, std::vector{Constraint::regex("[")}, str("x"));
  std::string err_out = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(err_out, "");
}

// ---------------------------------------------------------------------------
// validate_value: shapes of nested types.

struct ValueCase {
  std::string name;
  Type type;
  std::vector<Constraint> constraints;
  RowValue value;
  Outcome fault;  // paths below the starting path {"f"}
};

TEST(ValidateValue, ChecksShapeThenConstraints) {
  const Type enum_ab = Type::enumeration({"a", "b"});
  const Type person = Type::object({
      field("name", prim(K::String), {Constraint::non_empty()}),
      field("age", prim(K::Int64)),
      field("nick", Type::optional(prim(K::String)), {Constraint::min_length(3)}),
  });
  const std::vector<ValueCase> cases = {
      // primitives, one per message
      {"bool", prim(K::Bool), {}, i64(1), Fault{{"f"}, "expected bool"}},
      {"int64", prim(K::Int64), {}, u64(1), Fault{{"f"}, "expected int64"}},
      {"uint64", prim(K::Uint64), {}, i64(1), Fault{{"f"}, "expected uint64"}},
      {"float64", prim(K::Float64), {}, i64(1), Fault{{"f"}, "expected float64"}},
      {"string", prim(K::String), {}, bytes({}), Fault{{"f"}, "expected string"}},
      {"bytes", prim(K::Bytes), {}, str(""), Fault{{"f"}, "expected bytes"}},
      {"uuid", prim(K::Uuid), {}, bytes(Bytes(16)), Fault{{"f"}, "expected uuid"}},
      {"timestamp", prim(K::Timestamp), {}, i64(0), Fault{{"f"}, "expected timestamp"}},
      {"none under primitive", prim(K::Int64), {}, none(), Fault{{"f"}, "expected int64"}},
      {"primitive then constraint", prim(K::Int64), {Constraint::max_i64(0)}, i64(1),
       Fault{{"f"}, "value 1 is above maximum 0"}},
      // optional
      {"optional none skips constraints", Type::optional(prim(K::String)), {Constraint::non_empty()},
       none(), std::nullopt},
      {"optional inner type", Type::optional(prim(K::String)), {}, i64(1), Fault{{"f"}, "expected string"}},
      {"optional constraints on value", Type::optional(prim(K::String)), {Constraint::non_empty()},
       str(""), Fault{{"f"}, "string must be non-empty"}},
      // list
      {"list expected", Type::list(prim(K::String)), {}, str("a"), Fault{{"f"}, "expected list"}},
      {"list element by position", Type::list(prim(K::String)), {Constraint::non_empty()},
       list({str("a"), str("b"), i64(3)}), Fault{{"f", "2"}, "expected string"}},
      {"list empty with non empty", Type::list(prim(K::String)), {Constraint::non_empty()}, list({}),
       Fault{{"f"}, "list must be non-empty"}},
      {"list of optionals", Type::list(Type::optional(prim(K::Int64))), {}, list({i64(1), none()}),
       std::nullopt},
      {"list in list", Type::list(Type::list(prim(K::Bool))), {},
       list({list({b(true)}), list({b(false), none()})}), Fault{{"f", "1", "1"}, "expected bool"}},
      {"list position beyond nine", Type::list(prim(K::Int64)), {},
       list({i64(0), i64(0), i64(0), i64(0), i64(0), i64(0), i64(0), i64(0), i64(0), i64(0), i64(0),
             str("x")}),
       Fault{{"f", "11"}, "expected int64"}},
      // object
      {"object expected", person, {}, list({}), Fault{{"f"}, "expected object"}},
      {"object complete", person, {}, obj({{"name", str("ann")}, {"age", i64(3)}}), std::nullopt},
      {"object missing required", person, {}, obj({{"age", i64(3)}}),
       Fault{{"f", "name"}, "missing object field"}},
      {"object nested null", person, {}, obj({{"name", str("ann")}, {"age", none()}}),
       Fault{{"f", "age"}, "expected int64"}},
      {"object nested constraint", person, {}, obj({{"name", str("")}, {"age", i64(3)}}),
       Fault{{"f", "name"}, "string must be non-empty"}},
      {"object optional nested constraint", person, {},
       obj({{"name", str("a")}, {"age", i64(3)}, {"nick", str("al")}}),
       Fault{{"f", "nick"}, "string length 2 is below minimum 3"}},
      {"object fields before unknown keys", person, {}, obj({{"zz", i64(1)}, {"age", i64(3)}}),
       Fault{{"f", "name"}, "missing object field"}},
      {"object unknown key smallest first", person, {},
       obj({{"name", str("a")}, {"age", i64(1)}, {"zz", i64(1)}, {"extra", i64(1)}}),
       Fault{{"f", "extra"}, "unknown field in object"}},
      {"object own constraints last", person, {Constraint::non_empty()},
       obj({{"name", str("a")}, {"age", i64(1)}}), Fault{{"f"}, "NonEmpty applies to string, bytes, or list"}},
      // enum
      {"enum member", enum_ab, {}, str("b"), std::nullopt},
      {"enum not member", enum_ab, {}, str("c"), Fault{{"f"}, "enum value must be one of [\"a\", \"b\"]"}},
      {"enum compares bytes exactly", enum_ab, {}, str("A"),
       Fault{{"f"}, "enum value must be one of [\"a\", \"b\"]"}},
      {"enum not string", enum_ab, {}, i64(0), Fault{{"f"}, "expected string (enum)"}},
      {"enum quotes names", Type::enumeration({"x\"y", "tab\t"}), {}, str("q"),
       Fault{{"f"}, "enum value must be one of [\"x\\\"y\", \"tab\\t\"]"}},
      {"enum constraints", enum_ab, {Constraint::regex("^b$")}, str("a"),
       Fault{{"f"}, "string does not match regex"}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Path path{"f"};
    expect_outcome(validate_value(path, c.type, c.constraints, c.value), c.fault);
    EXPECT_EQ(path, Path{"f"});
  }
}

TEST(ValidateValue, ErrorTextJoinsPathWithDots) {
  Path path{"tags"};
  Status s = validate_value(path, Type::list(prim(K::String)), {}, list({str("a"), str("b"), i64(3)}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().inner_text(), "validation error at tags.2: expected string");
}

// ---------------------------------------------------------------------------
// validate_top_level_row.

struct RowCase {
  std::string name;
  Row row;
  Outcome fault;
};

TEST(ValidateTopLevelRow, KeysThenFieldsInSchemaOrder) {
  const std::vector<FieldDef> fields = {
      field("id", prim(K::Int64)),
      field("name", prim(K::String), {Constraint::non_empty()}),
      field("age", Type::optional(prim(K::Int64)), {Constraint::min_i64(0)}),
      field("tags", Type::list(prim(K::String)), {Constraint::non_empty()}),
      field("addr", Type::object({field("city", prim(K::String))})),
  };
  const Row good = {{"id", i64(1)},
                    {"name", str("ann")},
                    {"tags", list({str("x")})},
                    {"addr", obj({{"city", str("Oslo")}})}};
  auto with = [&](std::initializer_list<std::pair<const std::string, RowValue>> changes) {
    Row r = good;
    for (const auto& [k, v] : changes) r.insert_or_assign(k, v);
    return r;
  };
  auto without = [&](const std::string& key, Row r) {
    r.erase(key);
    return r;
  };

  const std::vector<RowCase> cases = {
      {"complete row", good, std::nullopt},
      {"optional present", with({{"age", i64(4)}}), std::nullopt},
      {"optional null", with({{"age", none()}}), std::nullopt},
      {"optional constraint applies", with({{"age", i64(-1)}}), Fault{{"age"}, "value -1 is below minimum 0"}},
      {"unknown key", with({{"zzz", i64(1)}}), Fault{{"zzz"}, "unknown field"}},
      {"smallest unknown key first", with({{"zzz", i64(1)}, {"aaa", i64(1)}}), Fault{{"aaa"}, "unknown field"}},
      {"unknown key before field faults", without("name", with({{"zzz", i64(1)}})),
       Fault{{"zzz"}, "unknown field"}},
      {"unknown key compares bytes", with({{"Name", str("x")}}), Fault{{"Name"}, "unknown field"}},
      {"required null", with({{"name", none()}}), Fault{{"name"}, "unexpected null for required field"}},
      {"required missing", without("name", good), Fault{{"name"}, "missing field"}},
      {"schema order decides", without("name", with({{"tags", list({})}})), Fault{{"name"}, "missing field"}},
      {"list element path", with({{"tags", list({str("a"), str("b"), i64(3)})}}),
       Fault{{"tags", "2"}, "expected string"}},
      {"nested missing", with({{"addr", obj({})}}), Fault{{"addr", "city"}, "missing object field"}},
      {"nested null uses type message", with({{"addr", obj({{"city", none()}})}}),
       Fault{{"addr", "city"}, "expected string"}},
      {"nested unknown", with({{"addr", obj({{"city", str("x")}, {"zip", str("1")}})}}),
       Fault{{"addr", "zip"}, "unknown field in object"}},
      {"primary key not validated when missing", without("id", good), std::nullopt},
      {"primary key not validated when wrong", with({{"id", str("one")}}), std::nullopt},
      {"primary key null", with({{"id", none()}}), std::nullopt},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(validate_top_level_row(fields, "id", c.row), c.fault);
  }
}

TEST(ValidateTopLevelRow, EmptyFieldListRefusesAnyKey) {
  expect_outcome(validate_top_level_row({}, "id", Row{}), std::nullopt);
  expect_outcome(validate_top_level_row({}, "id", Row{{"id", i64(1)}}), Fault{{"id"}, "unknown field"});
}

TEST(ValidateTopLevelRow, ManyFieldsStillFindEveryName) {
  // Large field lists take a different lookup path; membership must agree.
  std::vector<FieldDef> fields;
  Row row;
  for (int i = 0; i < 40; ++i) {
    std::string name = concat("f", i);
    fields.push_back(field(name, prim(K::Int64)));
    row.emplace(name, i64(i));
  }
  expect_outcome(validate_top_level_row(fields, "f0", row), std::nullopt);
  row.emplace("f40", i64(0));
  expect_outcome(validate_top_level_row(fields, "f0", row), Fault{{"f40"}, "unknown field"});

  Type wide = Type::object(fields);
  Object o;
  for (int i = 0; i < 40; ++i) o.emplace(concat("f", i), i64(i));
  o.emplace("f100", i64(0));
  Path path{"w"};
  expect_outcome(validate_value(path, wide, {}, obj(o)), Fault{{"w", "f100"}, "unknown field in object"});
}

}  // namespace
}  // namespace quelm::validation
