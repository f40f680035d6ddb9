#include "pk_set.h"

#include <limits>

#include "error.h"

namespace quelm::index {

namespace {

bool less_view(const SmallBytes& a, ByteView b) { return compare_bytes(a.view(), b) < 0; }

}  // namespace

SmallBytes::SmallBytes(ByteView b) {
  if (b.size() <= kTag) {
    if (!b.empty()) std::memcpy(raw_, b.data(), b.size());
    raw_[kTag] = static_cast<uint8_t>(b.size());
    return;
  }
  QUELM_INVARIANT(b.size() <= std::numeric_limits<uint32_t>::max(), "key too long for an index");
  auto* heap = new uint8_t[b.size()];
  std::memcpy(heap, b.data(), b.size());
  const auto len = static_cast<uint32_t>(b.size());
  std::memcpy(raw_, &heap, sizeof heap);
  std::memcpy(raw_ + sizeof heap, &len, sizeof len);
  raw_[kTag] = kHeap;
}

ByteView SmallBytes::view() const {
  if (raw_[kTag] != kHeap) return ByteView(raw_, raw_[kTag]);
  const uint8_t* heap = nullptr;
  uint32_t len = 0;
  std::memcpy(&heap, raw_, sizeof heap);
  std::memcpy(&len, raw_ + sizeof heap, sizeof len);
  return ByteView(heap, len);
}

void SmallBytes::release() noexcept {
  if (raw_[kTag] != kHeap) return;
  uint8_t* heap = nullptr;
  std::memcpy(&heap, raw_, sizeof heap);
  delete[] heap;
  raw_[kTag] = 0;
}

size_t PkSet::block_for(ByteView pk) const {
  auto it = std::partition_point(blocks_.begin(), blocks_.end(),
                                 [&](const Block& b) { return less_view(b.back(), pk); });
  if (it == blocks_.end()) --it;
  return static_cast<size_t>(it - blocks_.begin());
}

bool PkSet::insert(ByteView pk) {
  if (blocks_.empty()) {
    blocks_.emplace_back().emplace_back(pk);
    size_ = 1;
    return true;
  }
  const size_t b = block_for(pk);
  Block& block = blocks_[b];
  auto at = std::lower_bound(block.begin(), block.end(), pk, less_view);
  if (at != block.end() && compare_bytes(at->view(), pk) == 0) return false;
  block.emplace(at, pk);
  ++size_;
  if (block.size() > kBlockMax) {
    // The upper half moves to a block of its own right after this one.
    const auto half = block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2);
    Block upper(std::make_move_iterator(half), std::make_move_iterator(block.end()));
    block.erase(half, block.end());
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
  }
  return true;
}

bool PkSet::erase(ByteView pk) {
  if (blocks_.empty()) return false;
  const size_t b = block_for(pk);
  Block& block = blocks_[b];
  auto at = std::lower_bound(block.begin(), block.end(), pk, less_view);
  if (at == block.end() || compare_bytes(at->view(), pk) != 0) return false;
  block.erase(at);
  --size_;
  if (block.empty()) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
  } else if (block.size() < kBlockMax / 4) {
    // A block running low joins a neighbour it fits with, so the list of
    // blocks stays short next to the number of keys.
    const size_t with = b + 1 < blocks_.size() ? b + 1 : b - (b > 0 ? 1 : 0);
    if (with != b && block.size() + blocks_[with].size() <= kBlockMax) {
      const size_t low = std::min(b, with);
      Block& into = blocks_[low];
      Block& from = blocks_[low + 1];
      into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(low) + 1);
    }
  }
  return true;
}

bool PkSet::contains(ByteView pk) const {
  if (blocks_.empty()) return false;
  const Block& block = blocks_[block_for(pk)];
  auto at = std::lower_bound(block.begin(), block.end(), pk, less_view);
  return at != block.end() && compare_bytes(at->view(), pk) == 0;
}

}  // namespace quelm::index
