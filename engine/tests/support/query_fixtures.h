// Scalars, predicates and queries for the tests of the query engine, spelled
// short: eq("a", I(1)), all({...}), query_of(id, predicate, limit).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "query/ast.h"
#include "record/scalar.h"

namespace quelm::testing::query_fixtures {

inline const double NaN = std::numeric_limits<double>::quiet_NaN();
inline const double INF = std::numeric_limits<double>::infinity();

record::scalar::ScalarValue I(int64_t v);
record::scalar::ScalarValue U(uint64_t v);
record::scalar::ScalarValue F(double v);
record::scalar::ScalarValue S(std::string v);
record::scalar::ScalarValue B(Bytes v);
record::scalar::ScalarValue T(int64_t v);

query::ast::Predicate cmp(query::ast::Predicate::Kind kind, std::vector<std::string> segments,
                          record::scalar::ScalarValue v);
query::ast::Predicate eq(std::string field, record::scalar::ScalarValue v);
query::ast::Predicate lt(std::string field, record::scalar::ScalarValue v);
query::ast::Predicate all(std::vector<query::ast::Predicate> members);
query::ast::Predicate any(std::vector<query::ast::Predicate> members);

query::ast::Query query_of(uint32_t collection, std::optional<query::ast::Predicate> predicate,
                           std::optional<uint64_t> limit = std::nullopt,
                           std::optional<query::ast::OrderBy> order = std::nullopt);

}  // namespace quelm::testing::query_fixtures
