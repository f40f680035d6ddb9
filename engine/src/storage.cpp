#include "storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pager.h"

namespace quelm::storage {

namespace {

constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
// Some systems refuse single transfers above INT_MAX; stay well below.
constexpr size_t kMaxChunk = size_t{1} << 30;

DbError os_error(int err) { return IoError::os(err); }
DbError invalid_input(const char* msg) { return IoError{IoError::Kind::InvalidInput, 0, msg}; }

}  // namespace

// ---------------------------------------------------------------------------
// File

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  // close is not retried on EINTR: the descriptor is gone either way, and a
  // retry could close a descriptor another thread has just been given.
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t> File::len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  return static_cast<uint64_t>(st.st_size);
}

Status File::sync_all() const {
#ifdef F_FULLFSYNC
  while (::fcntl(fd_, F_FULLFSYNC) == -1) {
    if (errno != EINTR) return fail(os_error(errno));
  }
#else
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
#endif
  return {};
}

Status File::set_len(uint64_t new_len) const {
  if (new_len > kMaxFileOffset) return fail(invalid_input("file length too large"));
  while (::ftruncate(fd_, static_cast<off_t>(new_len)) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return {};
}

Result<uint64_t> File::link_count() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  return static_cast<uint64_t>(st.st_nlink);
}

// ---------------------------------------------------------------------------
// FileLock

Result<FileLock> FileLock::exclusive(const File& file) {
  if (file.lock_depth_ == 0) {
    while (::flock(file.fd(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(os_error(errno));
    }
    ++file.lock_holds_;
  }
  ++file.lock_depth_;
  return FileLock(&file);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

void FileLock::release() noexcept {
  if (file_ == nullptr) return;
  if (--file_->lock_depth_ == 0) {
    // Unlocking never waits; a failure could only come from a descriptor
    // that is gone, and closing it has dropped the lock already.
    while (::flock(file_->fd(), LOCK_UN) != 0 && errno == EINTR) {
    }
  }
  file_ = nullptr;
}

Result<FileLock> Store::lock_exclusive() { return FileLock{}; }

Status Store::write_all_at_v(uint64_t offset, std::span<const ByteView> pieces) {
  for (const ByteView piece : pieces) {
    QUELM_TRY_VOID(write_all_at(offset, piece));
    offset += piece.size();
  }
  return {};
}

Result<File> open_file(std::string_view path, OpenMode mode) {
  if (path.find('\0') != std::string_view::npos) {
    return fail(invalid_input("file name contained an unexpected NUL byte"));
  }
  int flags = O_RDWR | O_CLOEXEC;
  switch (mode) {
    case OpenMode::CreateReadWrite:
      flags |= O_CREAT;
      break;
    case OpenMode::CreateTruncate:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OpenMode::ReadWriteExisting:
      break;
  }
  const std::string cpath(path);
  for (;;) {
    int fd = ::open(cpath.c_str(), flags, 0666);
    if (fd >= 0) return File(fd);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

// ---------------------------------------------------------------------------
// RawFileStore

namespace {

// Moves `size` bytes at `offset` with `transfer(done, chunk, position)` (a
// positioned read or write of `chunk` bytes starting `done` bytes in) until
// all have moved. Interrupted calls are retried; a call that moves nothing
// fails with `on_zero()`.
template <class Transfer, class OnZero>
Status transfer_all(uint64_t offset, size_t size, Transfer transfer, OnZero on_zero) {
  size_t done = 0;
  while (done < size) {
    // The file position cannot reach past the largest signed offset; the
    // system refuses such a position as an invalid argument.
    if (offset > kMaxFileOffset || done > kMaxFileOffset - offset) return fail(os_error(EINVAL));
    const size_t chunk = std::min(size - done, kMaxChunk);
    const ssize_t n = transfer(done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(on_zero());
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status RawFileStore::write_all_at(uint64_t offset, ByteView data) const {
  return transfer_all(
      offset, data.size(),
      [&](size_t done, size_t chunk, off_t at) {
        return ::pwrite(file_.fd(), data.data() + done, chunk, at);
      },
      [] { return DbError(IoError{IoError::Kind::WriteZero, 0, "failed to write whole buffer"}); });
}

Status RawFileStore::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  return transfer_all(
      offset, out.size(),
      [&](size_t done, size_t chunk, off_t at) {
        return ::pread(file_.fd(), out.data() + done, chunk, at);
      },
      [] { return DbError(IoError::eof("failed to fill whole buffer")); });
}

Status RawFileStore::write_all_at_v(uint64_t offset, std::span<const ByteView> pieces) const {
  // What one call may take: the system's own limit on pieces, and the
  // transfer size write_all_at keeps to.
  constexpr size_t kMaxPieces = 1024;
  std::vector<iovec> iov;
  iov.reserve(std::min(pieces.size(), kMaxPieces));
  size_t next = 0;     // the first piece not yet (wholly) written
  size_t skip = 0;     // bytes of pieces[next] already written
  while (next < pieces.size()) {
    iov.clear();
    size_t batch = 0;
    for (size_t i = next; i < pieces.size() && iov.size() < kMaxPieces && batch < kMaxChunk; ++i) {
      const size_t from = i == next ? skip : 0;
      const size_t take = std::min(pieces[i].size() - from, kMaxChunk - batch);
      if (take == 0) continue;
      iov.push_back(iovec{const_cast<uint8_t*>(pieces[i].data() + from), take});
      batch += take;
    }
    if (batch == 0) break;  // only empty pieces are left
    if (offset > kMaxFileOffset) return fail(os_error(EINVAL));
    const ssize_t n = ::pwritev(file_.fd(), iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(IoError{IoError::Kind::WriteZero, 0, "failed to write whole buffer"});
    offset += static_cast<uint64_t>(n);
    size_t moved = static_cast<size_t>(n);
    while (moved > 0) {
      const size_t left = pieces[next].size() - skip;
      if (moved < left) {
        skip += moved;
        break;
      }
      moved -= left;
      ++next;
      skip = 0;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// FileStore

FileStore::FileStore(File file)
    : pager_(std::make_unique<pager::PagedStore>(RawFileStore(std::move(file)), FILE_PAGE_SIZE)) {}
FileStore::FileStore(FileStore&&) noexcept = default;
FileStore& FileStore::operator=(FileStore&&) noexcept = default;
FileStore::~FileStore() = default;

const File* FileStore::backing_file() const { return &pager_->inner().file(); }

Status FileStore::write_all_at(uint64_t offset, ByteView data) {
  return pager_->write_all_at(offset, data);
}
Status FileStore::write_all_at_v(uint64_t offset, std::span<const ByteView> pieces) {
  return pager_->write_all_at_v(offset, pieces);
}
Status FileStore::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  return pager_->read_exact_at(offset, out);
}
Result<uint64_t> FileStore::len() const { return pager_->len(); }
Status FileStore::sync() { return pager_->sync(); }
Status FileStore::truncate(uint64_t new_len) { return pager_->truncate(new_len); }
Result<FileLock> FileStore::lock_exclusive() { return pager_->lock_exclusive(); }

// ---------------------------------------------------------------------------
// VecStore

Status VecStore::write_all_at(uint64_t offset, ByteView data) {
  const uint64_t len = data.size();
  if (offset > std::numeric_limits<uint64_t>::max() - len) return fail(invalid_input("overflow"));
  const uint64_t end = offset + len;
  // Past what a vector can address, as past what a file can: refused, not thrown.
  if (end > bytes_.max_size()) return fail(invalid_input("overflow"));
  if (bytes_.size() < end) bytes_.resize(static_cast<size_t>(end), 0);
  if (len != 0) std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return {};
}

Status VecStore::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  const uint64_t len = out.size();
  const uint64_t end =
      offset > std::numeric_limits<uint64_t>::max() - len ? std::numeric_limits<uint64_t>::max()
                                                          : offset + len;
  if (end > bytes_.size()) return fail(IoError::eof("read past end of VecStore"));
  if (len != 0) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

Status VecStore::truncate(uint64_t new_len) {
  if (new_len < bytes_.size()) bytes_.resize(static_cast<size_t>(new_len));
  return {};
}

}  // namespace quelm::storage
