#include "db/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace quelm::db::file_ops {

namespace {

DbError os_error(int err) { return IoError::os(err); }

DbError nul_in_name() {
  return IoError{IoError::Kind::InvalidInput, 0, "file name contained an unexpected NUL byte"};
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Distinguishes the names this process picks, so two compactions in one
// process never race for the same one.
std::atomic<uint64_t> g_beside_counter{0};

// How much of the file's own name the new name starts with. The suffix
// comes on top, and a file name may be only 255 bytes long: a database whose
// name is close to that must still be able to get a file beside it.
constexpr size_t MAX_BESIDE_STEM = 200;

// A file beside `<name>` is called `<stem>.compact-<pid>-<n>`, both numbers
// in decimal; beside_name writes such a name and is_beside_name reads it.
constexpr std::string_view BESIDE_MARK = ".compact-";
constexpr char BESIDE_SEPARATOR = '-';

// Where the last component of `path` begins.
size_t base_name_start(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// `path` with its last component cut to at most MAX_BESIDE_STEM bytes.
std::string beside_stem(const std::string& path) {
  const size_t base = base_name_start(path);
  return path.substr(0, base + std::min(path.size() - base, MAX_BESIDE_STEM));
}

std::string beside_name(const std::string& stem, pid_t pid, uint64_t n) {
  return concat(stem, BESIDE_MARK, static_cast<int64_t>(pid), BESIDE_SEPARATOR, n);
}

// Whether `digits` is a number as beside_name writes it: decimal, without a
// sign or a leading zero.
bool is_written_number(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
  uint64_t value = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return err == std::errc{} && end == digits.data() + digits.size();
}

// Whether `entry`, a name within a directory, is one beside_name gives for
// a stem whose last component is `stem_base`.
bool is_beside_name(std::string_view entry, std::string_view stem_base) {
  if (!entry.starts_with(stem_base)) return false;
  entry.remove_prefix(stem_base.size());
  if (!entry.starts_with(BESIDE_MARK)) return false;
  entry.remove_prefix(BESIDE_MARK.size());
  const size_t separator = entry.find(BESIDE_SEPARATOR);
  return separator != std::string_view::npos && is_written_number(entry.substr(0, separator)) &&
         is_written_number(entry.substr(separator + 1));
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
    std::string name = beside_name(stem, pid, n);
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

Status remove_leftovers_beside(const std::string& path, const FileIdentity& keep) {
  if (has_nul(path)) return fail(nul_in_name());
  // A name of MAX_BESIDE_STEM bytes or more shares its stem with every
  // longer name that starts with the same bytes; their files beside it are
  // made under their own locks, not ours, and may be in use right now.
  const size_t base = base_name_start(path);
  if (path.size() - base >= MAX_BESIDE_STEM) return {};
  const std::string stem = beside_stem(path);
  const std::string_view stem_base = std::string_view(stem).substr(base);

  int fd;
  for (;;) {
    fd = ::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) break;
    if (errno != EINTR) return fail(os_error(errno));
  }
  const std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }

  // The whole listing first, the removals after it: names removed from a
  // directory while it is read may make it skip or repeat others.
  std::vector<std::string> candidates;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // Half a listing is not trusted for anything.
      if (errno != 0) return fail(os_error(errno));
      break;
    }
    if (is_beside_name(entry->d_name, stem_base)) candidates.emplace_back(entry->d_name);
  }

  // Each candidate is judged alone, so one that cannot be looked at or
  // removed does not keep the others.
  const int dir_fd = ::dirfd(dir.get());
  Status outcome;
  for (const std::string& name : candidates) {
    struct stat st;
    int looked;
    while ((looked = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) != 0 && errno == EINTR) {
    }
    if (looked != 0) {
      if (errno != ENOENT && outcome) outcome = fail(os_error(errno));
      continue;
    }
    // Only what create_file_beside makes: a regular file, and never the
    // database file itself under a second name.
    if (!S_ISREG(st.st_mode) || FileIdentity{st.st_dev, st.st_ino} == keep) continue;
    while (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      if (errno == EINTR) continue;
      if (errno != ENOENT && outcome) outcome = fail(os_error(errno));
      break;
    }
  }
  return outcome;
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
