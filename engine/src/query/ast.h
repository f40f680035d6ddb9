// The engine's query record: which collection, an optional filter tree, an
// optional ordering and an optional limit. Plain values, copied deeply.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "record/scalar.h"
#include "schema.h"

namespace quelm::query::ast {

using record::scalar::ScalarValue;
using schema::FieldPath;

// A filter tree. A comparison compares the row's value at `path` (left) with
// `value` (right); And and Or hold their members in `children`. The kind
// numbers are stable: the SQL layer's predicates use the same ones.
struct Predicate {
  enum class Kind : uint8_t { Eq = 0, Lt = 1, Lte = 2, Gt = 3, Gte = 4, And = 5, Or = 6 };

  Kind kind = Kind::And;
  FieldPath path;                   // comparisons only
  ScalarValue value;                // comparisons only
  std::vector<Predicate> children;  // And, Or only

  static Predicate compare(Kind k, FieldPath p, ScalarValue v) {
    Predicate out;
    out.kind = k;
    out.path = std::move(p);
    out.value = std::move(v);
    return out;
  }
  static Predicate eq(FieldPath p, ScalarValue v) { return compare(Kind::Eq, std::move(p), std::move(v)); }
  static Predicate all_of(std::vector<Predicate> members) { return group(Kind::And, std::move(members)); }
  static Predicate any_of(std::vector<Predicate> members) { return group(Kind::Or, std::move(members)); }

  bool is_comparison() const { return kind != Kind::And && kind != Kind::Or; }

  // Same kind; comparisons: equal paths (segment by segment, bytes) and equal
  // values by ScalarValue equality (IEEE for floats: NaN never equal, -0.0
  // equal to 0.0); And and Or: equal members in order.
  bool operator==(const Predicate& other) const {
    if (kind != other.kind) return false;
    if (is_comparison()) return path == other.path && value == other.value;
    return children == other.children;
  }

 private:
  static Predicate group(Kind k, std::vector<Predicate> members) {
    Predicate out;
    out.kind = k;
    out.children = std::move(members);
    return out;
  }
};

enum class OrderDirection : uint8_t { Asc = 0, Desc = 1 };

struct OrderBy {
  FieldPath path;
  OrderDirection direction = OrderDirection::Asc;
  bool operator==(const OrderBy&) const = default;
};

struct Query {
  uint32_t collection_id = 0;
  std::optional<Predicate> predicate;  // absent: every row
  std::optional<OrderBy> order_by;     // absent: the executor's natural order
  std::optional<uint64_t> limit;       // absent: no limit
};

}  // namespace quelm::query::ast
