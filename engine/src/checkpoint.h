// The checkpoint payload: a snapshot of the catalog records, the latest row
// payloads and the index entries, plus the log offset from which replay
// resumes. It is only ever decoded.
//
// The decoder treats its input as hostile: every read is bounds-checked and a
// stored count reserves room for at most MAX_CHECKPOINT_PREALLOC entries, so
// a damaged count cannot size an allocation.
#pragma once

#include <cstdint>
#include <vector>

#include "bytes.h"
#include "catalog/codec.h"
#include "error.h"
#include "index.h"

namespace quelm::checkpoint {

inline constexpr uint16_t CHECKPOINT_PAYLOAD_VERSION = 0;
inline constexpr size_t MAX_CHECKPOINT_PREALLOC = 1024;

// Reader over a checkpoint payload. A take that would pass the end fails with
// InvalidCatalogPayload "unexpected eof", as in the index payload it embeds,
// and leaves the position unchanged.
using Cursor = index::Cursor;

struct CheckpointPayload {
  uint64_t replay_from = 0;
  std::vector<catalog::codec::CatalogRecordWire> catalog_records;  // payload order
  std::vector<Bytes> row_payloads;  // record payloads, undecoded, payload order
  std::vector<index::IndexEntry> index_entries;

  bool operator==(const CheckpointPayload&) const = default;
};

// The catalog and index payload decoders' faults are returned unchanged.
Result<CheckpointPayload> decode_checkpoint_payload(ByteView bytes);

}  // namespace quelm::checkpoint
