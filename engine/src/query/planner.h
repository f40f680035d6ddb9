// The planner and the executors of the engine's queries.
//
// Planning turns a query into one of two plans: an IndexLookup for one
// equality on an indexed path, or else a CollectionScan. Nothing here reads
// the store or takes a lock: the caller holds the database mutex and hands
// in the state in effect (Database::catalog(), indexes(), latest()), an
// open transaction's uncommitted changes included.
//
// Two executors run a plan:
//   execute_query       the finished list of rows (visit_query_rows hands
//                       them out by reference instead)
//   execute_query_iter  a QueryRowIter that turns keys into rows as it is
//                       pulled (see operators.h for its lifetime contract)
// The executor of the DB-API cursor, which sorts ordered queries outside
// memory, is in external_sort.h.
//
// An index never changes a query's answer: every row fetched through an
// index is checked against the chosen equality itself before the residual,
// since index keys tell neither kinds apart (Int64 5 and Uint64 5 share a
// key) nor the two Float64 zeros together (0.0 and -0.0 have two keys but
// are one value). A lookup on a Float64 zero therefore fetches under both
// zero keys. None of this shows in the plan text.
//
// The implementation is split by concern: plan.cpp (planning and the plan
// text), eval.cpp (filters and row order), execute.cpp (the executors).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bytes.h"
#include "catalog/state.h"
#include "db/latest_rows.h"
#include "error.h"
#include "index.h"
#include "query/ast.h"
#include "query/operators.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"

namespace quelm::query::planner {

using ast::OrderBy;
using ast::OrderDirection;
using ast::Predicate;
using ast::Query;
using record::row_value::Row;
using record::scalar::ScalarValue;

// ---- plans ------------------------------------------------------------------

struct CollectionScan {
  uint32_t collection_id = 0;
  std::optional<Predicate> predicate;  // the query's whole predicate
  std::optional<OrderBy> order_by;
  std::optional<uint64_t> limit;
};

struct IndexLookup {
  uint32_t collection_id = 0;
  std::string index_name;
  Bytes key;  // canonical key bytes of the chosen equality's value
  schema::IndexKind kind = schema::IndexKind::NonUnique;
  std::optional<Predicate> residual;  // what the index does not already decide
  std::optional<OrderBy> order_by;
  std::optional<uint64_t> limit;
  // The chosen equality, checked again on every fetched row (see the top of
  // this file). Not part of the plan text.
  Predicate key_eq;
};

using Plan = std::variant<CollectionScan, IndexLookup>;

const std::optional<OrderBy>& plan_order_by(const Plan& plan);
const std::optional<uint64_t>& plan_limit(const Plan& plan);

// ---- planning (plan.cpp) ----------------------------------------------------

// An equality that an index can answer.
struct IndexChoice {
  ScalarValue value;
  schema::IndexDef index;
  Predicate eq;  // a copy of the chosen Eq
};

// The first equality on an indexed path in depth-first order, preferring a
// Unique index over a NonUnique one; among indexes on one path the one stored
// first. Comparisons other than Eq, and Or at any depth, never use an index.
std::optional<IndexChoice> choose_index(std::span<const schema::IndexDef> indexes, const Predicate& predicate);

// Never fails and reads nothing but its arguments. `indexes` in the order
// the catalog stores them.
Plan plan_query(uint32_t collection_id, std::span<const schema::IndexDef> indexes, const Query& query);

// The query's collection in `catalog`, planned; SchemaError::UnknownCollectionId
// when there is none. The first steps of every executor.
Result<Plan> plan_in_catalog(const catalog::state::Catalog& catalog, const Query& query);

// The plan text: "Plan:" and one line per part of the plan, each ending in a
// line feed; SchemaError::UnknownCollectionId for an unknown collection.
Result<std::string> explain_query(const catalog::state::Catalog& catalog, const Query& query);

// Debug forms of the plan text.
// NaN, inf, -inf; plain notation with at least one digit after the point when
// the magnitude is zero or in [1e-4, 1e16) ("0.5", "-0.0", "1234.5");
// otherwise exponent form ("1e16", "2.5e20", "1.5e-7"). Shortest digits that
// read back to the same value.
std::string float64_debug_text(double v);
// Int64(-5), String("x"), Bytes([1, 2, 255]), Float64(1e16), ...
std::string scalar_debug_text(const ScalarValue& value);
// Eq { path: FieldPath(["age"]), value: Int64(30) }, And([...]), Or([...])
std::string predicate_debug_text(const Predicate& predicate);

// ---- evaluation (eval.cpp) --------------------------------------------------

// Values of different kinds, and a Float64 NaN against anything, are
// unordered; -0.0 and 0.0 are equivalent; strings and bytes bytewise.
std::partial_ordering scalar_partial_cmp(const ScalarValue& a, const ScalarValue& b);

// A comparison is false when the row has no scalar at its path (absent,
// null, a list, an object, or a path through a non-object). Eq needs the
// same kind: Int64 5, Uint64 5 and Timestamp 5 are three values. An empty
// And is true, an empty Or false.
bool eval_predicate(const Row& row, const Predicate& predicate);

// The row order of the in-memory sort, by the rows' values at the ordering
// path (nothing when absent). It extends scalar_partial_cmp to a total
// preorder, so the sort is well defined: present values before absent ones;
// values of different kinds by kind (Bool, Int64, Uint64, Float64, String,
// Bytes, Uuid, Timestamp); Float64 NaNs after every other Float64 and equal
// to each other; -0.0 equal to 0.0. Desc reverses the whole order.
std::weak_ordering order_values(const std::optional<ScalarValue>& x, const std::optional<ScalarValue>& y,
                                OrderDirection direction);

// Sorts stably by `order_by` (equal rows keep their order, under Desc as
// well), then cuts to the first `limit` rows.
void apply_order_by_and_limit(std::vector<Row>& rows, const std::optional<OrderBy>& order_by,
                              const std::optional<uint64_t>& limit);

// ---- execution (execute.cpp) ------------------------------------------------

// Every row of the query, ordered and limited: filtering and ordering come
// before the limit for every plan. Fails only with UnknownCollectionId,
// before anything is read.
Result<std::vector<Row>> execute_query(const catalog::state::Catalog& catalog, const index::IndexState& indexes,
                                       const db::LatestRows& latest, const Query& query);

// Receives a row and its primary key's canonical bytes; returns false to
// stop the visit.
using RowVisitor = std::function<bool(const Bytes& pk, const Row& row)>;

// The rows execute_query returns for a query without ordering, in the same
// order (that of execute_query_iter too), handed to `visit` by reference
// instead of copied: each reference is valid only during its call, under
// the database mutex. Fails as execute_query does. An ordered query is a
// broken invariant.
Status visit_query_rows(const catalog::state::Catalog& catalog, const index::IndexState& indexes,
                        const db::LatestRows& latest, const Query& query, const RowVisitor& visit);

// The same rows as a QueryRowIter. A query with an ordering is run by
// execute_query and handed out materialised; any other streams: the
// iterator reads `latest` as it is pulled, so the caller holds the database
// mutex from this call until the iterator is dropped (see operators.h).
Result<operators::QueryRowIter> execute_query_iter(const catalog::state::Catalog& catalog,
                                                   const index::IndexState& indexes, const db::LatestRows& latest,
                                                   const Query& query);

// The source that gives the keys of the plan's rows, filtered but neither
// ordered nor limited: a ScanSource, an IndexUniqueSource or an
// IndexNonUniqueSource. Reads the index state now and `latest` as it is
// pulled.
std::unique_ptr<operators::StoredRowSource> make_base_source(const index::IndexState& indexes,
                                                             const db::LatestRows& latest, Plan plan);

}  // namespace quelm::query::planner
