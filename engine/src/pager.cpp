#include "pager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace quelm::pager {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

DbError invalid_input(const char* msg) { return IoError{IoError::Kind::InvalidInput, 0, msg}; }
DbError poisoned() { return IoError::other("pager mutex poisoned"); }
DbError past_end() { return IoError::eof("read past end of store"); }

}  // namespace

PagedStore::PagedStore(storage::RawFileStore inner, uint64_t page_size, size_t max_pages)
    : inner_(std::move(inner)), page_size_(std::max(page_size, storage::MIN_PAGE_SIZE)),
      max_pages_(std::max<size_t>(max_pages, 1)) {}

Result<uint64_t> PagedStore::file_len() const {
  const storage::File& file = inner_.file();
  const bool held = file.lock_depth() > 0;
  if (held && known_len_hold_.load(std::memory_order_relaxed) == file.lock_holds()) {
    return known_len_.load(std::memory_order_relaxed);
  }
  const uint64_t len = QUELM_TRY(file.len());
  if (held) {
    known_len_.store(len, std::memory_order_relaxed);
    known_len_hold_.store(file.lock_holds(), std::memory_order_relaxed);
  }
  return len;
}

void PagedStore::note_grown(uint64_t end) {
  const storage::File& file = inner_.file();
  if (file.lock_depth() > 0 && known_len_hold_.load(std::memory_order_relaxed) == file.lock_holds() &&
      end > known_len_.load(std::memory_order_relaxed)) {
    known_len_.store(end, std::memory_order_relaxed);
  }
}

void PagedStore::note_len(std::optional<uint64_t> len) {
  const storage::File& file = inner_.file();
  if (len && file.lock_depth() > 0 && known_len_hold_.load(std::memory_order_relaxed) == file.lock_holds()) {
    known_len_.store(*len, std::memory_order_relaxed);
  } else {
    known_len_hold_.store(0, std::memory_order_relaxed);
  }
}

template <class Fn>
Status PagedStore::with_cache(Fn&& fn) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(poisoned());
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    // The map may be half-updated; nobody may trust it again.
    poisoned_ = true;
    throw;
  }
  return {};
}

void PagedStore::drop_pages(uint64_t first, uint64_t last) const {
  if (last - first >= pages_.size()) {
    std::erase_if(pages_, [&](const auto& kv) { return kv.first >= first && kv.first <= last; });
    return;
  }
  for (uint64_t p = first;; ++p) {
    pages_.erase(p);
    if (p == last) break;
  }
}

Status PagedStore::after_write(uint64_t offset, uint64_t size, Status written) {
  if (size == 0) return written;
  // A failed write may have landed in part, so the length is asked again.
  if (written) {
    note_grown(offset + size);
  } else {
    note_len(std::nullopt);
  }
  // Drop the touched pages even when the write failed: the file may now hold
  // any part of the new bytes, and a cached page would hide them.
  const uint64_t first = offset / page_size_;
  const uint64_t end_byte = offset > kMax - (size - 1) ? kMax : offset + (size - 1);
  const uint64_t last = end_byte / page_size_;
  const Status dropped = with_cache([&] { drop_pages(first, last); });
  if (!written) return written;
  return dropped;
}

Status PagedStore::write_all_at(uint64_t offset, ByteView data) {
  return after_write(offset, data.size(), inner_.write_all_at(offset, data));
}

Status PagedStore::write_all_at_v(uint64_t offset, std::span<const ByteView> pieces) {
  uint64_t size = 0;
  for (const ByteView piece : pieces) size += piece.size();
  return after_write(offset, size, inner_.write_all_at_v(offset, pieces));
}

Status PagedStore::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  const uint64_t size = QUELM_TRY(file_len());
  const uint64_t len = out.size();
  if (offset > kMax - len) return fail(invalid_input("overflow"));
  if (offset + len > size) return fail(past_end());
  if (len == 0) return {};
  if (len / page_size_ >= DIRECT_READ_PAGES) return inner_.read_exact_at(offset, out);

  uint64_t done = 0;
  while (done < len) {
    const uint64_t position = offset + done;
    const uint64_t page = position / page_size_;
    const uint64_t within = position % page_size_;
    const uint64_t take = std::min(page_size_ - within, len - done);
    uint8_t* dest = out.data() + done;

    bool hit = false;
    QUELM_TRY_VOID(with_cache([&] {
      auto it = pages_.find(page);
      if (it == pages_.end()) return;
      std::memcpy(dest, it->second.data() + within, take);
      hit = true;
    }));

    if (!hit) {
      const uint64_t now = QUELM_TRY(file_len());
      if (page > kMax / page_size_) return fail(invalid_input("page offset overflow"));
      const uint64_t start = page * page_size_;
      // The file may have shrunk under another handle since the first check.
      if (start >= now) return fail(past_end());
      Bytes loaded(page_size_, 0);
      const uint64_t fill = std::min(page_size_, now - start);
      QUELM_TRY_VOID(inner_.read_exact_at(start, std::span<uint8_t>(loaded.data(), fill)));
      std::memcpy(dest, loaded.data() + within, take);
      QUELM_TRY_VOID(with_cache([&] {
        if (!pages_.contains(page)) {
          // Which page goes matters little: the engine reads back only a
          // few small things (headers, superblocks) through the cache.
          while (pages_.size() >= max_pages_) pages_.erase(pages_.begin());
        }
        pages_.insert_or_assign(page, std::move(loaded));
      }));
    }
    done += take;
  }
  return {};
}

Result<uint64_t> PagedStore::len() const { return file_len(); }

Status PagedStore::sync() { return inner_.file().sync_all(); }

Status PagedStore::truncate(uint64_t new_len) {
  if (Status set = inner_.file().set_len(new_len); !set) {
    note_len(std::nullopt);
    return set;
  }
  note_len(new_len);
  return with_cache([&] {
    std::erase_if(pages_, [&](const auto& kv) {
      const uint64_t n = kv.first;
      if (n > kMax / page_size_) return true;
      const uint64_t start = n * page_size_;
      const uint64_t end = start > kMax - page_size_ ? kMax : start + page_size_;
      return !(start < new_len && end <= new_len);
    });
  });
}

Result<storage::FileLock> PagedStore::lock_exclusive() {
  storage::FileLock lock = QUELM_TRY(storage::FileLock::exclusive(inner_.file()));
  if (inner_.file().lock_depth() > 1) return lock;
  // A fresh hold: the length is asked again at the next use (file_len), and
  // pages another handle may have changed are dropped.
  QUELM_TRY_VOID(with_cache([&] { pages_.clear(); }));
  if (QUELM_TRY(inner_.file().link_count()) == 0) {
    return fail(IoError::other("the database file was removed or replaced since it was opened; reopen it"));
  }
  return lock;
}

bool PagedStore::is_cached(uint64_t page) const {
  std::lock_guard lock(mutex_);
  return pages_.contains(page);
}

size_t PagedStore::cached_page_count() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

}  // namespace quelm::pager
