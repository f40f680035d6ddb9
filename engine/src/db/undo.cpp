#include "db/undo.h"

#include <string_view>

namespace quelm::db {

void UndoLog::save_index_change(const index::IndexEntryRef& entry) {
  const size_t at = index_bytes_.size();
  index_bytes_.insert(index_bytes_.end(), entry.index_name.begin(), entry.index_name.end());
  index_bytes_.insert(index_bytes_.end(), entry.key.begin(), entry.key.end());
  index_bytes_.insert(index_bytes_.end(), entry.pk.begin(), entry.pk.end());
  const index::IndexOp reverse = entry.op == index::IndexOp::Insert ? index::IndexOp::Delete : index::IndexOp::Insert;
  index_.push_back(IndexChange{entry.collection_id, entry.kind, reverse, at, entry.index_name.size(), entry.key.size(),
                               entry.pk.size()});
}

void UndoLog::undo(catalog::state::Catalog& catalog, LatestRows& latest, index::IndexState& indexes) {
  for (auto it = index_.rbegin(); it != index_.rend(); ++it) {
    const ByteView bytes = ByteView(index_bytes_).subspan(it->at, it->name_len + it->key_len + it->pk_len);
    const index::IndexEntryRef entry{it->collection_id,
                                     std::string_view(reinterpret_cast<const char*>(bytes.data()), it->name_len),
                                     it->kind,
                                     it->op,
                                     bytes.subspan(it->name_len, it->key_len),
                                     bytes.subspan(it->name_len + it->key_len, it->pk_len)};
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
  index_bytes_.clear();
  rows_.clear();
  catalog_.reset();
}

}  // namespace quelm::db
