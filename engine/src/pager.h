// A write-through page cache in front of a bare file.
//
// Reads are served in whole pages: a miss loads the page (or what the file
// holds of it, zero-filled past the end) and keeps it. Writes go straight to
// the file and drop every cached page they touch, so written bytes never
// enter the cache and a read after a write sees the file. The cache holds
// at most max_pages pages; a miss beyond that evicts some other page. A read
// of DIRECT_READ_PAGES pages or more (a walk of the log) goes straight to
// the file and leaves the cache alone: the file holds the bytes any cached
// page would.
//
// The file's length bounds every read. While this handle holds the file's
// write lock nobody else changes the file, so the length is asked of the
// system once per hold and then kept up to date by this store's own writes
// and truncates; without the lock it is asked afresh at every call, since
// another handle may be appending.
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
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "bytes.h"
#include "error.h"
#include "storage.h"

namespace quelm::pager {

class PagedStore final : public storage::Store {
 public:
  static constexpr size_t DEFAULT_MAX_PAGES = 256;
  static constexpr uint64_t DIRECT_READ_PAGES = 64;

  // Page sizes below storage::MIN_PAGE_SIZE are raised to it.
  PagedStore(storage::RawFileStore inner, uint64_t page_size, size_t max_pages = DEFAULT_MAX_PAGES);

  Status write_all_at(uint64_t offset, ByteView data) override;
  Status write_all_at_v(uint64_t offset, std::span<const ByteView> pieces) override;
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
  // The file's length: kept while the write lock is held, else asked.
  Result<uint64_t> file_len() const;
  // After this store changed the length to `len` (nothing: to an unknown
  // length, after a failure).
  void note_len(std::optional<uint64_t> len);
  // After this store wrote up to `end`.
  void note_grown(uint64_t end);
  // After a write of `size` bytes at `offset` that gave `written`: the
  // length noted and the touched pages dropped.
  Status after_write(uint64_t offset, uint64_t size, Status written);

  storage::RawFileStore inner_;
  uint64_t page_size_;
  size_t max_pages_;
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // guarded by mutex_
  mutable std::unordered_map<uint64_t, Bytes> pages_;  // guarded by mutex_
  // The length, and the hold of the write lock it was taken in (0: none).
  mutable std::atomic<uint64_t> known_len_{0};
  mutable std::atomic<uint64_t> known_len_hold_{0};
};

}  // namespace quelm::pager
