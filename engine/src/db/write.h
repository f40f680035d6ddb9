// Writing one transaction frame and raising older file headers.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "bytes.h"
#include "error.h"
#include "segments/header.h"
#include "storage.h"

namespace quelm::db::write {

using SegmentRef = std::pair<segments::header::SegmentType, ByteView>;

// TxnBegin, the segments in order, TxnCommit, then the publish and a final
// sync. Raises the header to minor 6 first (step by step, syncing each).
Status commit_write_txn_v6(storage::Store& store, uint64_t min_offset, uint16_t& format_minor,
                           uint64_t txn_id, std::span<const SegmentRef> segments);
Status ensure_header_v0_5(storage::Store& store, uint16_t& format_minor);

}  // namespace quelm::db::write
