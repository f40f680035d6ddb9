// The SQL SELECT subset of the DB-API cursor:
//
//   SELECT * | path {, path}  FROM name
//     [WHERE filter] [ORDER BY path [ASC | DESC]] [LIMIT integer]
//
// where a filter is comparisons `path op ?` (op one of = < <= > >=) joined by
// AND and OR, AND binding more tightly, with parentheses for grouping. A path
// is identifiers joined by dots. Keywords match identifiers ignoring ASCII
// case and are not reserved: any of them may also name a column or the
// collection.
//
// The parser knows nothing of the schema: names and paths come back as
// written, each `?` as its 0-based position in the text, for the caller to
// resolve and bind. Every fault is DbError::query with a fixed message and
// nothing partial is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "query/ast.h"
#include "schema.h"

namespace quelm::sql {

using query::ast::OrderBy;
using query::ast::OrderDirection;
using schema::FieldPath;

// Deepest nesting of parentheses in a filter. Parsing, and every later walk
// of the filter tree, recurses once per level; the bound keeps a hostile
// statement from exhausting the stack.
inline constexpr size_t MAX_FILTER_NESTING = 64;

// The projection: every column (`*`), or the listed paths in statement order.
struct SqlColumns {
  enum class Kind : uint8_t { All, Paths };

  Kind kind = Kind::All;
  std::vector<FieldPath> paths;  // Paths only

  static SqlColumns all() { return SqlColumns{}; }
  static SqlColumns of(std::vector<FieldPath> paths) { return SqlColumns{Kind::Paths, std::move(paths)}; }

  bool operator==(const SqlColumns&) const = default;
};

// A filter tree as written: the engine's Predicate with a parameter index in
// place of each value. The kinds are the engine's own, so a comparison binds
// to the Predicate of the same kind.
struct SqlPredicate {
  using Kind = query::ast::Predicate::Kind;

  Kind kind = Kind::And;
  FieldPath path;                      // comparisons only
  uint64_t param = 0;                  // comparisons only: the 0-based position of its `?`
  std::vector<SqlPredicate> children;  // And, Or only: two or more, in statement order

  static SqlPredicate compare(Kind k, FieldPath p, uint64_t param) {
    SqlPredicate out;
    out.kind = k;
    out.path = std::move(p);
    out.param = param;
    return out;
  }
  static SqlPredicate group(Kind k, std::vector<SqlPredicate> members) {
    SqlPredicate out;
    out.kind = k;
    out.children = std::move(members);
    return out;
  }

  bool is_comparison() const { return kind != Kind::And && kind != Kind::Or; }
  bool operator==(const SqlPredicate&) const = default;
};

struct SqlSelect {
  SqlColumns columns;
  std::string collection;  // as written
  std::optional<SqlPredicate> where;
  std::optional<OrderBy> order_by;  // ASC unless DESC was written
  std::optional<uint64_t> limit;
  uint64_t param_count = 0;  // number of `?` placeholders

  bool operator==(const SqlSelect&) const = default;
};

Result<SqlSelect> parse_select(std::string_view text);

}  // namespace quelm::sql
