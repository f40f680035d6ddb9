// The executor of ordered queries that sorts outside memory, spilling sorted
// runs into the database file.
//
// execute_query_iter_with_spill_path collects the keys of a query's rows in
// chunks of at most MAX_RUN_ITEMS entries, sorts each chunk and appends it
// as a run (a Temp segment) past the end of the spill file, then merges the
// runs with a heap while the caller pulls rows. Only sort keys and primary
// keys go to disk; each row is looked up in LatestRows when it is pulled.
//
// Order. Every row with a value at the ordering path comes before every row
// without one; values compare by their sort key (kind code first, so values
// of different kinds fall in kind order; Float64 in IEEE totalOrder, -0.0
// before 0.0 and NaNs at the ends by sign); equal values by primary-key
// bytes. Desc is exactly that order reversed, ties and missing values
// included. This differs from the stable in-memory sort of planner.h, which
// keeps equal rows in the order they were collected.
//
// The spill area. From the call until the returned iterator is dropped, the
// ExternalSortSource holds the spill file open with its write lock
// (spill::TempSpillFile): commits of every other handle on the file, in this
// process or another, wait until the runs are cut away again, so the cut
// can never take a commit with it. Dropping the iterator, and every failure
// once the spill file is open, cuts the file back to its former length and
// syncs it. While the iterator lives, the calling thread must not call into
// any other handle of the same file (it would wait for the lock forever),
// and the operators.h contract holds: the database mutex stays held, the
// state read is not changed.
//
// A run that reads back wrong (its segment header or CRC-32C do not match,
// the read falls short, or a record is cut short) fails the query with an
// I/O error after the release; it never gives fewer rows.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "catalog/state.h"
#include "db/latest_rows.h"
#include "error.h"
#include "index.h"
#include "query/ast.h"
#include "packed_records.h"
#include "query/operators.h"
#include "record/scalar.h"
#include "spill.h"

namespace quelm::query::planner {

// Entries per in-memory chunk, hence per run.
inline constexpr size_t MAX_RUN_ITEMS = 2048;

// ---- sort keys and the in-memory chunk ----------------------------------------

// Appends the order-preserving bytes of `value`: its kind code, then a
// payload whose bytes compare (unsigned, a proper prefix first) as the
// values do.
void append_sort_key(Bytes& out, const record::scalar::ScalarValue& value);

// One entry of a chunk, as encode_run takes it. The collection is the
// query's, the same for all.
struct SortItem {
  Bytes key;  // the sort key; empty when missing
  Bytes pk;   // canonical key bytes of the primary key
  uint8_t missing = 0;  // 1 when the row has no value at the ordering path
};

// The entries waiting to become a run, packed so that adding allocates
// nothing once the buffers have grown and sorting moves only fixed records.
// Room for MAX_RUN_ITEMS entries is made once; emptying keeps it for the
// next run.
class SortChunk {
 public:
  SortChunk();

  // An entry for the row whose value at the ordering path is `value`
  // (nothing when it has none) and whose primary key is `pk`.
  void add(const std::optional<record::scalar::ScalarValue>& value, ByteView pk);
  // Sorts by missing flag, then sort key, then primary key, ascending; all
  // three descending under Desc. Only the first `keep` entries (at most
  // size()) are put in order, and only they go into the run.
  void sort(ast::OrderDirection direction, size_t keep);
  // The run payload (see encode_run) of the entries kept by the last sort,
  // in their order, in place of what `out` held: one buffer serves every
  // run. After a failure `out` holds nothing of use.
  Status encode_sorted(Bytes& out) const;

  size_t size() const { return entries_.size(); }
  bool full() const { return entries_.size() >= MAX_RUN_ITEMS; }
  void clear();

 private:
  // The fixed part of an entry; its pieces are the sort key and the
  // primary key.
  struct Head {
    // The first 16 bytes of the key, zero-padded, as two big-endian words:
    // most comparisons of a sort end on them, without reaching the bytes.
    uint64_t high;
    uint64_t low;
    uint8_t missing;
  };
  using Entries = PackedRecords<Head, 2>;
  using Entry = Entries::Record;
  ByteView key_of(const Entry& e) const { return entries_.piece(e, 0); }
  ByteView pk_of(const Entry& e) const { return entries_.piece(e, 1); }
  // The ascending order of two entries whose heads are equal.
  std::strong_ordering tail_order(const Entry& a, const Entry& b) const;

  Entries entries_;
  Bytes key_;  // the sort key being made, reused
  size_t kept_ = 0;
};

// ---- runs -----------------------------------------------------------------------

// A run payload: per entry, in order, the missing flag (1 byte), the key
// length (u32 LE), the key, the primary-key length (u32 LE), the primary key.
// No header, count or checksum of its own: the Temp segment around it has one.
// A key or primary key too long for its length field fails with
// FormatError::ValueTooLong.
Result<Bytes> encode_run(std::span<const SortItem> sorted);

// One record of a run, its bytes borrowed (from the RunReader's payload when
// read back).
struct RunRecord {
  uint8_t missing = 0;
  ByteView key;
  ByteView pk;
};

// One run's whole payload and a read position.
class RunReader {
 public:
  explicit RunReader(Bytes payload) : payload_(std::move(payload)) {}

  // The next record, nothing at the end of the payload, or, for a record cut
  // short, the I/O error "failed to fill whole buffer". The views stay valid
  // as long as the reader, even when it is moved.
  Result<std::optional<RunRecord>> next_item();

 private:
  Bytes payload_;
  size_t pos_ = 0;
};

// ---- the merge ------------------------------------------------------------------

// An element of the merge heap: the current record of run `run`.
struct HeapItem {
  ByteView key;
  ByteView pk;
  size_t run = 0;
  bool descending = false;
  uint8_t missing = 0;
};

// The heap's order: (missing flag, sort key, primary key), reversed unless
// `descending` is set. The heap gives its greatest item first, so the merge
// yields ascending entries under Asc and descending ones under Desc.
std::strong_ordering heap_order(const HeapItem& a, const HeapItem& b);

// Merges the runs of one sort while holding its spill area; see the top of
// this file. It gives an error only for a run that reads back wrong, and
// releases the spill area before it does.
class ExternalSortSource final : public operators::RowSource {
 public:
  // `heap` holds the first record of every non-empty run of `readers`.
  ExternalSortSource(uint32_t collection_id, ast::OrderDirection direction, spill::TempSpillFile spill,
                     std::vector<RunReader> readers, std::vector<HeapItem> heap);
  Result<std::optional<operators::RowKey>> next_key() override;

 private:
  std::vector<HeapItem> heap_;
  std::vector<RunReader> readers_;
  std::optional<spill::TempSpillFile> spill_;  // released early after a failure
  uint32_t collection_id_;
  bool descending_;
};

// ---- executors ------------------------------------------------------------------

// Where the reading handle last saw the end of the log, and the file's format
// minor. Another handle's writer may have died in the middle of a commit
// since; its unfinished frame is cut (as the next open or the next writer
// would cut it) before any run is appended behind it.
struct KnownLog {
  uint64_t end = 0;
  uint16_t format_minor = 0;
};

// The executor of the DB-API cursor, which passes the database file's own
// path. Without an ordering: execute_query_iter. With one but no spill path:
// execute_query, handed out materialised. Otherwise the external sort over
// the spill file at `spill_path`, opened anew (it must exist): a failure to
// open it is DbError::Io with the system's error, and nothing is written.
// An unknown collection fails before the spill file is opened. With
// `known_log`, an unfinished frame past known_log.end is cut first.
Result<operators::QueryRowIter> execute_query_iter_with_spill_path(const catalog::state::Catalog& catalog,
                                                                   const index::IndexState& indexes,
                                                                   const db::LatestRows& latest, const ast::Query& query,
                                                                   std::optional<std::string_view> spill_path,
                                                                   std::optional<KnownLog> known_log = std::nullopt);

// The external sort of an ordered `query` through a spill area the caller
// set up: what execute_query_iter_with_spill_path runs once the spill file
// is open. The spill area is released when the iterator is dropped, or
// before any error is returned.
Result<operators::QueryRowIter> execute_query_iter_with_spill(const catalog::state::Catalog& catalog,
                                                              const index::IndexState& indexes,
                                                              const db::LatestRows& latest, const ast::Query& query,
                                                              spill::TempSpillFile spill);

}  // namespace quelm::query::planner
