// Row operations on an in-memory database: autocommit inserts, a bulk insert
// in one transaction, and lookups by primary key in a large collection.
// Rates are reported as items per second (one item = one row operation).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/database.h"

namespace {

using quelm::db::Database;
using quelm::record::row_value::Row;
using quelm::record::row_value::RowValue;
using quelm::record::scalar::ScalarValue;
using quelm::schema::FieldDef;
using quelm::schema::FieldPath;
using quelm::schema::IndexDef;
using quelm::schema::IndexKind;
using quelm::schema::Type;

struct Fixture {
  Database db;
  uint32_t collection;
};

Fixture new_fixture() {
  Database db = Database::open_in_memory().value();
  std::vector<FieldDef> fields = {
      FieldDef{FieldPath::single("id"), Type(Type::Kind::Int64), {}},
      FieldDef{FieldPath::single("name"), Type(Type::Kind::String), {}},
      FieldDef{FieldPath::single("score"), Type::optional(Type(Type::Kind::Int64)), {}},
  };
  std::vector<IndexDef> indexes = {IndexDef{"by_score", FieldPath::single("score"), IndexKind::NonUnique}};
  uint32_t id = db.register_collection_with_indexes("rows", std::move(fields), std::move(indexes), "id").value().first;
  return Fixture{std::move(db), id};
}

Row make_row(int64_t id) {
  return Row{{"id", RowValue::from_scalar(ScalarValue::of_i64(id))},
             {"name", RowValue::from_scalar(ScalarValue::of_string("row-" + std::to_string(id)))},
             {"score", RowValue::from_scalar(ScalarValue::of_i64(id % 1000))}};
}

void BM_AutocommitInsert(benchmark::State& state) {
  Fixture f = new_fixture();
  int64_t next = 0;
  for (auto _ : state) {
    if (!f.db.insert(f.collection, make_row(next++))) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutocommitInsert);

void BM_InsertInOneTransaction(benchmark::State& state) {
  const int64_t rows = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Fixture f = new_fixture();
    state.ResumeTiming();
    if (!f.db.begin_transaction()) state.SkipWithError("begin failed");
    for (int64_t i = 0; i < rows; ++i) {
      if (!f.db.insert(f.collection, make_row(i))) state.SkipWithError("insert failed");
    }
    if (!f.db.commit_txn_staging()) state.SkipWithError("commit failed");
    state.PauseTiming();
    {
      Fixture dropped = std::move(f);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_InsertInOneTransaction)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_GetByPrimaryKey(benchmark::State& state) {
  const int64_t rows = state.range(0);
  // Built once per run of this benchmark, outside the timed loop.
  static std::unique_ptr<Fixture> loaded;
  static int64_t loaded_rows = 0;
  if (!loaded || loaded_rows != rows) {
    loaded = std::make_unique<Fixture>(new_fixture());
    loaded_rows = rows;
    (void)loaded->db.begin_transaction();
    for (int64_t i = 0; i < rows; ++i) (void)loaded->db.insert(loaded->collection, make_row(i));
    if (!loaded->db.commit_txn_staging()) state.SkipWithError("load failed");
  }
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> pick(0, rows - 1);
  for (auto _ : state) {
    auto row = loaded->db.get(loaded->collection, ScalarValue::of_i64(pick(rng)));
    if (!row || !*row) state.SkipWithError("row not found");
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetByPrimaryKey)->Arg(10'000)->Arg(1'000'000);

}  // namespace
