// Publishing: making everything appended to the log so far the live state.
//
// A publish appends a Manifest segment that names itself, then writes the
// next superblock, pointing at that manifest, into the slot that does NOT
// hold the live superblock, then syncs once. The live superblock is never
// overwritten, so a failure or crash anywhere before the sync completes
// leaves the previous published state readable through the untouched slot.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "storage.h"
#include "superblock.h"

namespace quelm::publish {

// Where a checkpoint segment starts and its payload length.
struct CheckpointLocation {
  uint64_t offset = 0;
  uint32_t payload_len = 0;

  bool operator==(const CheckpointLocation&) const = default;
};

// Appends the manifest at max(store length, min_offset) (a shorter store is
// padded with zero bytes by the write), writes the next superblock into the
// older or invalid slot and syncs. The new superblock carries the newer
// valid slot's checkpoint fields unless `checkpoint` replaces them; its
// generation is one above the highest valid one, saturating. Returns the
// superblock written.
Result<superblock::Superblock> append_manifest_and_publish_with_checkpoint(
    storage::Store& store, uint64_t min_offset, std::optional<CheckpointLocation> checkpoint);

}  // namespace quelm::publish
