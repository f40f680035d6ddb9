// The materialising and the streaming executor.
#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "query/planner.h"

namespace quelm::query::planner {

namespace {

using operators::CollectionWalk;
using operators::IndexRowFilter;

// The key of the other zero when `value` is a Float64 zero: the two zeros are
// one value to every filter but two keys to an index.
std::optional<Bytes> zero_twin_key(const ScalarValue& value) {
  const double* d = value.get_if<ScalarValue::Kind::Float64>();
  if (!d || *d != 0.0) return std::nullopt;
  return ScalarValue::of_f64(-*d).canonical_key_bytes();
}

// The primary keys an index holds for the lookup's value, in ascending byte
// order: one for a unique index (two for a Float64 zero held under both
// zeros), the posting list (both lists merged) for a non-unique one.
std::vector<Bytes> index_pks(const index::IndexState& indexes, const IndexLookup& lookup) {
  const std::optional<Bytes> twin = zero_twin_key(lookup.key_eq.value);
  std::vector<Bytes> pks;
  if (lookup.kind == schema::IndexKind::Unique) {
    if (std::optional<Bytes> pk = indexes.unique_lookup(lookup.collection_id, lookup.index_name, lookup.key)) {
      pks.push_back(std::move(*pk));
    }
    if (twin) {
      if (std::optional<Bytes> pk = indexes.unique_lookup(lookup.collection_id, lookup.index_name, *twin)) {
        pks.push_back(std::move(*pk));
      }
    }
    // At most two keys: put them in order and drop a repeat.
    if (pks.size() == 2) {
      if (pks[0] == pks[1]) {
        pks.pop_back();
      } else if (pks[1] < pks[0]) {
        std::swap(pks[0], pks[1]);
      }
    }
    return pks;
  }
  pks = indexes.non_unique_lookup(lookup.collection_id, lookup.index_name, lookup.key).value_or(std::vector<Bytes>{});
  if (twin) {
    std::optional<std::vector<Bytes>> more = indexes.non_unique_lookup(lookup.collection_id, lookup.index_name, *twin);
    if (more && !more->empty()) {
      std::vector<Bytes> merged;
      merged.reserve(pks.size() + more->size());
      std::set_union(std::make_move_iterator(pks.begin()), std::make_move_iterator(pks.end()),
                     std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()),
                     std::back_inserter(merged));
      pks = std::move(merged);
    }
  }
  return pks;
}

}  // namespace

std::unique_ptr<operators::StoredRowSource> make_base_source(const index::IndexState& indexes,
                                                             const db::LatestRows& latest, Plan plan) {
  if (auto* scan = std::get_if<CollectionScan>(&plan)) {
    return std::make_unique<operators::ScanSource>(latest, scan->collection_id, std::move(scan->predicate));
  }
  IndexLookup& lookup = std::get<IndexLookup>(plan);
  std::vector<Bytes> pks = index_pks(indexes, lookup);
  IndexRowFilter filter{std::move(lookup.key_eq), std::move(lookup.residual)};
  if (lookup.kind == schema::IndexKind::Unique) {
    return std::make_unique<operators::IndexUniqueSource>(latest, lookup.collection_id, std::move(pks),
                                                          std::move(filter));
  }
  return std::make_unique<operators::IndexNonUniqueSource>(latest, lookup.collection_id, std::move(pks),
                                                           std::move(filter));
}

namespace {

// Hands `visit` the rows of `plan` and their primary keys by reference, in
// the order they are collected (filtered, not ordered), until `enough` have
// been visited or `visit` asks to stop.
void collect_rows(Plan& plan, const index::IndexState& indexes, const db::LatestRows& latest, uint64_t enough,
                  const RowVisitor& visit) {
  uint64_t visited = 0;
  if (auto* scan = std::get_if<CollectionScan>(&plan)) {
    CollectionWalk walk(latest, scan->collection_id);
    while (visited < enough) {
      CollectionWalk::Entry entry = walk.next();
      if (!entry) break;
      if (!scan->predicate || eval_predicate(*entry.row, *scan->predicate)) {
        ++visited;
        if (!visit(*entry.pk, *entry.row)) return;
      }
    }
    return;
  }
  IndexLookup& lookup = std::get<IndexLookup>(plan);
  const std::vector<Bytes> pks = index_pks(indexes, lookup);
  const IndexRowFilter filter{std::move(lookup.key_eq), std::move(lookup.residual)};
  for (const Bytes& pk : pks) {
    if (visited >= enough) break;
    const std::optional<Row> row = operators::find_row(latest, lookup.collection_id, pk);
    if (row && filter.passes(*row)) {
      ++visited;
      if (!visit(pk, *row)) return;
    }
  }
}

}  // namespace

Result<std::vector<Row>> execute_query(const catalog::state::Catalog& catalog, const index::IndexState& indexes,
                                       const db::LatestRows& latest, const Query& query) {
  Plan plan = QUELM_TRY(plan_in_catalog(catalog, query));
  // Without an ordering the limit keeps the first rows collected, so
  // collecting can stop there.
  const uint64_t enough = !plan_order_by(plan) && plan_limit(plan) ? *plan_limit(plan) : UINT64_MAX;
  std::vector<Row> rows;
  collect_rows(plan, indexes, latest, enough, [&rows](const Bytes&, const Row& row) {
    rows.push_back(row);
    return true;
  });
  apply_order_by_and_limit(rows, plan_order_by(plan), plan_limit(plan));
  return rows;
}

Status visit_query_rows(const catalog::state::Catalog& catalog, const index::IndexState& indexes,
                        const db::LatestRows& latest, const Query& query, const RowVisitor& visit) {
  QUELM_INVARIANT(!query.order_by, "rows of an ordered query visited unsorted");
  Plan plan = QUELM_TRY(plan_in_catalog(catalog, query));
  collect_rows(plan, indexes, latest, plan_limit(plan).value_or(UINT64_MAX), visit);
  return {};
}

Result<operators::QueryRowIter> execute_query_iter(const catalog::state::Catalog& catalog,
                                                   const index::IndexState& indexes, const db::LatestRows& latest,
                                                   const Query& query) {
  using operators::QueryRowIter;
  if (query.order_by) {
    std::vector<Row> rows = QUELM_TRY(execute_query(catalog, indexes, latest, query));
    return QueryRowIter::materialized(std::move(rows));
  }
  Plan plan = QUELM_TRY(plan_in_catalog(catalog, query));
  const std::optional<uint64_t> limit = plan_limit(plan);
  std::unique_ptr<operators::RowSource> source = make_base_source(indexes, latest, std::move(plan));
  if (limit) source = std::make_unique<operators::LimitOp>(std::move(source), *limit);
  return QueryRowIter::streaming(latest, std::move(source));
}

}  // namespace quelm::query::planner
