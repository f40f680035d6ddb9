// Scratch segments past the end of a database file.
//
// An external sort writes its runs as Temp segments after the log's end,
// through a second handle on the database file with a page cache of its own,
// and reads them back while merging. Destroying the spill file cuts the file
// back to the length it had when the spill file was set up and syncs it, so
// the runs never outlive the query. The database's own store is not told of
// these writes; they all lie beyond the log. A spill file set up with open()
// holds the database file's write lock (storage::FileLock) for its whole
// life, so no commit of any handle, in this process or another, appends
// between its runs or behind them, and no opener takes them for a torn tail.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "bytes.h"
#include "error.h"
#include "storage.h"

namespace quelm::spill {

class TempSpillFile {
 public:
  // The spill area of the database file at `path`: the file opened anew
  // (read-write, close-on-exec, never created), its write lock taken (a wait
  // while another handle commits), and base_len taken from its length once
  // the lock is held. Failures are DbError::Io; the file is closed again.
  static Result<TempSpillFile> open(std::string_view path);

  // `base_len` is the file's length right after `store` was opened on it.
  TempSpillFile(storage::FileStore store, uint64_t base_len);
  // Any store; the database file's FileStore in the system itself.
  TempSpillFile(std::unique_ptr<storage::Store> store, uint64_t base_len);

  TempSpillFile(const TempSpillFile&) = delete;
  TempSpillFile& operator=(const TempSpillFile&) = delete;
  // The moved-from spill file holds no store and releases nothing.
  TempSpillFile(TempSpillFile&& other) noexcept = default;
  TempSpillFile& operator=(TempSpillFile&& other) noexcept;

  // Truncates the file to base_len() and syncs it, then lets the write lock
  // go; failures are ignored, since nothing could be done about them here.
  ~TempSpillFile();

  // Appends a Temp segment holding `payload` at the file's current end and
  // returns the segment's start offset.
  Result<uint64_t> append_temp_segment(ByteView payload);
  // The `length` payload bytes of the segment starting at `offset`, without
  // a checksum test.
  Result<Bytes> read_temp_payload(uint64_t offset, uint64_t length) const;
  // The same payload, checked against the segment's header: the header must
  // decode and describe a Temp segment of `length` bytes, and the payload's
  // CRC-32C must match it. A run that reads back wrong fails with
  // DbError::Io "spill run read back damaged" instead of being used.
  Result<Bytes> read_checked_temp_payload(uint64_t offset, uint64_t length) const;

  uint64_t base_len() const { return base_len_; }
  // For reading what lies before the spill area.
  const storage::Store& store() const { return *store_; }
  // Cuts the file to `new_base` (below base_len), syncs it, and makes that
  // the length the spill area is cut back to. For an unfinished frame that a
  // writer which died mid-commit left at the end: runs appended behind it
  // would read as its payload at the next open, which would then refuse the
  // file had this process stopped before its release.
  Status cut_base_to(uint64_t new_base);

 private:
  void release() noexcept;

  std::unique_ptr<storage::Store> store_;
  uint64_t base_len_ = 0;
  // On the File inside store_, which outlives it; empty unless open() made
  // this spill file.
  storage::FileLock lock_;
};

}  // namespace quelm::spill
