// The latest row of every primary key, the in-memory heart of the engine.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "bytes.h"
#include "record/row_value.h"

namespace quelm::db {

struct LatestKey {
  uint32_t collection_id = 0;
  Bytes pk;  // canonical key bytes of the primary-key value
  bool operator==(const LatestKey&) const = default;
};

struct LatestKeyHash {
  size_t operator()(const LatestKey& k) const noexcept {
    size_t h = seeded_hash(k.pk);
    return h ^ (static_cast<size_t>(k.collection_id) * 0x9E3779B97F4A7C15ull);
  }
};

// (collection id, primary-key bytes) -> the full stored row, primary-key field included.
using LatestRows = std::unordered_map<LatestKey, record::row_value::Row, LatestKeyHash>;

}  // namespace quelm::db
