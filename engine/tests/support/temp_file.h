// A scratch file for tests of the file stores, removed with the fixture.
//
// put() and contents() go through handles of their own, behind the back of
// any store opened on the file, so a test can change the file under a page
// cache or look at what really reached it.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "bytes.h"
#include "storage.h"

namespace quelm::testing {

class TempFile {
 public:
  // An empty file in the test temporary directory.
  TempFile();
  explicit TempFile(ByteView contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

  // A new descriptor on the file, opened with `flags` (close-on-exec added).
  storage::File open(int flags = O_RDWR) const;
  // A new file store on the file, with a cache of its own.
  storage::FileStore store() const { return storage::FileStore(open()); }

  void put(uint64_t offset, ByteView data) const;
  Bytes contents() const;

 private:
  std::string path_;
};

}  // namespace quelm::testing
