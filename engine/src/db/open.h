// The open sequence: lay out a new image, or check an existing one, pick the
// live superblock, cut an unfinished tail and rebuild the state by replay.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/checkpoint_state.h"
#include "db/database.h"
#include "db/replay.h"
#include "storage.h"
#include "superblock.h"

namespace quelm::db::open {

Result<Database> open_with_store(std::string path, std::unique_ptr<storage::Store> store, bool strict);
Result<superblock::Superblock> read_and_select_superblock(const storage::Store& store);
Status read_manifest(const storage::Store& store, uint64_t offset);
Status init_superblocks(storage::Store& store);
Result<std::optional<checkpoint::CheckpointState>> try_load_checkpoint_state(const storage::Store& store,
                                                                             uint64_t checkpoint_offset,
                                                                             uint32_t checkpoint_len);

}  // namespace quelm::db::open
