// Ordered queries over a database file: the external sort through the
// file's spill area (runs written, merged and cut away, one sync) against
// the in-memory sort, for a whole result and for its first 1000 rows.
// One item = one row the query matched.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"
#include "query/external_sort.h"

namespace {

using quelm::db::Database;
using quelm::query::ast::OrderBy;
using quelm::query::ast::OrderDirection;
using quelm::query::ast::Query;
using quelm::record::row_value::Row;
using quelm::record::row_value::RowValue;
using quelm::record::scalar::ScalarValue;
using quelm::schema::FieldDef;
using quelm::schema::FieldPath;
using quelm::schema::Type;

struct Loaded {
  std::filesystem::path path;
  Database db;
  uint32_t collection;
  ~Loaded() { std::filesystem::remove(path); }
};

// A file of `rows` rows (id, name, score), kept for every run of one size.
Loaded& loaded(int64_t rows) {
  static std::unique_ptr<Loaded> kept;
  if (kept && static_cast<int64_t>(kept->db.latest().size()) == rows) return *kept;
  kept.reset();
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quelm-sort-bench-" + std::to_string(::getpid()) + ".quelm");
  std::filesystem::remove(path);
  Database db = Database::open(path.string()).value();
  std::vector<FieldDef> fields = {
      FieldDef{FieldPath::single("id"), Type(Type::Kind::Int64), {}},
      FieldDef{FieldPath::single("name"), Type(Type::Kind::String), {}},
      FieldDef{FieldPath::single("score"), Type(Type::Kind::Int64), {}},
  };
  const uint32_t id = db.register_collection_with_indexes("rows", std::move(fields), {}, "id").value().first;
  (void)db.begin_transaction();
  for (int64_t i = 0; i < rows; ++i) {
    (void)db.insert(id, Row{{"id", RowValue::from_scalar(ScalarValue::of_i64(i))},
                            {"name", RowValue::from_scalar(ScalarValue::of_string("row-" + std::to_string(i)))},
                            {"score", RowValue::from_scalar(ScalarValue::of_i64((i * 7919) % 100'003))}});
  }
  (void)db.commit_txn_staging();
  kept.reset(new Loaded{path, std::move(db), id});
  return *kept;
}

// Args: rows, limit (0: none), spill (1: external sort, 0: in memory).
void BM_OrderBy(benchmark::State& state) {
  Loaded& f = loaded(state.range(0));
  Query q;
  q.collection_id = f.collection;
  q.order_by = OrderBy{FieldPath::single("score"), OrderDirection::Asc};
  if (state.range(1) != 0) q.limit = static_cast<uint64_t>(state.range(1));
  const std::optional<std::string_view> spill =
      state.range(2) != 0 ? std::optional<std::string_view>(f.path.native()) : std::nullopt;
  for (auto _ : state) {
    auto it = quelm::query::planner::execute_query_iter_with_spill_path(f.db.catalog(), f.db.indexes(),
                                                                         f.db.latest(), q, spill);
    if (!it) {
      state.SkipWithError(it.error().text().c_str());
      break;
    }
    size_t n = 0;
    while (true) {
      auto row = it->next();
      if (!row || !*row) break;
      benchmark::DoNotOptimize(**row);
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OrderBy)
    ->ArgNames({"rows", "limit", "spill"})
    ->Args({30'000, 1000, 1})
    ->Args({30'000, 1000, 0})
    ->Args({100'000, 0, 1})
    ->Args({100'000, 0, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
