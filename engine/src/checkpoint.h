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
// InvalidCatalogPayload "unexpected eof" and leaves the position unchanged.
class Cursor {
 public:
  explicit Cursor(ByteView bytes, size_t position = 0) : bytes_(bytes), position_(position) {}

  size_t position() const { return position_; }
  size_t remaining() const { return position_ >= bytes_.size() ? 0 : bytes_.size() - position_; }
  bool at_end() const { return remaining() == 0; }

  Result<uint32_t> take_u32();
  // Allocates only once the n bytes are known to be present.
  Result<Bytes> take_bytes(size_t n);

 private:
  ByteView bytes_;
  size_t position_;
};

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
