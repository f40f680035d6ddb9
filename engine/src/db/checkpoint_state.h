// Turning a checkpoint payload into a complete engine state.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "catalog/state.h"
#include "db/latest_rows.h"
#include "error.h"
#include "index.h"

namespace quelm::checkpoint {

struct CheckpointState {
  catalog::state::Catalog catalog;
  db::LatestRows latest;
  index::IndexState indexes;
  uint64_t replay_from = 0;
};

Result<CheckpointState> state_from_checkpoint_payload(ByteView payload);

}  // namespace quelm::checkpoint
