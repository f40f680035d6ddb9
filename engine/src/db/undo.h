// What an open transaction changed in the live state, so that a rollback or
// a failed commit can put the state back as it was at the transaction's
// begin.
//
// A transaction writes straight into the live catalog, rows and index maps;
// the undo log keeps, for each change, what it replaced. Its size and the
// cost of undoing it follow what the transaction changed, never the size of
// the database. The catalog is small and changed rarely, so it is kept whole
// as it stood before the transaction's first change to it.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "catalog/state.h"
#include "db/latest_rows.h"
#include "index.h"
#include "packed_records.h"

namespace quelm::db {

class UndoLog {
 public:
  // Before the first catalog change of the transaction; later calls keep
  // the first copy.
  void save_catalog(const catalog::state::Catalog& catalog) {
    if (!catalog_) catalog_.emplace(catalog);
  }
  // What a write changed under one key: the row it stored (null for a
  // removal) and the row the key held before (null when it held none; never
  // both null). Undoing runs newest change first, so when a change is undone
  // its key holds again the very row it stored, whose key bytes are then
  // read in place rather than kept in a copy.
  void save_row(uint32_t collection_id, const StoredRow* stored, StoredRowPtr prior) {
    QUELM_INVARIANT(stored != nullptr || prior != nullptr, "a row change that changed nothing");
    rows_.push_back(RowChange{collection_id, stored, std::move(prior)});
  }
  // An index entry that changed the maps (IndexState::apply_changed), kept
  // as the entry that reverses it; a transaction of many writes keeps no
  // allocation per key.
  void save_index_change(const index::IndexEntryRef& entry);

  bool empty() const { return !catalog_ && rows_.empty() && index_.empty(); }

  // Puts the state back, newest change first, and empties the log.
  void undo(catalog::state::Catalog& catalog, LatestRows& latest, index::IndexState& indexes);

 private:
  struct RowChange {
    uint32_t collection_id;
    const StoredRow* stored;  // owned by the rows map, not by the log
    StoredRowPtr prior;
  };
  // The pieces of an index change: its index name, key and pk.
  struct IndexChange {
    uint32_t collection_id;
    schema::IndexKind kind;
    index::IndexOp op;  // the op that reverses the change
  };
  std::optional<catalog::state::Catalog> catalog_;
  std::vector<RowChange> rows_;
  PackedRecords<IndexChange, 3> index_;
};

}  // namespace quelm::db
