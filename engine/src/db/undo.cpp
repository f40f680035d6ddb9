#include "db/undo.h"

#include <string_view>

namespace quelm::db {

void UndoLog::save_index_change(const index::IndexEntryRef& entry) {
  const index::IndexOp reverse = entry.op == index::IndexOp::Insert ? index::IndexOp::Delete : index::IndexOp::Insert;
  index_.push_back(IndexChange{entry.collection_id, entry.kind, reverse},
                  {as_bytes(entry.index_name), entry.key, entry.pk});
}

void UndoLog::undo(catalog::state::Catalog& catalog, LatestRows& latest, index::IndexState& indexes) {
  const auto changes = index_.records();
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const auto [name, key, pk] = index_.pieces(*it);
    const index::IndexEntryRef entry{it->head.collection_id, as_text(name), it->head.kind, it->head.op, key, pk};
    // Each entry reverses a change that happened, on the state right after
    // it: a delete of what was inserted, or an insert where the key is free.
    Status applied = indexes.apply(entry);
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
