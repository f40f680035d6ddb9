// Filters and the row order of the in-memory sort.
#include <algorithm>
#include <cmath>
#include <utility>

#include "db/database.h"
#include "query/planner.h"

namespace quelm::query::planner {

namespace {

bool compare_holds(Predicate::Kind kind, std::partial_ordering c) {
  switch (kind) {
    case Predicate::Kind::Lt: return c == std::partial_ordering::less;
    case Predicate::Kind::Lte: return c == std::partial_ordering::less || c == std::partial_ordering::equivalent;
    case Predicate::Kind::Gt: return c == std::partial_ordering::greater;
    case Predicate::Kind::Gte: return c == std::partial_ordering::greater || c == std::partial_ordering::equivalent;
    default: QUELM_INVARIANT(false, "not an ordering comparison");
  }
}

std::weak_ordering to_weak(std::partial_ordering c) {
  if (c == std::partial_ordering::less) return std::weak_ordering::less;
  if (c == std::partial_ordering::greater) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

bool is_nan(const ScalarValue& v) {
  const double* d = v.get_if<ScalarValue::Kind::Float64>();
  return d && std::isnan(*d);
}

// Present values in ascending order: by kind first, NaN after every other
// Float64 and equal to every NaN.
std::weak_ordering order_present(const ScalarValue& x, const ScalarValue& y) {
  if (x.kind() != y.kind()) return x.kind() <=> y.kind();
  const bool x_nan = is_nan(x);
  const bool y_nan = is_nan(y);
  if (x_nan || y_nan) return x_nan <=> y_nan;
  return to_weak(scalar_partial_cmp(x, y));
}

}  // namespace

std::partial_ordering scalar_partial_cmp(const ScalarValue& a, const ScalarValue& b) {
  if (a.kind() != b.kind()) return std::partial_ordering::unordered;
  return std::visit(
      [&b](const auto& x) -> std::partial_ordering {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v);
        if constexpr (std::is_same_v<T, record::scalar::Timestamp>) {
          return x.value <=> y.value;
        } else {
          // Strings compare through char_traits<char>, which orders bytes as
          // unsigned; byte vectors and uuids hold unsigned bytes already.
          return x <=> y;
        }
      },
      a.v);
}

bool eval_predicate(const Row& row, const Predicate& predicate) {
  switch (predicate.kind) {
    case Predicate::Kind::And:
      return std::all_of(predicate.children.begin(), predicate.children.end(),
                         [&row](const Predicate& p) { return eval_predicate(row, p); });
    case Predicate::Kind::Or:
      return std::any_of(predicate.children.begin(), predicate.children.end(),
                         [&row](const Predicate& p) { return eval_predicate(row, p); });
    case Predicate::Kind::Eq: {
      const std::optional<ScalarValue> x = db::scalar_at_path(row, predicate.path.segments());
      return x && *x == predicate.value;
    }
    case Predicate::Kind::Lt:
    case Predicate::Kind::Lte:
    case Predicate::Kind::Gt:
    case Predicate::Kind::Gte: {
      const std::optional<ScalarValue> x = db::scalar_at_path(row, predicate.path.segments());
      return x && compare_holds(predicate.kind, scalar_partial_cmp(*x, predicate.value));
    }
  }
  QUELM_INVARIANT(false, "predicate of an unknown kind");
}

std::weak_ordering order_values(const std::optional<ScalarValue>& x, const std::optional<ScalarValue>& y,
                                OrderDirection direction) {
  std::weak_ordering asc = std::weak_ordering::equivalent;
  if (x && y) {
    asc = order_present(*x, *y);
  } else if (x || y) {
    asc = x ? std::weak_ordering::less : std::weak_ordering::greater;  // absent last
  }
  return direction == OrderDirection::Desc ? 0 <=> asc : asc;
}

void apply_order_by_and_limit(std::vector<Row>& rows, const std::optional<OrderBy>& order_by,
                              const std::optional<uint64_t>& limit) {
  if (order_by) {
    // The ordering values are taken once per row, not once per comparison.
    struct Keyed {
      std::optional<ScalarValue> value;
      Row row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    for (Row& row : rows) {
      std::optional<ScalarValue> value = db::scalar_at_path(row, order_by->path.segments());
      keyed.push_back(Keyed{std::move(value), std::move(row)});
    }
    const OrderDirection direction = order_by->direction;
    std::stable_sort(keyed.begin(), keyed.end(), [direction](const Keyed& a, const Keyed& b) {
      return order_values(a.value, b.value, direction) < 0;
    });
    for (size_t i = 0; i < keyed.size(); ++i) rows[i] = std::move(keyed[i].row);
  }
  if (limit && *limit < rows.size()) rows.resize(static_cast<size_t>(*limit));
}

}  // namespace quelm::query::planner
