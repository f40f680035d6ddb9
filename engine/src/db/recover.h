// Works out where an interrupted append left the log, without writing.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "segments/reader.h"
#include "storage.h"

namespace quelm::db::recover {

struct RecoveryEnd {
  uint64_t safe_end = 0;
  // Absent exactly when safe_end is the store's length: "torn_tail",
  // "torn_tail_pre_v6" or "uncommitted_transaction".
  const char* reason = nullptr;
};

// Where the log from `start` (a segment boundary: LOG_START at open, the
// end a handle last knew when it catches up or spills) may be cut so that
// it holds only whole segments and, from format minor 6 on, only finished
// transactions. Reads only: cutting the store back to `safe_end` (and
// syncing) is the caller's. Stops quietly at what an interrupted append
// leaves: fewer than 32 bytes after the last whole segment, a sound header
// whose payload runs past the end, and at minor 6 a last TxnBegin without
// its TxnCommit (`safe_end` is then that TxnBegin's offset, whatever
// follows it). Every other damage is an error, as no crash leaves it: a
// header that does not decode, a payload checksum that does not match
// (Checkpoint and Temp payloads are not judged here), and at minor 6 a
// marker that breaks the framing ("nested TxnBegin before TxnCommit",
// "TxnCommit outside transaction", "TxnCommit txn_id does not match
// TxnBegin") or does not decode. Data segments outside a frame are accepted
// at minor 6 too: a file raised from an older minor holds them.
Result<RecoveryEnd> truncate_end_for_recovery(const storage::Store& store, uint64_t start,
                                              uint16_t format_minor);

// The transaction id of a marker segment (TxnBegin, TxnCommit or TxnAbort),
// with the faults of the marker decoder. A payload of any length but the
// marker's is refused before it is read, so a damaged (but checksummed)
// marker never makes a log walk hold a large payload in memory.
Result<uint64_t> marker_txn_id(const storage::Store& store, const segments::reader::SegmentMeta& meta);
// The same for the current segment of a stream.
Result<uint64_t> marker_txn_id(segments::reader::SegmentStream& stream);

}  // namespace quelm::db::recover
