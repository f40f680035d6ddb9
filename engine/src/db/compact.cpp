// Compaction: the state in effect rewritten as the shortest history that
// rebuilds it, written to another file or put in place of the database's own.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "db/compact_steps.h"
#include "db/database.h"
#include "db/file_ops.h"
#include "db/open.h"
#include "pager.h"
#include "storage.h"

namespace quelm::db {

namespace compact_steps {

namespace {
std::atomic<Observer> g_observer{nullptr};
}  // namespace

Observer set_observer(Observer observer) noexcept { return g_observer.exchange(observer); }

}  // namespace compact_steps

namespace {

void reached(compact_steps::Step step) {
  if (compact_steps::Observer observer = compact_steps::g_observer.load()) observer(step);
}

// Compaction works on the file behind a file store; an in-memory database
// has its image taken with snapshot_bytes instead.
const storage::File& file_of(const storage::Store& store) {
  const storage::File* file = store.backing_file();
  QUELM_INVARIANT(file != nullptr, "compaction of a database that is not over a file");
  return *file;
}

DbError own_file_as_destination() {
  return IoError::other("compaction destination is the database's own file");
}

DbError file_no_longer_at_path() { return IoError::other("database file is no longer at its path"); }

}  // namespace

Result<Bytes> Database::compacted_image() const {
  Database image = QUELM_TRY(open_in_memory());

  for (const CollectionInfo& info : catalog().collections()) {
    if (!info.primary_field) return fail(SchemaError::with_id(SchemaError::Kind::NoPrimaryKey, info.id));
    const CollectionId id =
        QUELM_TRY(image.register_collection_with_indexes(info.name, info.fields, info.indexes, *info.primary_field))
            .first;
    if (id != info.id) {
      return fail(SchemaError::named(SchemaError::Kind::IncompatibleSchemaChange,
                                     "collection id mismatch during compaction"));
    }
    // Counted in 64 bits: a collection at the last 32-bit version must not
    // wrap the counter into an endless loop.
    for (uint64_t v = 2; v <= info.schema_version; ++v) {
      QUELM_TRY_VOID(image.register_schema_version_with_indexes_force(info.id, info.fields, info.indexes));
    }
  }

  for (const auto& [key, row] : latest()) {
    QUELM_TRY_VOID(image.insert(key.collection_id, row));
  }

  return std::move(image).into_snapshot_bytes();
}

Status Database::compact_to(const std::string& destination) const {
  const file_ops::FileIdentity self = QUELM_TRY(file_ops::info_of(file_of(*store_))).identity;
  // Truncating our own file would pull the log out from under this handle;
  // refuse before building anything, and again on the opened file below in
  // case the name changed in between.
  if (file_ops::identity_of_path(destination) == self) return fail(own_file_as_destination());

  const Bytes image = QUELM_TRY(compacted_image());

  // Opened without truncation: the check that it is not our own file comes
  // first, and only then is anything in it touched.
  storage::File file = QUELM_TRY(storage::open_file(destination, storage::OpenMode::CreateReadWrite));
  if (QUELM_TRY(file_ops::info_of(file)).identity == self) return fail(own_file_as_destination());

  storage::FileStore out(std::move(file));
  QUELM_TRY_VOID(out.truncate(0));
  QUELM_TRY_VOID(out.write_all_at(0, image));
  QUELM_TRY_VOID(out.truncate(image.size()));
  QUELM_TRY_VOID(out.sync());
  // A file created here exists after a power loss only once its directory
  // entry is durable too.
  const std::string written = QUELM_TRY(file_ops::resolve_path(destination));
  return file_ops::sync_directory(file_ops::parent_directory(written));
}

Status Database::compact_in_place() {
  // Held from the catch-up to the rename: the image must hold everything
  // any handle has committed to this file, and no commit may land in it
  // after the image was taken. A handle that waits for the lock meanwhile
  // finds the file replaced and refuses to write to it.
  storage::FileLock lock = QUELM_TRY(lock_and_catch_up());
  // A transaction's state would leave out what others committed since it
  // began.
  if (txn_staging_ && txn_staging_->overtaken) return fail(TransactionError::WriteConflict);
  const file_ops::FileInfo self = QUELM_TRY(file_ops::info_of(file_of(*store_)));

  const Bytes image = QUELM_TRY(compacted_image());

  // The name the new file goes under must name the file this handle holds,
  // else the rename would put our image over some other file (or under a
  // name whose file was deleted) and the reopen would not find our data.
  Result<std::string> resolved = file_ops::resolve_path(path_);
  if (!resolved) {
    const DbError& err = resolved.error();
    if (err.kind() == DbError::Kind::Io && err.io().kind == IoError::Kind::Os && err.io().code == ENOENT) {
      return fail(file_no_longer_at_path());
    }
    return fail(std::move(resolved).error());
  }
  const std::string target = std::move(*resolved);
  if (file_ops::identity_of_path(target) != self.identity) return fail(file_no_longer_at_path());

  // A compaction stopped midway left its new file beside the database; with
  // the lock held and the name checked, none of them is in use. Cleared
  // before a new one is made, so leftovers that filled the disk do not stop
  // this compaction too. Not clearing them costs only space: a directory
  // that cannot be listed, or a leftover this process may not remove, must
  // not stop a compaction that could otherwise go through; the next one
  // tries again.
  (void)file_ops::remove_leftovers_beside(target, self.identity);

  // Until the rename, the database file is untouched: any failure leaves it
  // and this handle exactly as they were.
  {
    auto [file, name] = QUELM_TRY(file_ops::create_file_beside(target, self));
    reached(compact_steps::Step::FileCreated);
    const storage::RawFileStore out(std::move(file));
    Status written = out.write_all_at(0, image);
    if (written) reached(compact_steps::Step::ImageWritten);
    if (written) written = out.file().sync_all();
    if (written) reached(compact_steps::Step::ImageSynced);
    if (written) written = file_ops::rename_path(name, target);
    if (!written) {
      (void)file_ops::remove_path(name);
      return written;
    }
  }
  reached(compact_steps::Step::Renamed);
  // The old store goes with the reopen below, and its lock first.
  lock.release();

  // From here the name holds the new image and this handle's file is the
  // unlinked old one: a write through it would be lost. Until the reopen
  // succeeds, writes are refused; reads of the former state still work.
  if (Status synced = file_ops::sync_directory(file_ops::parent_directory(target)); !synced) {
    block_writes(concat("the database file was replaced by its compacted image, but the replacement could not "
                        "be made durable (",
                        synced.error().text(), ")"));
    return synced;
  }
  reached(compact_steps::Step::DirectorySynced);

  Result<Database> reopened = [&]() -> Result<Database> {
    storage::File file = QUELM_TRY(storage::open_file(target, storage::OpenMode::CreateReadWrite));
    return open::open_with_store(path_, std::make_unique<storage::FileStore>(std::move(file)), false);
  }();
  if (!reopened) {
    block_writes(concat("the database file was replaced by its compacted image and could not be opened again (",
                        reopened.error().text(), ")"));
    return fail(std::move(reopened).error());
  }
  *this = std::move(*reopened);
  return {};
}

}  // namespace quelm::db
