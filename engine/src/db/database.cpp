// Transactions, autocommit and the one path every frame takes to the store.
#include "db/database.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "db/recover.h"
#include "db/replay.h"
#include "db/undo.h"
#include "db/write.h"
#include "file_format.h"

namespace quelm::db {

namespace {

// Ids are only ever compared within one frame, so sticking at the top is
// harmless and a wrap to 0 is not needed.
uint64_t next_id_after(uint64_t id) { return id == std::numeric_limits<uint64_t>::max() ? id : id + 1; }

}  // namespace

Status Database::check_writable() const {
  if (write_block_) return fail(IoError::other(concat("database must be reopened: ", *write_block_)));
  return {};
}

Result<storage::FileLock> Database::lock_and_catch_up() {
  QUELM_TRY_VOID(check_writable());
  storage::FileLock lock = QUELM_TRY(store_->lock_exclusive());
  QUELM_TRY_VOID(catch_up());
  return lock;
}

Result<storage::FileLock> Database::lock_for_autocommit() {
  if (txn_staging_) return storage::FileLock{};
  return lock_and_catch_up();
}

Status Database::catch_up() {
  // Another handle may have raised an older header; this one writes by
  // what the file says. Minor 6 is never raised further.
  if (format_minor_ < file_format::CURRENT_FORMAT_MINOR) {
    std::array<uint8_t, file_format::FILE_HEADER_LEN> raw{};
    QUELM_TRY_VOID(store_->read_exact_at(0, raw));
    format_minor_ = std::max(format_minor_, QUELM_TRY(file_format::decode_header(raw)).format_minor);
  }

  const uint64_t end = QUELM_TRY(store_->len());
  if (end == known_end_) return {};
  if (end < known_end_) {
    // Nothing this engine does cuts a log below what it once committed.
    block_writes(concat("the database file was cut short by someone else (", known_end_, " to ", end, " bytes)"));
    return check_writable();
  }

  // A writer that died in the middle of its commit left an unfinished frame
  // at the end; it is cut here as the next open would cut it, or this
  // handle's frame would land behind it and the log would no longer open.
  const recover::RecoveryEnd tail = QUELM_TRY(recover::truncate_end_for_recovery(*store_, known_end_, format_minor_));
  if (tail.safe_end < end) {
    QUELM_TRY_VOID(store_->truncate(tail.safe_end));
    QUELM_TRY_VOID(store_->sync());
  }
  if (tail.safe_end == known_end_) return {};

  // The live state holds the open transaction's changes: what others
  // committed cannot be laid under them, so it waits for the transaction
  // to end, and the transaction cannot commit.
  if (txn_staging_) {
    txn_staging_->overtaken = true;
    return {};
  }

  Status replayed = replay::replay_tail_into(*store_, known_end_, format_minor_, catalog_, latest_, indexes_);
  if (!replayed) {
    // The live state may hold part of what was replayed.
    block_writes(concat("what another handle committed could not be read (", replayed.error().text(), ")"));
    return replayed;
  }
  known_end_ = tail.safe_end;
  return {};
}

Status Database::ensure_header_v0_5() {
  QUELM_TRY_VOID(check_writable());
  if (format_minor_ >= 5) return {};
  const storage::FileLock lock = QUELM_TRY(lock_and_catch_up());
  return write::ensure_header_v0_5(*store_, format_minor_);
}

Status Database::begin_transaction() {
  if (txn_staging_) return fail(TransactionError::NestedTransaction);
  // The transaction starts from the file as it stands, so its commit is
  // refused only for what other handles commit while it runs. A handle
  // whose writes are blocked still reads in transactions.
  if (!write_block_) {
    const storage::FileLock lock = QUELM_TRY(lock_and_catch_up());
  }
  next_txn_id_ = next_id_after(next_txn_id_);
  txn_staging_.emplace();
  txn_staging_->txn_id = next_txn_id_;
  txn_staging_->base_end = known_end_;
  return {};
}

Status Database::commit_txn_staging() {
  if (!txn_staging_) return {};
  // Nothing queued means nothing changed; a commit without a frame does no
  // I/O, so what other handles committed meanwhile waits for the next
  // catch-up.
  if (txn_staging_->pending.empty()) {
    txn_staging_.reset();
    return {};
  }
  // From here on the transaction ends whatever happens: its changes stay
  // only once its frame is written.
  Result<storage::FileLock> lock = lock_and_catch_up();
  if (!lock) {
    undo_transaction();
    return fail(std::move(lock).error());
  }
  if (txn_staging_->overtaken) {
    undo_transaction();
    QUELM_TRY_VOID(catch_up());
    return fail(TransactionError::WriteConflict);
  }
  std::vector<write::SegmentRef> refs;
  const PendingSegments& pending = txn_staging_->pending;
  refs.reserve(pending.size());
  for (const PendingSegments::Record& r : pending.records()) refs.emplace_back(r.head, pending.piece(r, 0));
  Status written = write_frame(txn_staging_->txn_id, refs, txn_staging_->base_end);
  if (!written) {
    undo_transaction();
    return written;
  }
  txn_staging_.reset();
  return {};
}

void Database::rollback() { undo_transaction(); }

void Database::undo_transaction() {
  if (!txn_staging_) return;
  txn_staging_->undo.undo(catalog_, latest_, indexes_);
  txn_staging_.reset();
}

void Database::put_row(CollectionId id, StoredRowPtr row) {
  // The bytes stay where they are: the map takes the row over whole.
  const StoredRow* stored = row.get();
  StoredRowPtr prior = latest_.put(id, std::move(row));
  if (txn_staging_) txn_staging_->undo.save_row(id, stored, std::move(prior));
}

void Database::remove_row(CollectionId id, ByteView pk) {
  StoredRowPtr prior = latest_.take(id, pk);
  if (prior && txn_staging_) txn_staging_->undo.save_row(id, nullptr, std::move(prior));
}

Status Database::apply_index_entry(IndexEntry entry) {
  const index::IndexEntryRef ref = index::ref_of(entry);
  const bool changed = QUELM_TRY(indexes_.apply_changed(ref));
  if (changed && txn_staging_) txn_staging_->undo.save_index_change(ref);
  return {};
}

void Database::apply_index_entries(std::vector<IndexEntry> entries) {
  for (IndexEntry& e : entries) {
    Status applied = apply_index_entry(std::move(e));
    QUELM_INVARIANT(applied.has_value(), "index entry refused after the unique check passed");
  }
}

void Database::apply_checked_catalog_record(catalog::codec::CatalogRecordWire record) {
  if (txn_staging_) txn_staging_->undo.save_catalog(catalog_);
  Status applied = catalog_.apply_record(std::move(record));
  QUELM_INVARIANT(applied.has_value(), "catalog record refused after its check passed");
}

Status Database::autocommit(std::span<const PendingSegment> segments) {
  // A frame written beside an open transaction would commit part of what
  // the transaction has not yet committed.
  QUELM_INVARIANT(!txn_staging_, "autocommit while a transaction is open");
  // A refused write takes no id.
  QUELM_TRY_VOID(check_writable());
  next_txn_id_ = next_id_after(next_txn_id_);
  std::vector<write::SegmentRef> refs;
  refs.reserve(segments.size());
  for (const PendingSegment& s : segments) refs.emplace_back(s.type, ByteView(s.payload));
  return write_frame(next_txn_id_, refs, known_end_);
}

Status Database::write_frame(uint64_t txn_id, std::span<const write::SegmentRef> refs, uint64_t base_end) {
  // Free when the writing operation holds the lock already, as every one
  // does that checks anything against the state.
  const storage::FileLock lock = QUELM_TRY(lock_and_catch_up());
  if (known_end_ != base_end) return fail(TransactionError::WriteConflict);
  const uint64_t length_before = QUELM_TRY(store_->len());

  Status written = write::commit_write_txn_v6(*store_, log_start_, format_minor_, txn_id, refs);
  if (written) {
    Result<uint64_t> end = store_->len();
    if (end) {
      known_end_ = *end;
    } else {
      // Committed and durable, but where the log now ends is unknown; a
      // later catch-up from a wrong end would misread the log.
      block_writes(concat("the end of the log could not be read after a commit (", end.error().text(), ")"));
    }
    return written;
  }

  // Whatever part of the frame reached the store must go: recovery only cuts
  // an unfinished tail, so a later frame appended behind a broken one (or a
  // finished frame the caller was told had failed) would make the log lie or
  // refuse to open. Header steps lie at offset 0 and stay: each is valid on
  // its own.
  Status cut = store_->truncate(length_before);
  if (cut) cut = store_->sync();
  if (!cut) {
    block_writes(concat("a failed commit could not be cut back from the store (", written.error().text(), "; then ",
                        cut.error().text(), ")"));
  }
  return written;
}

}  // namespace quelm::db
