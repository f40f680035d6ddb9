// The sorted set of primary keys a non-unique index holds under one key.
//
// Keys of up to 15 bytes (every integer, timestamp and most short texts)
// are held inline in 16 bytes; longer ones take one allocation each. The set
// is kept as a list of sorted blocks of at most kBlockMax keys, so an insert
// or a removal moves at most one block's worth of keys and never the whole
// set, however many rows share the index key, while a walk gives the keys
// in ascending byte order without sorting.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bytes.h"

namespace quelm::index {

// A byte string in 16 bytes: up to 15 bytes inline, longer ones on the heap.
class SmallBytes {
 public:
  SmallBytes() { raw_[kTag] = 0; }
  explicit SmallBytes(ByteView b);
  SmallBytes(const SmallBytes& other) : SmallBytes(other.view()) {}
  SmallBytes(SmallBytes&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kTag] = 0;
  }
  SmallBytes& operator=(const SmallBytes& other) {
    if (this != &other) *this = SmallBytes(other);
    return *this;
  }
  SmallBytes& operator=(SmallBytes&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.raw_[kTag] = 0;
    }
    return *this;
  }
  ~SmallBytes() { release(); }

  ByteView view() const;

 private:
  static constexpr size_t kTag = 15;         // inline length 0..15, or kHeap
  static constexpr uint8_t kHeap = 0xFF;
  void release() noexcept;

  // Inline: the bytes, then the length in the last byte. On the heap: the
  // pointer, then the 32-bit length, then kHeap in the last byte.
  alignas(8) uint8_t raw_[16];
};

// Unsigned byte order, a string before its extensions.
inline std::strong_ordering compare_bytes(ByteView a, ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

class PkSet {
 public:
  // False when `pk` is already held.
  bool insert(ByteView pk);
  // False when `pk` is not held.
  bool erase(ByteView pk);
  bool contains(ByteView pk) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Every key in ascending order.
  template <class F>
  void for_each(F&& f) const {
    for (const Block& block : blocks_) {
      for (const SmallBytes& pk : block) f(pk.view());
    }
  }

 private:
  using Block = std::vector<SmallBytes>;
  static constexpr size_t kBlockMax = 256;

  // The block a key belongs in: the first whose last key is not below it,
  // else the last block. blocks_ must not be empty.
  size_t block_for(ByteView pk) const;

  std::vector<Block> blocks_;  // each sorted and non-empty, in order
  size_t size_ = 0;
};

}  // namespace quelm::index
