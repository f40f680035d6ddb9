#include "support/sql_statements.h"

#include <utility>

namespace quelm::testing::sql_statements {

namespace {

using sql::OrderDirection;
using sql::SqlPredicate;

// A path the statement texts spell correctly.
schema::FieldPath path_of(std::vector<std::string> segments) {
  return schema::FieldPath::create(std::move(segments)).value();
}

}  // namespace

SqlPredicate cmp(PK kind, std::vector<std::string> path, uint64_t param) {
  return SqlPredicate::compare(kind, path_of(std::move(path)), param);
}
SqlPredicate all_of(std::vector<SqlPredicate> members) { return SqlPredicate::group(PK::And, std::move(members)); }
SqlPredicate any_of(std::vector<SqlPredicate> members) { return SqlPredicate::group(PK::Or, std::move(members)); }

Sel&& Sel::columns(std::vector<std::vector<std::string>> paths) && {
  std::vector<schema::FieldPath> out;
  for (auto& p : paths) out.push_back(path_of(std::move(p)));
  s.columns = sql::SqlColumns::of(std::move(out));
  return std::move(*this);
}
Sel&& Sel::where(SqlPredicate p) && {
  s.where = std::move(p);
  return std::move(*this);
}
Sel&& Sel::order(std::vector<std::string> path, OrderDirection direction) && {
  s.order_by = sql::OrderBy{path_of(std::move(path)), direction};
  return std::move(*this);
}
Sel&& Sel::limit(uint64_t n) && {
  s.limit = n;
  return std::move(*this);
}
Sel&& Sel::params(uint64_t n) && {
  s.param_count = n;
  return std::move(*this);
}

const std::vector<Statement>& statement_table() {
  static const std::vector<Statement> table = [] {
    const std::string unsupported = "unsupported character in SQL: ";
    return std::vector<Statement>{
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
  }();
  return table;
}

std::vector<Statement> white_space_statements() {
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
  std::vector<Statement> out;
  for (const std::string ws : separators) {
    out.push_back({ws + "SELECT" + ws + "*" + ws + "FROM" + ws + "t" + ws + "WHERE" + ws + "a" + ws + "<" + ws + "?" +
                       ws + ws,
                   Sel("t").where(cmp(PK::Lt, {"a"}, 0)).params(1)});
  }
  return out;
}

std::string nested_filter(size_t depth) {
  return "SELECT * FROM t WHERE " + std::string(depth, '(') + "a = ?" + std::string(depth, ')');
}

}  // namespace quelm::testing::sql_statements
