// Compaction of a database whose every row was replaced five times: the time
// to build and write the compacted image, and how much smaller it is.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "db/database.h"
#include "schema.h"

namespace {

namespace fs = std::filesystem;
using namespace quelm;
using db::Database;
using record::row_value::Row;
using record::row_value::RowValue;
using record::scalar::ScalarValue;

constexpr int64_t kRows = 100'000;
constexpr int kReplaces = 5;
// Rows written per transaction while the source is built; the compacted
// image is the same whatever the batching.
constexpr int64_t kBatch = 1000;

schema::FieldDef field(const char* name, schema::Type::Kind kind) {
  return schema::FieldDef{schema::FieldPath::single(name), schema::Type(kind), {}};
}

Row make_row(int64_t id, int version) {
  return Row{{"id", RowValue::from_scalar(ScalarValue::of_i64(id))},
             {"name", RowValue::from_scalar(ScalarValue::of_string("user-" + std::to_string(id) + "-v" +
                                                                    std::to_string(version)))},
             {"score", RowValue::from_scalar(ScalarValue::of_i64((id * 7 + version) % 1000))}};
}

void check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().text().c_str());
    std::abort();
  }
}

// The source database file, built once in memory (its syncs cost nothing)
// and written out; removed with its directory when the process ends.
struct Source {
  fs::path dir;
  fs::path path;
  uint64_t size = 0;

  Source() {
    std::string tmpl = (fs::temp_directory_path() / "quelm-compact-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir / "source.qdb";

    Result<Database> opened = Database::open_in_memory();
    if (!opened) std::abort();
    Database db = std::move(*opened);
    auto id = db.register_collection_with_indexes(
        "users", {field("id", schema::Type::Kind::Int64), field("name", schema::Type::Kind::String),
                  field("score", schema::Type::Kind::Int64)},
        {schema::IndexDef{"by_name", schema::FieldPath::single("name"), schema::IndexKind::Unique},
         schema::IndexDef{"by_score", schema::FieldPath::single("score"), schema::IndexKind::NonUnique}},
        "id");
    if (!id) std::abort();
    for (int version = 0; version <= kReplaces; ++version) {
      for (int64_t start = 0; start < kRows; start += kBatch) {
        check(db.begin_transaction(), "begin");
        for (int64_t row = start; row < start + kBatch && row < kRows; ++row) {
          check(db.insert(id->first, make_row(row, version)), "insert");
        }
        check(db.commit_txn_staging(), "commit");
      }
    }
    const Bytes image = std::move(db).into_snapshot_bytes();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    size = image.size();
  }
  ~Source() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Source& source() {
  static const Source s;
  return s;
}

Database open_file(const fs::path& path) {
  Result<Database> db = Database::open(path.string());
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text().c_str());
    std::abort();
  }
  return std::move(*db);
}

void report_sizes(benchmark::State& state, uint64_t after) {
  state.counters["file_bytes_before"] = static_cast<double>(source().size);
  state.counters["file_bytes_after"] = static_cast<double>(after);
}

// Builds the image and writes it to another file, synced.
void BM_CompactTo(benchmark::State& state) {
  const Source& src = source();
  const Database db = open_file(src.path);
  const fs::path dest = src.dir / "dest.qdb";
  for (auto _ : state) {
    check(db.compact_to(dest.string()), "compact_to");
  }
  report_sizes(state, fs::file_size(dest));
}
BENCHMARK(BM_CompactTo)->Unit(benchmark::kMillisecond)->Iterations(3);

// Replaces the database's own file and reopens it; copying the source and
// the first open (a replay of every version of every row) are not timed.
void BM_CompactInPlace(benchmark::State& state) {
  const Source& src = source();
  const fs::path work = src.dir / "work.qdb";
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(src.path, work, fs::copy_options::overwrite_existing);
    Database db = open_file(work);
    state.ResumeTiming();
    check(db.compact_in_place(), "compact_in_place");
  }
  report_sizes(state, fs::file_size(work));
}
BENCHMARK(BM_CompactInPlace)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
