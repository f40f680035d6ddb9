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

// Opens a database over `store`, which it takes over; `path` is only kept as
// the database's path. In order:
//   1. An empty store is laid out as a new image (header, both superblocks,
//      a first manifest) and synced. A header-only file of format 0.2 is
//      laid out again as 0.3; any longer 0.2 file is refused.
//   2. Otherwise the header is checked (TruncatedHeader, BadMagic,
//      UnsupportedVersion) and the store must reach the log start
//      (TruncatedSuperblock).
//   3. The live superblock is picked (SuperblockChecksumMismatch when
//      neither is valid); its manifest is read, a bad one failing only when
//      `strict`.
//   4. An unfinished tail is cut and the cut synced; when `strict` it is
//      refused instead (UncleanLogTail). Any other damaged segment fails.
//   5. The state is rebuilt from the checkpoint the superblock names (a bad
//      one failing only when `strict`) and the log after it, or from the
//      whole log.
// Writes happen only in steps 1 and 4. No transaction id is used; the
// database's counter starts at 0.
Result<Database> open_with_store(std::string path, std::unique_ptr<storage::Store> store, bool strict);

// The valid superblock with the higher generation (A on a tie), or
// SuperblockChecksumMismatch when neither is valid. Reads only.
Result<superblock::Superblock> read_and_select_superblock(const storage::Store& store);
// Checks that a manifest segment starts at `offset`: Format errors for a
// damaged segment or payload, UnsupportedVersion 0.0 for another segment
// type. Reads only.
Status read_manifest(const storage::Store& store, uint64_t offset);
// Writes both superblocks of a new image (A at generation 1, B at 0) and
// makes the image reach the log start. Does not sync.
Status init_superblocks(storage::Store& store);
// The checkpoint at `checkpoint_offset`, or nothing when the superblock names
// none, or names one outside the log or at a segment of another type.
// SegmentPayloadChecksumMismatch and decoding errors for a damaged one.
// Reads only.
Result<std::optional<checkpoint::CheckpointState>> try_load_checkpoint_state(const storage::Store& store,
                                                                             uint64_t checkpoint_offset,
                                                                             uint32_t checkpoint_len);

}  // namespace quelm::db::open
