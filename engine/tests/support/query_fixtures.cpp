#include "support/query_fixtures.h"

#include <utility>

#include "support/engine_fixtures.h"

namespace quelm::testing::query_fixtures {

using query::ast::Predicate;
using record::scalar::ScalarValue;

ScalarValue I(int64_t v) { return ScalarValue::of_i64(v); }
ScalarValue U(uint64_t v) { return ScalarValue::of_u64(v); }
ScalarValue F(double v) { return ScalarValue::of_f64(v); }
ScalarValue S(std::string v) { return ScalarValue::of_string(std::move(v)); }
ScalarValue B(Bytes v) { return ScalarValue::of_bytes(std::move(v)); }
ScalarValue T(int64_t v) { return ScalarValue::of_timestamp(v); }

Predicate cmp(Predicate::Kind kind, std::vector<std::string> segments, ScalarValue v) {
  return Predicate::compare(kind, path(std::move(segments)), std::move(v));
}
Predicate eq(std::string field, ScalarValue v) { return cmp(Predicate::Kind::Eq, {std::move(field)}, std::move(v)); }
Predicate lt(std::string field, ScalarValue v) { return cmp(Predicate::Kind::Lt, {std::move(field)}, std::move(v)); }
Predicate all(std::vector<Predicate> members) { return Predicate::all_of(std::move(members)); }
Predicate any(std::vector<Predicate> members) { return Predicate::any_of(std::move(members)); }

query::ast::Query query_of(uint32_t collection, std::optional<Predicate> predicate, std::optional<uint64_t> limit,
                           std::optional<query::ast::OrderBy> order) {
  query::ast::Query q;
  q.collection_id = collection;
  q.predicate = std::move(predicate);
  q.limit = limit;
  q.order_by = std::move(order);
  return q;
}

}  // namespace quelm::testing::query_fixtures
