// The byte-addressed image everything durable is kept in.
//
// A Store is a flat image that can be written and read at any offset,
// measured, synced and cut to a length. The engine, the segment log and the
// spill runs of the sort are written once against the abstract interface, so
// a test can hand them a store that fails on purpose.
//
// Two stores ship with the engine:
//   FileStore  a database file behind a write-through page cache
//   VecStore   a growable byte vector holding the same image a file would
//
// Every failure is a DbError::Io. A failed write may have written part of its
// bytes; the store stays usable afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "bytes.h"
#include "error.h"

namespace quelm::pager {
class PagedStore;
}

namespace quelm::storage {

class FileLock;
class File;
class VecStore;

// Page size of every file store of the system.
inline constexpr uint64_t FILE_PAGE_SIZE = 16384;
// Smallest page size the page cache accepts; smaller requests are raised to it.
inline constexpr uint64_t MIN_PAGE_SIZE = 512;

class Store {
 public:
  virtual ~Store() = default;

  // Writes every byte of `data` at `offset`. The image grows as needed; a gap
  // before `offset` reads back as zero bytes.
  virtual Status write_all_at(uint64_t offset, ByteView data) = 0;
  // Writes `pieces` back to back from `offset`, exactly as one write_all_at
  // per piece in order would, and stops at the first failure (which may
  // leave part of the pieces written). A file store hands many pieces to
  // the system in one call; others make the single writes.
  virtual Status write_all_at_v(uint64_t offset, std::span<const ByteView> pieces);
  // Fills `out` from `offset`; fails without a partial result when the range
  // reaches past the end of the image.
  virtual Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const = 0;
  // The current length of the image.
  virtual Result<uint64_t> len() const = 0;
  // Returns once everything written so far is on stable storage.
  virtual Status sync() = 0;
  // Cuts the image to `new_len` (file stores also grow it with zero bytes).
  virtual Status truncate(uint64_t new_len) = 0;
  // Takes the store's write lock (see FileLock) and returns its guard. Once
  // it is granted, reads show what the file holds now, whoever wrote it:
  // bytes cached from before are dropped. A store no other handle can reach
  // (an in-memory image) has no lock and gives an empty guard.
  virtual Result<FileLock> lock_exclusive();

  // What the image lives in, for the few operations bound to one kind of
  // store (a snapshot copies an in-memory image, compaction replaces a file).
  // This is the one way to tell them apart; a store of any other kind (a
  // test double) answers null to both.
  //
  // The VecStore of an image kept in memory, or null.
  virtual VecStore* memory_image() { return nullptr; }
  const VecStore* memory_image() const { return const_cast<Store*>(this)->memory_image(); }
  // The file behind a FileStore, or null.
  virtual const File* backing_file() const { return nullptr; }

 protected:
  Store() = default;
  Store(const Store&) = default;
  Store& operator=(const Store&) = default;
  Store(Store&&) = default;
  Store& operator=(Store&&) = default;
};

// ---------------------------------------------------------------------------
// Files.

// An owned file descriptor, closed on destruction. Calls interrupted by a
// signal are retried.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Size from the file's metadata, asked afresh at every call.
  Result<uint64_t> len() const;
  // Flushes data and metadata to stable storage (F_FULLFSYNC where it
  // exists: a plain fsync there may stop at the drive's volatile cache).
  Status sync_all() const;
  // Sets the length, growing with zero bytes or shrinking.
  Status set_len(uint64_t new_len) const;
  // How many names the file has; 0 once it was removed or renamed over.
  Result<uint64_t> link_count() const;

  // How many FileLock guards hold this file's lock (see FileLock).
  unsigned lock_depth() const { return lock_depth_; }
  // Counts the times the lock was taken afresh (not re-entered); tells one
  // hold of the lock from the next.
  uint64_t lock_holds() const { return lock_holds_; }

 private:
  friend class FileLock;
  int fd_ = -1;
  // Guards point at this File: it must not be moved while one is held.
  mutable unsigned lock_depth_ = 0;
  mutable uint64_t lock_holds_ = 0;
};

// The write lock of a database file: an exclusive advisory lock (flock) on
// the open file description behind a File, held from acquisition until the
// guard is released or destroyed.
//
// Every handle that changes a database file holds it while it does, and
// only then: a commit across its append, publish and syncs (and the cut-back
// of a failed commit), an open across its tail recovery and replay, a spill
// area of the external sort across its whole life. Opening, reading and
// queries without a spill never take it, so nothing locks the file against a
// second opener. Whoever holds it takes the file's length (the append
// position) afresh, never from a value remembered from before.
//
// An flock lock belongs to the open file description, not to the process:
// two handles that opened the file each for themselves exclude each other
// even within one process, and closing some other descriptor of the file
// does not drop it. A descriptor inherited across fork shares its
// description, and so its lock, with the parent; a child process must open
// the file itself. The lock is advisory: only this engine heeds it.
//
// Waiting is unbounded, and waits interrupted by a signal are retried. A
// thread that holds the lock through one handle and then waits for it
// through another handle of the same file waits forever: nothing may call
// into another handle of the file while holding it. The lock is re-entrant
// through one File: a guard taken while another guard on
// the same File is held only counts, and the lock goes when the last one
// does. The File must outlive every guard on it and must not be moved while
// one is held.
class FileLock {
 public:
  FileLock() = default;  // holds nothing
  // Blocks until the lock is granted.
  static Result<FileLock> exclusive(const File& file);

  FileLock(FileLock&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool holds() const { return file_ != nullptr; }
  // Lets go early; the lock itself goes with the last guard on the File.
  void release() noexcept;

 private:
  explicit FileLock(const File* file) : file_(file) {}
  const File* file_ = nullptr;
};

enum class OpenMode : uint8_t {
  CreateReadWrite,    // read-write, created when missing, never truncated
  CreateTruncate,     // read-write, created when missing, truncated to zero
  ReadWriteExisting,  // read-write, the file must exist
};

// Opens `path` close-on-exec; created files get mode 0666 before the umask.
// A path holding a NUL byte fails with "file name contained an unexpected
// NUL byte" (invalid input).
Result<File> open_file(std::string_view path, OpenMode mode);

// The bare file: positioned reads and writes, nothing cached. Length, sync
// and set-length are reached through file().
class RawFileStore {
 public:
  explicit RawFileStore(File file) : file_(std::move(file)) {}

  // Fails with "failed to write whole buffer" (write zero) when the system
  // accepts no bytes.
  Status write_all_at(uint64_t offset, ByteView data) const;
  // The pieces back to back from `offset`, in as few system calls as the
  // system allows; fails as write_all_at does.
  Status write_all_at_v(uint64_t offset, std::span<const ByteView> pieces) const;
  // Fails with "failed to fill whole buffer" (unexpected end of file) when
  // the file ends before `out` is full; `out` may then be partly filled.
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const;

  const File& file() const { return file_; }

 private:
  File file_;
};

// A database file behind a page cache of FILE_PAGE_SIZE pages. Owns the
// file: destruction closes it and frees the cache. Two FileStores on one
// path have separate caches and do not see each other's writes in them.
class FileStore final : public Store {
 public:
  explicit FileStore(File file);
  FileStore(FileStore&&) noexcept;
  FileStore& operator=(FileStore&&) noexcept;
  ~FileStore() override;

  Status write_all_at(uint64_t offset, ByteView data) override;
  Status write_all_at_v(uint64_t offset, std::span<const ByteView> pieces) override;
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const override;
  Result<uint64_t> len() const override;
  Status sync() override;
  Status truncate(uint64_t new_len) override;
  // Also refuses a file that has lost its last name (removed, or replaced by
  // a rename such as another handle's compaction): whatever were written to
  // it would be lost with it.
  Result<FileLock> lock_exclusive() override;
  const File* backing_file() const override;

  const pager::PagedStore& pager() const { return *pager_; }

 private:
  std::unique_ptr<pager::PagedStore> pager_;
};

// ---------------------------------------------------------------------------
// Memory.

// An image kept in a byte vector, byte for byte what a file would hold.
class VecStore final : public Store {
 public:
  VecStore() = default;
  explicit VecStore(Bytes bytes) : bytes_(std::move(bytes)) {}

  // Extends with zero bytes up to offset + size even when `data` is empty.
  Status write_all_at(uint64_t offset, ByteView data) override;
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const override;
  Result<uint64_t> len() const override { return bytes_.size(); }
  Status sync() override { return {}; }
  // Only ever shrinks; a length at or past the end changes nothing.
  Status truncate(uint64_t new_len) override;
  VecStore* memory_image() override { return this; }

  const Bytes& bytes() const { return bytes_; }
  // Takes the whole image out, leaving the store empty.
  Bytes take_bytes() {
    Bytes out;
    out.swap(bytes_);
    return out;
  }

 private:
  Bytes bytes_;
};

}  // namespace quelm::storage
