// File-system steps for replacing a database file atomically.
//
// Replacing a file's content in place cannot be made crash safe: a process
// stopped between the truncation and the end of the write leaves neither the
// old nor the new content. These helpers build the other way: write a new
// file beside the old one, make it durable, rename it over the old name and
// make the rename durable. Every system call is retried on EINTR; every
// descriptor opened here is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "storage.h"

namespace quelm::db::file_ops {

// What makes two names the same file: device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  FileIdentity identity;
  mode_t permissions = 0;  // the permission bits alone (07777)
  uid_t owner = 0;
  gid_t group = 0;
};

Result<FileInfo> info_of(const storage::File& file);
// The file `path` names (symbolic links followed), or nothing when the name
// cannot be looked at (missing, not a directory on the way, no permission).
std::optional<FileIdentity> identity_of_path(const std::string& path);

// The absolute path with every symbolic link resolved; the file must exist.
Result<std::string> resolve_path(const std::string& path);
// The directory part of an absolute path ("/" for a file at the root).
std::string parent_directory(const std::string& absolute_path);

// Creates a file that did not exist before, next to `path` (same directory,
// hence same file system, so it can be renamed over `path`), with the
// permission bits of `like` and, where this process may set them, its owner
// and group. Returns the open file and its name.
Result<std::pair<storage::File, std::string>> create_file_beside(const std::string& path, const FileInfo& like);

// Removes the files create_file_beside made next to `path` (an absolute
// path with its links resolved) that were never renamed or removed because
// their process stopped midway. Only regular files under exactly such a
// name go, never the file `keep` names, and nothing at all when the name of
// `path` is long enough to share those names with another file. The caller
// must hold the write lock of the file at `path` and have checked that the
// name still names it: a compaction of that file is the only thing that
// makes such names, and none can be running meanwhile.
//
// The first failure is reported; a listing that fails removes nothing, a
// file that cannot be removed leaves the others to go.
Status remove_leftovers_beside(const std::string& path, const FileIdentity& keep);

// Atomically makes `to` name the file `from` names.
Status rename_path(const std::string& from, const std::string& to);
// Makes the entries of a directory (a rename within it) durable.
Status sync_directory(const std::string& directory);
// Removes a name; a missing name is not an error.
Status remove_path(const std::string& path);

}  // namespace quelm::db::file_ops
