#include "db/undo.h"

namespace quelm::db {

void UndoLog::undo(catalog::state::Catalog& catalog, LatestRows& latest, index::IndexState& indexes) {
  for (auto it = index_.rbegin(); it != index_.rend(); ++it) {
    // Each entry reverses a change that happened, on the state right after
    // it: a delete of what was inserted, or an insert where the key is free.
    Status applied = indexes.apply(std::move(*it));
    QUELM_INVARIANT(applied.has_value(), "undo of an index change refused");
  }
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (it->prior) {
      (void)latest.put(it->collection_id, std::move(it->prior));
    } else {
      (void)latest.take(it->collection_id, it->stored->pk());
    }
  }
  if (catalog_) catalog = std::move(*catalog_);
  index_.clear();
  rows_.clear();
  catalog_.reset();
}

}  // namespace quelm::db
