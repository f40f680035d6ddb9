#include "query/operators.h"

#include <utility>

#include "query/planner.h"

namespace quelm::query::operators {

// ---- reading LatestRows -----------------------------------------------------

std::optional<Row> find_row(const db::LatestRows& latest, uint32_t collection_id, ByteView pk) {
  const db::StoredRow* row = latest.find(collection_id, pk);
  if (row == nullptr) return std::nullopt;
  return row->row();
}

const db::StoredRow* find_stored_row(const db::LatestRows& latest, uint32_t collection_id, ByteView pk) {
  return latest.find(collection_id, pk);
}

const Row& CollectionWalk::LazyRow::operator*() const {
  if (!walk_->row_) walk_->row_.emplace(walk_->current_->row());
  return *walk_->row_;
}

CollectionWalk::CollectionWalk(const db::LatestRows& latest, uint32_t collection_id)
    : walk_(latest.walk(collection_id)) {
  for (const db::StoredRow*& row : ahead_) {
    row = walk_.next();
    if (row != nullptr) __builtin_prefetch(row);
  }
}

const db::StoredRow* CollectionWalk::next_stored() {
  row_.reset();
  const db::StoredRow* row = ahead_[ahead_pos_];
  if (row == nullptr) return nullptr;
  const db::StoredRow* later = walk_.next();
  if (later != nullptr) __builtin_prefetch(later);
  ahead_[ahead_pos_] = later;
  ahead_pos_ = (ahead_pos_ + 1) % AHEAD;
  return row;
}

CollectionWalk::Entry CollectionWalk::next() {
  current_ = next_stored();
  if (current_ == nullptr) return Entry{};
  pk_.assign(current_->pk().begin(), current_->pk().end());
  Entry entry{&pk_, LazyRow{}, current_};
  entry.row.walk_ = this;
  return entry;
}

// ---- sources ----------------------------------------------------------------

Result<std::optional<RowKey>> StoredRowSource::next_key() {
  const db::StoredRow* row = next_stored();
  if (row == nullptr) return std::nullopt;
  return RowKey{collection_id_, Bytes(row->pk().begin(), row->pk().end())};
}

ScanSource::ScanSource(const db::LatestRows& latest, uint32_t collection_id, std::optional<Predicate> predicate)
    : StoredRowSource(collection_id), predicate_(std::move(predicate)), walk_(latest, collection_id) {}

const db::StoredRow* ScanSource::next_stored() {
  if (!predicate_) return walk_.next_stored();
  while (CollectionWalk::Entry entry = walk_.next()) {
    if (planner::eval_predicate(*entry.row, *predicate_)) return entry.stored;
  }
  return nullptr;
}

bool IndexRowFilter::passes(const Row& row) const {
  return planner::eval_predicate(row, key_eq) && (!residual || planner::eval_predicate(row, *residual));
}

IndexKeysSource::IndexKeysSource(const db::LatestRows& latest, uint32_t collection_id, std::vector<Bytes> pks,
                                 IndexRowFilter filter)
    : StoredRowSource(collection_id), filter_(std::move(filter)), pks_(std::move(pks)), latest_(latest) {}

const db::StoredRow* IndexKeysSource::next_stored() {
  while (next_ < pks_.size()) {
    const db::StoredRow* row = find_stored_row(latest_, collection_id_, pks_[next_++]);
    if (row != nullptr && filter_.passes(row->row())) return row;
  }
  return nullptr;
}

LimitOp::LimitOp(std::unique_ptr<RowSource> inner, uint64_t limit) : inner_(std::move(inner)), remaining_(limit) {}

Result<std::optional<RowKey>> LimitOp::next_key() {
  if (remaining_ == 0) return std::nullopt;
  Result<std::optional<RowKey>> key = inner_->next_key();
  if (key && *key) --remaining_;
  return key;
}

// ---- the row iterator -------------------------------------------------------

QueryRowIter QueryRowIter::materialized(std::vector<Row> rows) {
  return QueryRowIter(Materialized{std::move(rows), 0});
}

QueryRowIter QueryRowIter::streaming(const db::LatestRows& latest, std::unique_ptr<RowSource> source) {
  return QueryRowIter(Streaming{&latest, std::move(source)});
}

Result<std::optional<Row>> QueryRowIter::next() {
  if (Materialized* m = std::get_if<Materialized>(&state_)) {
    if (m->position >= m->rows.size()) return std::nullopt;
    return m->rows[m->position++];
  }
  Streaming& s = std::get<Streaming>(state_);
  while (true) {
    std::optional<RowKey> key = QUELM_TRY(s.source->next_key());
    if (!key) return std::nullopt;
    if (std::optional<Row> row = find_row(*s.latest, key->collection_id, key->pk)) return row;
  }
}

Result<std::optional<RowKey>> QueryRowIter::next_key() {
  Streaming* s = std::get_if<Streaming>(&state_);
  QUELM_INVARIANT(s != nullptr, "keys asked of a materialised row iterator");
  return s->source->next_key();
}

}  // namespace quelm::query::operators
