// Throughput of the segment log's hot loops: the checksum alone, and a full
// verifying scan of a log, in memory and through a file's page cache.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "checksum.h"
#include "file_format.h"
#include "segments/header.h"
#include "segments/reader.h"
#include "segments/writer.h"
#include "storage.h"

namespace {

using namespace quelm;

Bytes filler(size_t n) {
  Bytes b(n);
  uint32_t x = 0x9e3779b9;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

void BM_Crc32c(benchmark::State& state) {
  const Bytes data = filler(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(checksum::crc32c(data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(4 << 10)->Arg(1 << 20);

// Fills `store` with a log of `count` Record segments of `payload_len` bytes
// each and returns the log's length in bytes.
uint64_t build_log(storage::Store& store, int64_t count, int64_t payload_len) {
  (void)store.write_all_at(0, Bytes(LOG_START, 0));
  segments::writer::SegmentWriter writer(store, LOG_START);
  const Bytes payload = filler(static_cast<size_t>(payload_len));
  for (int64_t i = 0; i < count; ++i) {
    (void)writer.append(segments::header::SegmentHeader{segments::header::SegmentType::Record},
                        payload);
  }
  return writer.pos() - LOG_START;
}

void scan_loop(benchmark::State& state, const storage::Store& store, uint64_t log_len) {
  for (auto _ : state) {
    auto metas = segments::reader::scan_segments(store, LOG_START);
    if (!metas || metas->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("scan failed");
      break;
    }
    benchmark::DoNotOptimize(metas->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log_len));
  state.counters["segments"] = static_cast<double>(state.range(0));
}

// Args: segment count, payload length.
void BM_ScanVecStore(benchmark::State& state) {
  storage::VecStore store;
  const uint64_t log_len = build_log(store, state.range(0), state.range(1));
  scan_loop(state, store, log_len);
}
BENCHMARK(BM_ScanVecStore)->Args({20000, 100})->Args({8, 1 << 20});

// The page cache is warm after the first pass, so this measures the cached
// read path (one status call per read) rather than the disk.
void BM_ScanFileStore(benchmark::State& state) {
  std::string path = (std::filesystem::temp_directory_path() / "quelm-bench-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  ::close(fd);
  {
    auto file = storage::open_file(path, storage::OpenMode::ReadWriteExisting);
    if (!file) {
      state.SkipWithError("open failed");
      std::filesystem::remove(path);
      return;
    }
    storage::FileStore store(std::move(*file));
    const uint64_t log_len = build_log(store, state.range(0), state.range(1));
    scan_loop(state, store, log_len);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ScanFileStore)->Args({20000, 100})->Args({8, 1 << 20});

}  // namespace
