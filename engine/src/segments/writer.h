// Appending segments to the log.
//
// A writer places segments back to back from a starting offset (normally the
// store's end), computing each payload's checksum and header. It syncs
// nothing: durability is the publisher's job, so a commit of many segments
// pays for one sync, not one per segment.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "bytes.h"
#include "error.h"
#include "segments/header.h"
#include "storage.h"

namespace quelm::segments::writer {

class SegmentWriter {
 public:
  // `store` must outlive the writer.
  SegmentWriter(storage::Store& store, uint64_t pos) : store_(store), pos_(pos) {}

  // Writes a segment of `header.segment_type` holding `payload` at pos() and
  // returns where it starts; the header's length and checksum fields are
  // ignored and computed from `payload`. On failure the store may hold part
  // of the segment and the writer should be dropped: pos() then says how far
  // the writes got (start, or start + 32 once the header was written).
  Result<uint64_t> append(const header::SegmentHeader& header, ByteView payload);

  // Appends every segment in order, making the same store writes as one
  // append each, but handing them to the store together
  // (Store::write_all_at_v), so that a file store needs one system call for
  // many small segments. On failure the writer should be dropped; the store
  // may hold any part of the segments.
  Status append_all(std::span<const std::pair<header::SegmentType, ByteView>> segments);

  // Where the next segment goes.
  uint64_t pos() const { return pos_; }

 private:
  storage::Store& store_;
  uint64_t pos_;
};

}  // namespace quelm::segments::writer
