// A write-through page cache in front of a bare file.
//
// Reads are served in whole pages: a miss loads the page (or what the file
// holds of it, zero-filled past the end) and keeps it. Writes go straight to
// the file and drop every cached page they touch, so written bytes never
// enter the cache and a read after a write sees the file. The cache has no
// bound and no eviction; it lives as long as the store.
//
// The cache has its own mutex, held only around a look-up, a copy out of one
// page, an insertion or a removal pass, never across file I/O. Two readers
// missing the same page may both load it; the later insertion wins, which is
// harmless because both loaded the same bytes.
//
// If an operation dies with an exception while holding the mutex, the cache
// can no longer be trusted: the mutex is marked broken and every later read,
// write and truncate fails with "pager mutex poisoned". len and sync do not
// touch the cache and keep working.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

#include "bytes.h"
#include "error.h"
#include "storage.h"

namespace quelm::pager {

class PagedStore final : public storage::Store {
 public:
  // Page sizes below storage::MIN_PAGE_SIZE are raised to it.
  PagedStore(storage::RawFileStore inner, uint64_t page_size);

  Status write_all_at(uint64_t offset, ByteView data) override;
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const override;
  Result<uint64_t> len() const override;
  Status sync() override;
  Status truncate(uint64_t new_len) override;
  // The file's write lock. Taking it (not re-entering it) empties the
  // cache: another handle may have changed any page since. A file with no
  // name left is refused (see FileStore::lock_exclusive).
  Result<storage::FileLock> lock_exclusive() override;

  uint64_t page_size() const { return page_size_; }
  const storage::RawFileStore& inner() const { return inner_; }

  // Whether page `page` is held in the cache; for diagnostics and tests.
  bool is_cached(uint64_t page) const;
  size_t cached_page_count() const;

 private:
  // Runs `fn` under the cache mutex; refuses when the mutex is broken and
  // breaks it when `fn` throws.
  template <class Fn>
  Status with_cache(Fn&& fn) const;
  // Drops pages first..last, both included.
  void drop_pages(uint64_t first, uint64_t last) const;

  storage::RawFileStore inner_;
  uint64_t page_size_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // guarded by mutex_
  mutable std::unordered_map<uint64_t, Bytes> pages_;  // guarded by mutex_
};

}  // namespace quelm::pager
