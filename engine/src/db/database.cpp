// Transactions, autocommit and the one path every frame takes to the store.
#include "db/database.h"

#include <limits>
#include <utility>
#include <vector>

#include "db/write.h"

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

Status Database::ensure_header_v0_5() {
  QUELM_TRY_VOID(check_writable());
  return write::ensure_header_v0_5(*store_, format_minor_);
}

Status Database::begin_transaction() {
  if (txn_staging_) return fail(TransactionError::NestedTransaction);
  next_txn_id_ = next_id_after(next_txn_id_);
  txn_staging_.emplace(TxnStaging{catalog_, latest_, indexes_, {}, next_txn_id_});
  return {};
}

Status Database::commit_txn_staging() {
  if (!txn_staging_) return {};
  // From here on no transaction is open, whether the commit works or not.
  TxnStaging staging = std::move(*txn_staging_);
  txn_staging_.reset();

  if (!staging.pending.empty()) {
    QUELM_TRY_VOID(write_frame(staging.txn_id, staging.pending));
  }
  catalog_ = std::move(staging.catalog);
  latest_ = std::move(staging.latest);
  indexes_ = std::move(staging.indexes);
  return {};
}

Status Database::autocommit(std::span<const PendingSegment> segments) {
  // A frame written beside an open transaction would commit part of what
  // the transaction has not yet committed.
  QUELM_INVARIANT(!txn_staging_, "autocommit while a transaction is open");
  // A refused write takes no id.
  QUELM_TRY_VOID(check_writable());
  next_txn_id_ = next_id_after(next_txn_id_);
  return write_frame(next_txn_id_, segments);
}

Status Database::write_frame(uint64_t txn_id, std::span<const PendingSegment> segments) {
  QUELM_TRY_VOID(check_writable());
  const uint64_t length_before = QUELM_TRY(store_->len());

  std::vector<write::SegmentRef> refs;
  refs.reserve(segments.size());
  for (const PendingSegment& s : segments) refs.emplace_back(s.type, ByteView(s.payload));

  Status written = write::commit_write_txn_v6(*store_, log_start_, format_minor_, txn_id, refs);
  if (written) return written;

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
