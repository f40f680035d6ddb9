// The external merge sort: sort keys, runs, the merge and the executor.
#include "query/external_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <utility>

#include "byte_reader.h"
#include "db/database.h"
#include "db/recover.h"
#include "query/planner.h"

namespace quelm::query::planner {

namespace {

using ast::OrderBy;
using ast::OrderDirection;
using operators::QueryRowIter;
using operators::RowKey;
using operators::RowSource;
using record::row_value::Row;
using record::scalar::ScalarValue;

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;

// Most significant byte first, so that the bytes compare as the number does.
void put_u64_be(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint64_t get_u64_be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::strong_ordering compare_bytes(ByteView a, ByteView b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

// The ascending order of run entries: present values before missing ones,
// then sort keys, then primary keys, all bytewise.
std::strong_ordering entry_order(uint8_t a_missing, ByteView a_key, ByteView a_pk, uint8_t b_missing,
                                 ByteView b_key, ByteView b_pk) {
  if (const std::strong_ordering c = a_missing <=> b_missing; c != 0) return c;
  if (const std::strong_ordering c = compare_bytes(a_key, b_key); c != 0) return c;
  return compare_bytes(a_pk, b_pk);
}

// A run was checked against its checksum when it was read back, so a record
// cut short means the run is not what was written; the query must fail
// rather than end early with fewer rows.
struct CutShortRun {
  static DbError error() { return IoError::eof("failed to fill whole buffer"); }
};

// The run payload of `entries` in their order, each seen through
// `record_of` (entry -> RunRecord), in place of what `out` held.
template <class Entries, class RecordOf>
Status encode_records_into(Bytes& out, const Entries& entries, RecordOf record_of) {
  size_t total = 0;
  for (const auto& entry : entries) {
    const RunRecord r = record_of(entry);
    // A text of the longest length a row may hold gains a byte in its key.
    QUELM_TRY_VOID(record::scalar::check_encodable_length(r.key.size()));
    QUELM_TRY_VOID(record::scalar::check_encodable_length(r.pk.size()));
    total += 1 + 4 + r.key.size() + 4 + r.pk.size();
  }
  out.clear();
  out.reserve(total);
  for (const auto& entry : entries) {
    const RunRecord r = record_of(entry);
    put_u8(out, r.missing);
    put_u32(out, static_cast<uint32_t>(r.key.size()));
    put_bytes(out, r.key);
    put_u32(out, static_cast<uint32_t>(r.pk.size()));
    put_bytes(out, r.pk);
  }
  return {};
}

bool heap_less(const HeapItem& a, const HeapItem& b) { return heap_order(a, b) < 0; }

HeapItem heap_item(const RunRecord& record, size_t run, bool descending) {
  return HeapItem{record.key, record.pk, run, descending, record.missing};
}

// The plan's base source: the rows' keys, filtered, neither ordered nor
// limited (the limit is applied after the merge).
Result<std::unique_ptr<operators::StoredRowSource>> base_source_of(const catalog::state::Catalog& catalog,
                                                                   const index::IndexState& indexes,
                                                                   const db::LatestRows& latest,
                                                                   const ast::Query& query) {
  Plan plan = QUELM_TRY(plan_in_catalog(catalog, query));
  return make_base_source(indexes, latest, std::move(plan));
}

// How many entries of a sorted chunk its run must hold. The merge gives at
// most `limit` entries, and a run's entry past its first `limit` comes after
// those `limit` in the merged order, so the merge can never reach it. A
// limit of 0 never merges at all; its runs are written whole.
size_t run_length(size_t chunk_size, std::optional<uint64_t> limit) {
  if (!limit || *limit == 0 || *limit >= chunk_size) return chunk_size;
  return static_cast<size_t>(*limit);
}

// Writes the runs of every row `base` gives, reads them back and hands the
// merge to the iterator. An error returns before the iterator exists, so
// `spill`, still held here, is released on the way out.
Result<QueryRowIter> sort_through_spill(const db::LatestRows& latest, operators::StoredRowSource& base,
                                        uint32_t collection_id, const OrderBy& order, std::optional<uint64_t> limit,
                                        spill::TempSpillFile spill) {
  struct Run {
    uint64_t offset;
    uint64_t length;
  };
  std::vector<Run> runs;
  SortChunk chunk;
  Bytes payload;
  auto flush = [&]() -> Status {
    chunk.sort(order.direction, run_length(chunk.size(), limit));
    QUELM_TRY_VOID(chunk.encode_sorted(payload));
    const uint64_t offset = QUELM_TRY(spill.append_temp_segment(payload));
    runs.push_back(Run{offset, payload.size()});
    chunk.clear();
    return {};
  };

  const std::vector<std::string>& path = order.path.segments();
  while (const db::StoredRow* row = base.next_stored()) {
    chunk.add(row->scalar_at(path), row->pk());
    if (chunk.full()) QUELM_TRY_VOID(flush());
  }
  if (chunk.size() > 0) QUELM_TRY_VOID(flush());

  const bool descending = order.direction == OrderDirection::Desc;
  std::vector<RunReader> readers;
  readers.reserve(runs.size());
  std::vector<HeapItem> heap;
  heap.reserve(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    readers.emplace_back(QUELM_TRY(spill.read_checked_temp_payload(runs[i].offset, runs[i].length)));
    const std::optional<RunRecord> first = QUELM_TRY(readers.back().next_item());
    if (first) heap.push_back(heap_item(*first, i, descending));
  }
  std::make_heap(heap.begin(), heap.end(), heap_less);

  std::unique_ptr<RowSource> source = std::make_unique<ExternalSortSource>(
      collection_id, order.direction, std::move(spill), std::move(readers), std::move(heap));
  if (limit) source = std::make_unique<operators::LimitOp>(std::move(source), *limit);
  return QueryRowIter::streaming(latest, std::move(source));
}

}  // namespace

// ---- sort keys and the in-memory chunk ----------------------------------------

void append_sort_key(Bytes& out, const ScalarValue& value) {
  using Kind = ScalarValue::Kind;
  out.push_back(value.tag());
  switch (value.kind()) {
    case Kind::Bool: out.push_back(value.get<Kind::Bool>() ? 1 : 0); break;
    case Kind::Int64: put_u64_be(out, static_cast<uint64_t>(value.get<Kind::Int64>()) ^ SIGN_BIT); break;
    case Kind::Uint64: put_u64_be(out, value.get<Kind::Uint64>()); break;
    case Kind::Float64: {
      // IEEE totalOrder: positive patterns above every negative one, the
      // negative ones inverted so that larger magnitudes come first.
      const uint64_t bits = std::bit_cast<uint64_t>(value.get<Kind::Float64>());
      put_u64_be(out, (bits & SIGN_BIT) != 0 ? ~bits : bits | SIGN_BIT);
      break;
    }
    case Kind::String: put_bytes(out, std::string_view(value.get<Kind::String>())); break;
    case Kind::Bytes: put_bytes(out, ByteView(value.get<Kind::Bytes>())); break;
    case Kind::Uuid: put_bytes(out, ByteView(value.get<Kind::Uuid>())); break;
    case Kind::Timestamp:
      put_u64_be(out, static_cast<uint64_t>(value.get<Kind::Timestamp>().value) ^ SIGN_BIT);
      break;
    default: QUELM_INVARIANT(false, "sort key of a non-primitive kind");
  }
}

SortChunk::SortChunk() { entries_.reserve(MAX_RUN_ITEMS); }

void SortChunk::add(const std::optional<ScalarValue>& value, ByteView pk) {
  QUELM_INVARIANT(!full(), "sort chunk added to while full");
  key_.clear();
  if (value) append_sort_key(key_, *value);
  std::array<uint8_t, 16> head{};
  std::copy_n(key_.begin(), std::min(key_.size(), head.size()), head.begin());
  entries_.push_back(Head{get_u64_be(head.data()), get_u64_be(head.data() + 8), static_cast<uint8_t>(value ? 0 : 1)},
                     {key_, pk});
}

void SortChunk::clear() {
  entries_.clear();
  kept_ = 0;
}

std::strong_ordering SortChunk::tail_order(const Entry& a, const Entry& b) const {
  constexpr size_t HEAD_LEN = sizeof(Head::high) + sizeof(Head::low);
  const size_t a_len = a.len[0];
  const size_t b_len = b.len[0];
  // Keys that both fit in their heads differ at most in length (the padding
  // zeros), and the shorter is a prefix of the longer.
  const std::strong_ordering c =
      a_len <= HEAD_LEN && b_len <= HEAD_LEN ? a_len <=> b_len : compare_bytes(key_of(a), key_of(b));
  if (c != 0) return c;
  return compare_bytes(pk_of(a), pk_of(b));
}

void SortChunk::sort(OrderDirection direction, size_t keep) {
  QUELM_INVARIANT(keep <= entries_.size(), "more sorted entries kept than a chunk holds");
  auto ascending = [this](const Entry& a, const Entry& b) {
    if (a.head.missing != b.head.missing) return a.head.missing < b.head.missing;
    if (a.head.high != b.head.high) return a.head.high < b.head.high;
    if (a.head.low != b.head.low) return a.head.low < b.head.low;
    return tail_order(a, b) < 0;
  };
  // Primary keys are unique within a collection, so no two entries are
  // equal and an unstable sort gives the one order there is.
  auto sort_by = [&](auto before) {
    const std::span<Entry> entries = entries_.records();
    const auto first = entries.begin();
    const auto end = entries.end();
    const auto kept_end = first + static_cast<std::ptrdiff_t>(keep);
    if (kept_end != end) std::nth_element(first, kept_end, end, before);
    std::sort(first, kept_end, before);
  };
  if (direction == OrderDirection::Desc) {
    sort_by([&](const Entry& a, const Entry& b) { return ascending(b, a); });
  } else {
    sort_by(ascending);
  }
  kept_ = keep;
}

Status SortChunk::encode_sorted(Bytes& out) const {
  return encode_records_into(out, entries_.records().first(kept_), [this](const Entry& e) {
    return RunRecord{e.head.missing, key_of(e), pk_of(e)};
  });
}

// ---- runs -----------------------------------------------------------------------

Result<Bytes> encode_run(std::span<const SortItem> sorted) {
  Bytes out;
  QUELM_TRY_VOID(encode_records_into(out, sorted, [](const SortItem& item) {
    return RunRecord{item.missing, ByteView(item.key), ByteView(item.pk)};
  }));
  return out;
}

Result<std::optional<RunRecord>> RunReader::next_item() {
  if (pos_ >= payload_.size()) return std::nullopt;
  ByteReader<CutShortRun> in(payload_, pos_);
  RunRecord record;
  record.missing = QUELM_TRY(in.take_u8());
  const uint32_t key_len = QUELM_TRY(in.take_u32());
  record.key = QUELM_TRY(in.take_view(key_len));
  const uint32_t pk_len = QUELM_TRY(in.take_u32());
  record.pk = QUELM_TRY(in.take_view(pk_len));
  pos_ = in.position();
  return record;
}

// ---- the merge ------------------------------------------------------------------

std::strong_ordering heap_order(const HeapItem& a, const HeapItem& b) {
  const std::strong_ordering c = entry_order(a.missing, a.key, a.pk, b.missing, b.key, b.pk);
  return a.descending ? c : 0 <=> c;
}

ExternalSortSource::ExternalSortSource(uint32_t collection_id, OrderDirection direction, spill::TempSpillFile spill,
                                       std::vector<RunReader> readers, std::vector<HeapItem> heap)
    : heap_(std::move(heap)),
      readers_(std::move(readers)),
      spill_(std::move(spill)),
      collection_id_(collection_id),
      descending_(direction == OrderDirection::Desc) {}

Result<std::optional<RowKey>> ExternalSortSource::next_key() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), heap_less);
  const HeapItem top = heap_.back();
  heap_.pop_back();
  Result<std::optional<RunRecord>> next = readers_[top.run].next_item();
  if (!next) {
    // Nothing more can be trusted; the spill area goes now, not at drop.
    heap_.clear();
    spill_.reset();
    return fail(std::move(next).error());
  }
  if (*next) {
    heap_.push_back(heap_item(**next, top.run, descending_));
    std::push_heap(heap_.begin(), heap_.end(), heap_less);
  }
  return RowKey{collection_id_, Bytes(top.pk.begin(), top.pk.end())};
}

// ---- executors ------------------------------------------------------------------

namespace {

// Only what other handles appended since `log.end` is walked; a file that is
// shorter than that was cut by someone else and is left alone.
Status cut_unfinished_tail(spill::TempSpillFile& spill, const KnownLog& log) {
  if (spill.base_len() <= log.end) return {};
  const db::recover::RecoveryEnd tail =
      QUELM_TRY(db::recover::truncate_end_for_recovery(spill.store(), log.end, log.format_minor));
  if (tail.safe_end < spill.base_len()) QUELM_TRY_VOID(spill.cut_base_to(tail.safe_end));
  return {};
}

}  // namespace

Result<QueryRowIter> execute_query_iter_with_spill_path(const catalog::state::Catalog& catalog,
                                                        const index::IndexState& indexes,
                                                        const db::LatestRows& latest, const ast::Query& query,
                                                        std::optional<std::string_view> spill_path,
                                                        std::optional<KnownLog> known_log) {
  if (!query.order_by) return execute_query_iter(catalog, indexes, latest, query);
  if (!spill_path) return QueryRowIter::materialized(QUELM_TRY(execute_query(catalog, indexes, latest, query)));
  std::unique_ptr<operators::StoredRowSource> base = QUELM_TRY(base_source_of(catalog, indexes, latest, query));
  spill::TempSpillFile spill = QUELM_TRY(spill::TempSpillFile::open(*spill_path));
  if (known_log) QUELM_TRY_VOID(cut_unfinished_tail(spill, *known_log));
  return sort_through_spill(latest, *base, query.collection_id, *query.order_by, query.limit, std::move(spill));
}

Result<QueryRowIter> execute_query_iter_with_spill(const catalog::state::Catalog& catalog,
                                                   const index::IndexState& indexes, const db::LatestRows& latest,
                                                   const ast::Query& query, spill::TempSpillFile spill) {
  QUELM_INVARIANT(query.order_by.has_value(), "external sort of a query without an ordering");
  std::unique_ptr<operators::StoredRowSource> base = QUELM_TRY(base_source_of(catalog, indexes, latest, query));
  return sort_through_spill(latest, *base, query.collection_id, *query.order_by, query.limit, std::move(spill));
}

}  // namespace quelm::query::planner
