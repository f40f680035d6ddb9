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
