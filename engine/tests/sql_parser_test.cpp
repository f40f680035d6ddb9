#include "sql/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "sql/tokenizer.h"
#include "support/sql_statements.h"

namespace quelm::sql {
namespace {

using testing::sql_statements::all_of;
using testing::sql_statements::any_of;
using testing::sql_statements::cmp;
using testing::sql_statements::Outcome;
using testing::sql_statements::Sel;
using PK = SqlPredicate::Kind;
using TK = Token::Kind;
using namespace std::string_literals;

std::string describe(const FieldPath& p) { return p.list_text(); }

std::string describe(const SqlPredicate& p) {
  if (p.is_comparison()) return concat("cmp", static_cast<int>(p.kind), "(", describe(p.path), " ?", p.param, ")");
  std::string out = p.kind == PK::And ? "And(" : "Or(";
  for (const auto& c : p.children) out += describe(c) + " ";
  return out + ")";
}

std::string describe(const SqlSelect& s) {
  std::string out = "columns ";
  if (s.columns.kind == SqlColumns::Kind::All) out += "*";
  for (const auto& p : s.columns.paths) out += describe(p);
  out += " from " + quote_text(s.collection);
  if (s.where) out += " where " + describe(*s.where);
  if (s.order_by) out += concat(" order ", describe(s.order_by->path), " ", static_cast<int>(s.order_by->direction));
  if (s.limit) out += concat(" limit ", *s.limit);
  return out + concat(" params ", s.param_count);
}

Outcome outcome_of(std::string_view sql) {
  auto r = parse_select(sql);
  if (r) return *r;
  EXPECT_EQ(r.error().kind(), DbError::Kind::Query) << sql;
  return r.error().query_message();
}

void expect_outcome(std::string_view sql, const Outcome& expected) {
  const Outcome got = outcome_of(sql);
  if (got == expected) return;
  auto show = [](const Outcome& o) {
    return std::holds_alternative<std::string>(o) ? "error " + std::get<std::string>(o)
                                                  : describe(std::get<SqlSelect>(o));
  };
  ADD_FAILURE() << sql << "\n  got:      " << show(got) << "\n  expected: " << show(expected);
}

TEST(SqlParse, StatementTable) {
  for (const auto& c : testing::sql_statements::statement_table()) expect_outcome(c.sql, c.expected);
}

TEST(SqlParse, FaultTextCarriesTheQueryPrefix) {
  auto r = parse_select("SELECT * FROM t WHERE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError::query("expected predicate"));
  EXPECT_EQ(r.error().text(), "query error: expected predicate");
}

// Placeholders count in the order they stand in the text, however the
// filter groups them.
TEST(SqlParse, ParametersNumberedInTextOrder) {
  expect_outcome(
      "SELECT * FROM t WHERE (a = ? OR b < ?) AND c >= ? OR d <= ? AND (e > ?)",
      Sel("t")
          .where(any_of({all_of({any_of({cmp(PK::Eq, {"a"}, 0), cmp(PK::Lt, {"b"}, 1)}), cmp(PK::Gte, {"c"}, 2)}),
                         all_of({cmp(PK::Lte, {"d"}, 3), cmp(PK::Gt, {"e"}, 4)})}))
          .params(5));
  expect_outcome(
      "SELECT * FROM t WHERE a = ? OR b = ? OR c = ?",
      Sel("t").where(any_of({cmp(PK::Eq, {"a"}, 0), cmp(PK::Eq, {"b"}, 1), cmp(PK::Eq, {"c"}, 2)})).params(3));
}

TEST(SqlParse, KeywordsNameColumnsAndCollections) {
  expect_outcome(
      "SELECT select, from, where.order, limit FROM from WHERE and = ? OR or = ? AND by < ? ORDER BY desc LIMIT 1",
      Sel("from")
          .columns({{"select"}, {"from"}, {"where", "order"}, {"limit"}})
          .where(any_of({cmp(PK::Eq, {"and"}, 0), all_of({cmp(PK::Eq, {"or"}, 1), cmp(PK::Lt, {"by"}, 2)})}))
          .order({"desc"}, OrderDirection::Asc)
          .limit(1)
          .params(3));
  expect_outcome("select asc from limit order by asc asc limit 2",
                 Sel("limit").columns({{"asc"}}).order({"asc"}, OrderDirection::Asc).limit(2));
  // Names keep their case; only keywords ignore it.
  expect_outcome("SELECT Name FROM Users", Sel("Users").columns({{"Name"}}));
}

// Any character with the Unicode White_Space property separates tokens.
TEST(SqlParse, UnicodeWhiteSpaceSeparates) {
  for (const auto& c : testing::sql_statements::white_space_statements()) expect_outcome(c.sql, c.expected);
}

// A character that starts no token is shown between single quotes, escaped
// as message texts escape, but with the single quote as the escaped mark.
TEST(SqlParse, UnsupportedCharacterIsQuoted) {
  struct Case {
    std::string character, shown;
  };
  const Case cases[] = {
      {"'", "'\\''"},
      {"\"", "'\"'"},
      {"\\", "'\\\\'"},
      {";", "';'"},
      {"!", "'!'"},
      {"\xC3\xA9", "'\xC3\xA9'"},                  // é: letters outside ASCII are not identifiers
      {"\xE8\xA1\xA8", "'\xE8\xA1\xA8'"},          // 表
      {"\xEF\xBC\x91", "'\xEF\xBC\x91'"},          // fullwidth digit one
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},  // a four-byte character, whole
      {"\xCC\x81", "'\\u{301}'"},                  // combining acute accent
      {"\xE2\x80\x8B", "'\\u{200b}'"},             // zero-width space: a format character, not White_Space
      {"\x1C", "'\\u{1c}'"},                       // information separator: not White_Space either
      {"\x07", "'\\u{7}'"},
      {"\x7F", "'\\u{7f}'"},
      {"\0"s, "'\\0'"},
      {"\xFF", "'\xEF\xBF\xBD'"},  // bytes that are not UTF-8 show as U+FFFD
      {"\x80", "'\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    for (const std::string& sql : {"SELECT * FROM t" + c.character, "SELECT " + c.character + " * FROM t"}) {
      expect_outcome(sql, "unsupported character in SQL: " + c.shown);
    }
  }
  // Identifiers are ASCII: a non-ASCII letter inside a word ends it.
  expect_outcome("SELECT na\xC3\xAFve FROM t", "unsupported character in SQL: '\xC3\xAF'");
}

// A sequence cut off by the end of the text is refused without reading past it.
TEST(SqlParse, TruncatedSequenceAtTheEnd) {
  for (const char* tail : {"\xC3", "\xE4\xB8", "\xF0\x9F\x98", "\xE2\x80"}) {
    const std::string text = std::string("SELECT * FROM t ") + tail;
    // A copy with no terminator behind it, so a read past the end is caught.
    const std::vector<char> bytes(text.begin(), text.end());
    const Outcome got = outcome_of(std::string_view(bytes.data(), bytes.size()));
    EXPECT_EQ(got, Outcome("unsupported character in SQL: '\xEF\xBF\xBD'")) << text;
  }
}

TEST(SqlParse, ParenthesesNestingIsBounded) {
  using testing::sql_statements::nested_filter;
  expect_outcome(nested_filter(MAX_FILTER_NESTING), Sel("t").where(cmp(PK::Eq, {"a"}, 0)).params(1));
  expect_outcome(nested_filter(MAX_FILTER_NESTING + 1), "parentheses nested too deeply");
  // Deep enough to exhaust any stack if the parser recursed on it.
  expect_outcome(nested_filter(1'000'000), "parentheses nested too deeply");
  expect_outcome("SELECT * FROM t WHERE " + std::string(1'000'000, '('), "parentheses nested too deeply");
}

TEST(SqlTokenize, Splits) {
  struct Case {
    std::string text;
    std::vector<std::pair<TK, std::string>> tokens;
  };
  const Case cases[] = {
      {"12ab", {{TK::Int, "12"}, {TK::Ident, "ab"}}},
      {"_a1.b", {{TK::Ident, "_a1"}, {TK::Dot, "."}, {TK::Ident, "b"}}},
      {"a<=?", {{TK::Ident, "a"}, {TK::Le, "<="}, {TK::Question, "?"}}},
      {"< =", {{TK::Lt, "<"}, {TK::Eq, "="}}},
      {">=><", {{TK::Ge, ">="}, {TK::Gt, ">"}, {TK::Lt, "<"}}},
      {"(*,)", {{TK::LParen, "("}, {TK::Star, "*"}, {TK::Comma, ","}, {TK::RParen, ")"}}},
      {"", {}},
      {"\xE3\x80\x80", {}},
  };
  for (const auto& c : cases) {
    auto r = tokenize(c.text);
    ASSERT_TRUE(r) << c.text;
    std::vector<std::pair<TK, std::string>> got;
    for (const auto& t : *r) got.emplace_back(t.kind, std::string(t.text));
    EXPECT_EQ(got, c.tokens) << c.text;
  }
}

TEST(SqlTokenize, IntegerRange) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;  // none: out of range
  };
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {std::string(100, '0') + "18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the top: the addition overflows
      {"18446744073709551620", std::nullopt},
      {"99999999999999999999", std::nullopt},  // the multiplication overflows
      {"184467440737095516150", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = tokenize(c.text);
    if (!c.value) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), DbError::query("invalid integer literal"));
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].kind, TK::Int);
    EXPECT_EQ((*r)[0].value, *c.value) << c.text;
  }
}

}  // namespace
}  // namespace quelm::sql
