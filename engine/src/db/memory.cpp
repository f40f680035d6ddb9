// In-memory databases: a byte vector laid out exactly like a database file.
#include <memory>

#include "db/database.h"
#include "db/open.h"
#include "storage.h"

namespace quelm::db {

namespace {

storage::VecStore& vec_store(storage::Store& store) {
  storage::VecStore* vec = store.memory_image();
  QUELM_INVARIANT(vec != nullptr, "snapshot of a database that is not in memory");
  return *vec;
}

}  // namespace

Result<Database> Database::open_in_memory() { return from_snapshot_bytes(Bytes{}); }

Result<Database> Database::from_snapshot_bytes(Bytes image) {
  return open::open_with_store(std::string(MEMORY_PATH), std::make_unique<storage::VecStore>(std::move(image)),
                               false);
}

Bytes Database::snapshot_bytes() const { return vec_store(*store_).bytes(); }

Bytes Database::into_snapshot_bytes() && {
  Bytes image = vec_store(*store_).take_bytes();
  Database dropped = std::move(*this);
  return image;
}

}  // namespace quelm::db
