// The steps of an in-place compaction, observable from tests.
//
// An in-place compaction must leave the old or the new content under the
// database's name whenever the process stops. Tests check that by stopping
// a child process right after each step; nothing else installs an observer.
#pragma once

#include <cstdint>

namespace quelm::db::compact_steps {

enum class Step : uint8_t {
  FileCreated,      // the new file exists beside the database file, empty
  ImageWritten,     // the new file holds the whole image, not yet synced
  ImageSynced,      // the new file is durable
  Renamed,          // the database's name now names the new file
  DirectorySynced,  // the rename is durable; the reopen comes next
};

using Observer = void (*)(Step);

// Installs `observer` (nullptr removes it) and returns the one before.
Observer set_observer(Observer observer) noexcept;

}  // namespace quelm::db::compact_steps
