// An open-addressing hash table of records owned through it, keyed by bytes.
//
// The engine's big maps (the latest rows, the index maps) hold one small
// record per entry: the key bytes and what goes with them in one allocation.
// A slot holds the record's full hash beside the pointer, so a probe
// compares hashes without touching a record and a look-up touches one record
// on a hit. Linear probing with removal by backward shift leaves no
// tombstones. The table grows past 3/4 full and shrinks below 1/8.
//
// Record: a type with a member `uint64_t hash` (the seeded hash of its key,
// set before it is inserted), `ByteView key() const`, and a static
// `destroy(Record*)` that frees it. The table owns every record it holds.
// Pointers to records stay valid until the record leaves the table; slot
// positions change on every insert and removal.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "bytes.h"

namespace quelm {

inline bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Records with their bytes after them, in one allocation: T is created at
// the start of a block of sizeof(T) + extra bytes, and the bytes follow it.
template <class T, class... Args>
T* make_with_bytes(size_t extra, Args&&... args) {
  void* block = ::operator new(sizeof(T) + extra);
  return new (block) T(std::forward<Args>(args)...);
}
template <class T>
void destroy_with_bytes(T* record) noexcept {
  record->~T();
  ::operator delete(static_cast<void*>(record));
}
template <class T>
uint8_t* bytes_after(T* record) {
  return reinterpret_cast<uint8_t*>(record) + sizeof(T);
}
template <class T>
const uint8_t* bytes_after(const T* record) {
  return reinterpret_cast<const uint8_t*>(record) + sizeof(T);
}

template <class Record>
class FlatTable {
 public:
  FlatTable() = default;
  ~FlatTable() { clear(); }
  FlatTable(FlatTable&& other) noexcept : slots_(std::move(other.slots_)), size_(other.size_) {
    other.slots_.clear();
    other.size_ = 0;
  }
  FlatTable& operator=(FlatTable&& other) noexcept {
    if (this != &other) {
      clear();
      slots_ = std::move(other.slots_);
      size_ = other.size_;
      other.slots_.clear();
      other.size_ = 0;
    }
    return *this;
  }
  FlatTable(const FlatTable&) = delete;
  FlatTable& operator=(const FlatTable&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  Record* find(uint64_t hash, ByteView key) const {
    if (size_ == 0) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.record == nullptr) return nullptr;
      if (s.hash == hash && same_bytes(s.record->key(), key)) return s.record;
    }
  }

  // Takes `record` over, in place of the record with the same key, which is
  // handed back (null when there was none).
  [[nodiscard]] Record* put(Record* record) {
    reserve_one();
    const size_t mask = slots_.size() - 1;
    const ByteView key = record->key();
    for (size_t i = record->hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.record == nullptr) {
        s = Slot{record->hash, record};
        ++size_;
        return nullptr;
      }
      if (s.hash == record->hash && same_bytes(s.record->key(), key)) return std::exchange(s.record, record);
    }
  }

  // Takes the record with this key out of the table (null when absent).
  [[nodiscard]] Record* take(uint64_t hash, ByteView key) {
    if (size_ == 0) return nullptr;
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.record == nullptr) return nullptr;
      if (s.hash == hash && same_bytes(s.record->key(), key)) break;
    }
    Record* taken = slots_[i].record;
    // Backward shift: move up every later record of the run whose home slot
    // does not lie after the hole, so that no probe stops early.
    for (size_t j = (i + 1) & mask; slots_[j].record != nullptr; j = (j + 1) & mask) {
      const size_t home = slots_[j].hash & mask;
      const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
      if (movable) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    if (slots_.size() > kMinSlots && size_ < slots_.size() / 8) rehash(slots_.size() / 2);
    return taken;
  }

  // A table holding a copy of each record, made by `copy(const Record&)`.
  template <class Copy>
  FlatTable clone(Copy&& copy) const {
    FlatTable out;
    out.slots_.resize(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].record != nullptr) out.slots_[i] = Slot{slots_[i].hash, copy(*slots_[i].record)};
    }
    out.size_ = size_;
    return out;
  }

  // Every record, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.record != nullptr) f(static_cast<const Record&>(*s.record));
    }
  }

  // Slot-wise access for cursors: record at slot `i` of `slot_count()`, or
  // null for an empty slot.
  size_t slot_count() const { return slots_.size(); }
  const Record* slot(size_t i) const { return slots_[i].record; }

  void clear() {
    for (Slot& s : slots_) {
      if (s.record != nullptr) Record::destroy(s.record);
    }
    slots_.clear();
    size_ = 0;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    Record* record = nullptr;
  };
  static constexpr size_t kMinSlots = 8;

  void reserve_one() {
    if (slots_.empty()) {
      slots_.resize(kMinSlots);
    } else if ((size_ + 1) * 4 > slots_.size() * 3) {
      rehash(slots_.size() * 2);
    }
  }

  void rehash(size_t count) {
    std::vector<Slot> old(count);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.record == nullptr) continue;
      size_t i = s.hash & mask;
      while (slots_[i].record != nullptr) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;  // empty, or a power of two
  size_t size_ = 0;
};

}  // namespace quelm
