// SQL statements and what parsing each gives, for the parser's tests and the
// seed corpus of the SQL fuzz target; and the short spelling of an expected
// statement: Sel("t").where(cmp(PK::Lt, {"a"}, 0)).params(1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser.h"

namespace quelm::testing::sql_statements {

using PK = sql::SqlPredicate::Kind;

sql::SqlPredicate cmp(PK kind, std::vector<std::string> path, uint64_t param);
sql::SqlPredicate all_of(std::vector<sql::SqlPredicate> members);
sql::SqlPredicate any_of(std::vector<sql::SqlPredicate> members);

// An expected statement, built up clause by clause.
struct Sel {
  sql::SqlSelect s;
  explicit Sel(std::string collection) { s.collection = std::move(collection); }
  Sel&& columns(std::vector<std::vector<std::string>> paths) &&;
  Sel&& where(sql::SqlPredicate p) &&;
  Sel&& order(std::vector<std::string> path, sql::OrderDirection direction) &&;
  Sel&& limit(uint64_t n) &&;
  Sel&& params(uint64_t n) &&;
  operator sql::SqlSelect() && { return std::move(s); }
};

// What a statement gives: the parsed statement, or the message of its fault.
using Outcome = std::variant<sql::SqlSelect, std::string>;

struct Statement {
  std::string sql;
  Outcome expected;
};

// Statements of every clause, well formed and not, each fault of the grammar
// and of the tokenizer among them.
const std::vector<Statement>& statement_table();

// One statement with every token separated by each Unicode White_Space
// character in turn (ASCII, Latin-1, and the spaces and separators beyond),
// all parsing alike.
std::vector<Statement> white_space_statements();

// A statement whose filter is one comparison inside `depth` parentheses.
std::string nested_filter(size_t depth);

}  // namespace quelm::testing::sql_statements
