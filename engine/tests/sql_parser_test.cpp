#include "sql/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "sql/tokenizer.h"
#include "support/model_fixtures.h"

namespace quelm::sql {
namespace {

using testing::model::path_of;
using PK = SqlPredicate::Kind;
using TK = Token::Kind;
using namespace std::string_literals;

SqlPredicate cmp(PK kind, std::vector<std::string> path, uint64_t param) {
  return SqlPredicate::compare(kind, path_of(std::move(path)), param);
}
SqlPredicate all_of(std::vector<SqlPredicate> members) { return SqlPredicate::group(PK::And, std::move(members)); }
SqlPredicate any_of(std::vector<SqlPredicate> members) { return SqlPredicate::group(PK::Or, std::move(members)); }
// An expected statement, spelled short: Sel("t").where(...).limit(3).
struct Sel {
  SqlSelect s;
  explicit Sel(std::string collection) { s.collection = std::move(collection); }
  Sel&& columns(std::vector<std::vector<std::string>> paths) && {
    std::vector<FieldPath> out;
    for (auto& p : paths) out.push_back(path_of(std::move(p)));
    s.columns = SqlColumns::of(std::move(out));
    return std::move(*this);
  }
  Sel&& where(SqlPredicate p) && {
    s.where = std::move(p);
    return std::move(*this);
  }
  Sel&& order(std::vector<std::string> path, OrderDirection direction) && {
    s.order_by = OrderBy{path_of(std::move(path)), direction};
    return std::move(*this);
  }
  Sel&& limit(uint64_t n) && {
    s.limit = n;
    return std::move(*this);
  }
  Sel&& params(uint64_t n) && {
    s.param_count = n;
    return std::move(*this);
  }
  operator SqlSelect() && { return std::move(s); }
};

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

// What a statement gives: the parsed statement, or the message of its fault.
using Outcome = std::variant<SqlSelect, std::string>;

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
  struct Case {
    std::string sql;
    Outcome expected;
  };
  const std::string unsupported = "unsupported character in SQL: ";
  const Case cases[] = {
      {"select * from users", Sel("users")},
      {"SeLeCt * FrOm users", Sel("users")},
      {"SELECT * FROM users WHERE age > ? AND (city = ? OR city = ?) ORDER BY age DESC LIMIT 10",
       Sel("users")
           .where(all_of({cmp(PK::Gt, {"age"}, 0), any_of({cmp(PK::Eq, {"city"}, 1), cmp(PK::Eq, {"city"}, 2)})}))
           .order({"age"}, OrderDirection::Desc)
           .limit(10)
           .params(3)},
      {"SELECT a.b, c FROM t", Sel("t").columns({{"a", "b"}, {"c"}})},
      {"SELECT where FROM order", Sel("order").columns({{"where"}})},
      {"SELECT * FROM t WHERE a = 5", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a", "expected comparison operator"},
      {"SELECT * FROM t WHERE a.", "expected identifier"},
      {"SELECT * FROM t WHERE a ? ?", "expected one of '=', '<', '<=', '>', '>='"},
      {"SELECT * FROM t WHERE a < = ?", "expected parameter '?'"},
      {"SELECT * FROM t WHERE a <= ?", Sel("t").where(cmp(PK::Lte, {"a"}, 0)).params(1)},
      {"SELECT * FROM t WHERE a<=?", Sel("t").where(cmp(PK::Lte, {"a"}, 0)).params(1)},
      {"SELECT * FROM t WHERE a >= ? AND b < ?",
       Sel("t").where(all_of({cmp(PK::Gte, {"a"}, 0), cmp(PK::Lt, {"b"}, 1)})).params(2)},
      {"SELECT * FROM t WHERE a =", "expected parameter '?'"},
      {"SELECT * FROM t WHERE", "expected predicate"},
      {"SELECT * FROM t WHERE a = ? AND", "expected predicate"},
      {"SELECT * FROM t WHERE 5 = ?", "expected predicate"},
      {"SELECT * FROM t WHERE (a = ?", "expected ')'"},
      {"SELECT * FROM t WHERE (a = ? b", "expected ')'"},
      {"SELECT * FROM t WHERE ((a = ?))", Sel("t").where(cmp(PK::Eq, {"a"}, 0)).params(1)},
      {"SELECT * FROM t WHERE a = ?)", "trailing tokens after SQL statement"},
      {"SELECT * FROM t LIMIT x", "LIMIT must be an integer"},
      {"SELECT * FROM t LIMIT", "expected integer after LIMIT"},
      {"SELECT * FROM t LIMIT ?", "expected integer after LIMIT"},
      {"SELECT * FROM t LIMIT -1", unsupported + "'-'"},
      {"SELECT * FROM t LIMIT 18446744073709551616", "invalid integer literal"},
      {"SELECT * FROM t LIMIT 18446744073709551615", Sel("t").limit(UINT64_MAX)},
      {"SELECT * FROM t LIMIT 007", Sel("t").limit(7)},
      {"SELECT * FROM t LIMIT 0", Sel("t").limit(0)},
      {"SELECT * FROM t LIMIT 5 ORDER BY a", "trailing tokens after SQL statement"},
      {"SELECT * FROM t LIMIT 12ab", "trailing tokens after SQL statement"},
      {"SELECT * FROM t ORDER BY a WHERE a = ?", "trailing tokens after SQL statement"},
      {"SELECT * FROM a.b", "trailing tokens after SQL statement"},
      {"SELECT * FROM t;", unsupported + "';'"},
      {"", "expected keyword \"select\""},
      {" \t\r\n", "expected keyword \"select\""},
      {"SELEC * FROM t", "expected keyword \"select\""},
      {"SELECT * users", "expected keyword \"from\""},
      {"SELECT *, a FROM t", "expected keyword \"from\""},
      {"SELECT *", "expected keyword \"from\""},
      {"SELECT * FROM 5", "expected identifier"},
      {"SELECT * FROM", "expected identifier"},
      {"SELECT FROM t", "expected keyword \"from\""},
      {"SELECT a, FROM t", "expected keyword \"from\""},
      {"SELECT a. FROM t", "expected keyword \"from\""},
      {"SELECT a.5 FROM t", "expected identifier"},
      {"SELECT ? FROM t", "expected '*' or column list after SELECT"},
      {"SELECT", "expected '*' or column list after SELECT"},
      {"SELECT * FROM t ORDER a", "expected keyword \"by\""},
      {"SELECT * FROM t ORDER BY", "expected identifier"},
      {"SELECT * FROM t ORDER BY a asc", Sel("t").order({"a"}, OrderDirection::Asc)},
      {"SELECT * FROM t ORDER BY a", Sel("t").order({"a"}, OrderDirection::Asc)},
      {"SELECT * FROM t ORDER BY a.b Desc LIMIT 3", Sel("t").order({"a", "b"}, OrderDirection::Desc).limit(3)},
      {"SELECT * FROM t ORDER BY a asc desc", "trailing tokens after SQL statement"},
      {"SELECT * FROM t", Sel("t")},
      // Every character is tokenised before any grammar applies.
      {"FROM t;", unsupported + "';'"},
      {"SELECT FROM 18446744073709551616", "invalid integer literal"},
  };
  for (const auto& c : cases) expect_outcome(c.sql, c.expected);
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
  const SqlSelect expected = Sel("t").where(cmp(PK::Lt, {"a"}, 0)).params(1);
  const char* separators[] = {
      " ",
      "\t",
      "\n",
      "\v",
      "\f",
      "\r",
      "\xC2\x85",      // U+0085 next line
      "\xC2\xA0",      // U+00A0 no-break space
      "\xE1\x9A\x80",  // U+1680 ogham space mark
      "\xE2\x80\x80",  // U+2000 en quad
      "\xE2\x80\x8A",  // U+200A hair space
      "\xE2\x80\xA8",  // U+2028 line separator
      "\xE2\x80\xA9",  // U+2029 paragraph separator
      "\xE2\x80\xAF",  // U+202F narrow no-break space
      "\xE2\x81\x9F",  // U+205F medium mathematical space
      "\xE3\x80\x80",  // U+3000 ideographic space
  };
  for (const std::string ws : separators) {
    const std::string sql =
        ws + "SELECT" + ws + "*" + ws + "FROM" + ws + "t" + ws + "WHERE" + ws + "a" + ws + "<" + ws + "?" + ws + ws;
    expect_outcome(sql, expected);
  }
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
  auto nested = [](size_t depth) {
    return "SELECT * FROM t WHERE " + std::string(depth, '(') + "a = ?" + std::string(depth, ')');
  };
  expect_outcome(nested(MAX_FILTER_NESTING), Sel("t").where(cmp(PK::Eq, {"a"}, 0)).params(1));
  expect_outcome(nested(MAX_FILTER_NESTING + 1), "parentheses nested too deeply");
  // Deep enough to exhaust any stack if the parser recursed on it.
  expect_outcome(nested(1'000'000), "parentheses nested too deeply");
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
