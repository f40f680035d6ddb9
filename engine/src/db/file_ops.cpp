#include "db/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace quelm::db::file_ops {

namespace {

DbError os_error(int err) { return IoError::os(err); }

DbError nul_in_name() {
  return IoError{IoError::Kind::InvalidInput, 0, "file name contained an unexpected NUL byte"};
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Distinguishes the names this process picks, so two compactions in one
// process never race for the same one.
std::atomic<uint64_t> g_beside_counter{0};

// How much of the file's own name the new name starts with. The suffix
// comes on top, and a file name may be only 255 bytes long: a database whose
// name is close to that must still be able to get a file beside it.
constexpr size_t MAX_BESIDE_STEM = 200;

// `path` with its last component cut to at most MAX_BESIDE_STEM bytes.
std::string beside_stem(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base + std::min(path.size() - base, MAX_BESIDE_STEM));
}

}  // namespace

Result<FileInfo> info_of(const storage::File& file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(os_error(errno));
  return FileInfo{FileIdentity{st.st_dev, st.st_ino}, static_cast<mode_t>(st.st_mode & 07777), st.st_uid,
                  st.st_gid};
}

std::optional<FileIdentity> identity_of_path(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

Result<std::string> resolve_path(const std::string& path) {
  if (has_nul(path)) return fail(nul_in_name());
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error(errno));
  return std::string(resolved.get());
}

std::string parent_directory(const std::string& absolute_path) {
  const size_t slash = absolute_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return absolute_path.substr(0, slash);
}

Result<std::pair<storage::File, std::string>> create_file_beside(const std::string& path, const FileInfo& like) {
  if (has_nul(path)) return fail(nul_in_name());
  const pid_t pid = ::getpid();
  const std::string stem = beside_stem(path);
  for (int attempt = 0;; ++attempt) {
    const uint64_t n = g_beside_counter.fetch_add(1, std::memory_order_relaxed);
    std::string name = concat(stem, ".compact-", static_cast<int64_t>(pid), '-', n);
    // Owner-only until the final bits are set, so the new content is never
    // readable by more people than the old.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // A name left behind by a process that stopped midway; pick another.
      if (errno == EEXIST && attempt < 64) continue;
      return fail(os_error(errno));
    }
    storage::File file(fd);
    // Only a privileged process may give a file away; anyone else keeps
    // the new file as their own, which is no loss of access for them.
    while (::fchown(fd, like.owner, like.group) != 0 && errno == EINTR) {
    }
    // After the owner: a change of owner may clear the set-id bits.
    while (::fchmod(fd, like.permissions) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::unlink(name.c_str());
      return fail(os_error(err));
    }
    return std::pair<storage::File, std::string>(std::move(file), std::move(name));
  }
}

Status rename_path(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return fail(nul_in_name());
  while (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return {};
}

Status sync_directory(const std::string& directory) {
  if (has_nul(directory)) return fail(nul_in_name());
  int fd;
  for (;;) {
    fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != EINTR) return fail(os_error(errno));
  }
  storage::File dir(fd);
  Status synced = dir.sync_all();
  // Some file systems cannot sync a directory at all and say so with
  // EINVAL; there is nothing further to wait for on them.
  if (!synced && synced.error().kind() == DbError::Kind::Io && synced.error().io().kind == IoError::Kind::Os &&
      synced.error().io().code == EINVAL) {
    return {};
  }
  return synced;
}

Status remove_path(const std::string& path) {
  if (has_nul(path)) return fail(nul_in_name());
  while (::unlink(path.c_str()) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOENT) return {};
    return fail(os_error(errno));
  }
  return {};
}

}  // namespace quelm::db::file_ops
