// What the fuzz targets share: the one way they report a broken property,
// the walk over whatever parses as segments in an image, and a comparable
// picture of a database's whole state.
//
// A target reports a fault by ending the process (abort), which libFuzzer
// records as a crash and saves the input that caused it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "db/database.h"
#include "segments/header.h"

namespace quelm::fuzz {

// Ends the process with `what` and `detail` on stderr unless `holds`.
void require(bool holds, std::string_view what, std::string_view detail = {});

// As require(), for a result that must be a value; shows the error otherwise.
template <class T>
void require_ok(const Result<T>& r, std::string_view what) {
  if (!r) require(false, what, r.error().text());
}

// One segment met by walk_segments: its offset and, when its whole payload
// lies within the image, the payload.
struct RawSegment {
  uint64_t offset = 0;
  segments::header::SegmentType type = segments::header::SegmentType::Catalog;
  uint64_t payload_len = 0;
  bool complete = false;  // the payload lies within the image
};

// Calls `visit` for each segment from the start of the log on while the bytes
// there begin with the segment magic and a known segment type; stops after
// the first incomplete one. Nothing else is judged: the header's own
// checksum, version, length and flags may hold anything.
void walk_segments(ByteView image, const std::function<void(const RawSegment&)>& visit);

// Recomputes, in place, every checksum a mutated image would otherwise fail
// on before its content is looked at: both superblock slots (by their
// version), and for each segment walk_segments meets, the header checksum,
// the payload checksum and, in transaction markers, the marker's own.
void fix_checksums(Bytes& image);

// The state of a database in effect, in a form that compares equal exactly
// when two databases hold the same collections (by their catalog bytes),
// the same rows (floats by bit pattern) and the same index entries.
struct StatePicture {
  std::vector<std::string> catalog;  // next id, then one entry per collection
  std::vector<std::string> rows;     // sorted
  std::vector<std::string> indexes;  // sorted
  bool operator==(const StatePicture&) const = default;
};
// With `as_rewritten`, the state as a compaction writes it afresh: an object
// entry holding None is left out, as if the field were absent (a row written
// before its collection gained an optional field lacks it, while the same
// row inserted afresh holds None there), and each collection name is trimmed
// of white space (a registration trims it, and compaction registers every
// collection anew: a damaged catalog may hold a name with white space around
// it).
StatePicture picture_of(const db::Database& db, bool as_rewritten = false);

// Ends the process unless `got` and `want` are equal, showing the first
// entry that differs.
void require_same(const StatePicture& got, const StatePicture& want, std::string_view what,
                  bool with_indexes = true);

// Canonical bytes of a row value: the tag, then the content, floats by bit
// pattern, so that NaN equals itself and 0.0 differs from -0.0.
void put_row_value(std::string& out, const record::row_value::RowValue& value, bool none_as_absent = false);

// The input of the record payload target: a 32-bit length, that many bytes of
// catalog payload (the collection the record belongs to), then the record
// payload itself.
Bytes record_input(ByteView catalog_payload, ByteView record_payload);

}  // namespace quelm::fuzz
