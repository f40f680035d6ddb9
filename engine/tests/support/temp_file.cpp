#include "support/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace quelm::testing {

TempFile::TempFile() {
  std::string name = ::testing::TempDir() + "quelm-file-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed for " + name);
  ::close(fd);
  path_ = std::move(name);
}

TempFile::TempFile(ByteView contents) : TempFile() { put(0, contents); }

TempFile::~TempFile() { ::unlink(path_.c_str()); }

storage::File TempFile::open(int flags) const {
  const int fd = ::open(path_.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path_);
  return storage::File(fd);
}

void TempFile::put(uint64_t offset, ByteView data) const {
  const storage::File f = open();
  const ssize_t n = ::pwrite(f.fd(), data.data(), data.size(), static_cast<off_t>(offset));
  EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << "short write to " << path_;
}

Bytes TempFile::contents() const {
  const storage::File f = open(O_RDONLY);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) throw std::runtime_error("cannot stat " + path_);
  Bytes b(static_cast<size_t>(st.st_size));
  if (!b.empty() && ::pread(f.fd(), b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    throw std::runtime_error("cannot read " + path_);
  }
  return b;
}

}  // namespace quelm::testing
