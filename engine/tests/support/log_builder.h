// Database images assembled byte by byte, for tests of recovery, replay and
// opening that must not depend on the engine's own writer.
//
// A LogBuilder starts with a file header of the chosen minor and two sound
// superblock slots (A generation 1, B generation 0, as a new layout leaves
// them), then appends segments with correct headers and checksums. Damage is
// added on purpose with raw(), segment_with_crc() or by editing bytes().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "catalog/codec.h"
#include "index.h"
#include "record/payload_v2.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"
#include "segments/header.h"
#include "storage.h"

namespace quelm::testing {

class LogBuilder {
 public:
  using SegmentType = segments::header::SegmentType;

  explicit LogBuilder(uint16_t format_minor = 6);

  // Rewrites the header's minor in place, as a header step does.
  void set_format_minor(uint16_t minor);

  // Appends a segment with a sound header and payload checksum; returns the
  // offset at which it starts.
  uint64_t segment(SegmentType type, ByteView payload);
  // As segment(), but the header claims `crc` as the payload's checksum.
  uint64_t segment_with_crc(SegmentType type, ByteView payload, uint32_t crc);

  uint64_t begin(uint64_t txn_id) { return marker(SegmentType::TxnBegin, txn_id); }
  uint64_t commit(uint64_t txn_id) { return marker(SegmentType::TxnCommit, txn_id); }
  uint64_t abort(uint64_t txn_id) { return marker(SegmentType::TxnAbort, txn_id); }
  uint64_t marker(SegmentType type, uint64_t txn_id);

  uint64_t catalog(const catalog::codec::CatalogRecordWire& record);
  uint64_t index(const std::vector<index::IndexEntry>& entries);
  uint64_t record(ByteView payload);

  // Appends a manifest naming its own segment and points the older
  // superblock slot at it with the next generation, as a publish does.
  uint64_t publish();
  // As publish(), with the new superblock also naming the checkpoint segment
  // at `offset` whose payload is `len` bytes long.
  uint64_t publish_with_checkpoint(uint64_t offset, uint32_t len);

  // One committed frame: TxnBegin, the (type, payload) segments, TxnCommit,
  // then a publish.
  void frame(uint64_t txn_id, const std::vector<std::pair<SegmentType, Bytes>>& segments);

  // Stray bytes at the end.
  void raw(ByteView bytes) { put_bytes(bytes_, bytes); }

  uint64_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  std::unique_ptr<storage::VecStore> store() const { return std::make_unique<storage::VecStore>(bytes_); }

 private:
  uint64_t publish(uint64_t checkpoint_offset, uint32_t checkpoint_len);

  Bytes bytes_;
  uint64_t generation_a_ = 1;
  uint64_t generation_b_ = 0;
};

// ---- payloads ---------------------------------------------------------------

schema::FieldDef field(const std::string& name, schema::Type type, std::vector<schema::Constraint> constraints = {});
schema::FieldDef field(const std::string& name, schema::Type::Kind kind);
schema::FieldDef nested_field(std::vector<std::string> path, schema::Type::Kind kind);

catalog::codec::CatalogRecordWire create_collection(uint32_t id, std::string name,
                                                     std::vector<schema::FieldDef> fields,
                                                     std::vector<schema::IndexDef> indexes,
                                                     std::optional<std::string> primary_field);
catalog::codec::CatalogRecordWire new_schema_version(uint32_t id, uint32_t version,
                                                     std::vector<schema::FieldDef> fields,
                                                     std::vector<schema::IndexDef> indexes = {});

// A version-2 record payload; `values` in the order the collection's
// non-key top-level fields are declared.
Bytes record_payload(uint32_t collection_id, uint32_t schema_version, record::payload_v2::RecordOp op,
                     const record::scalar::ScalarValue& pk, const schema::Type& pk_type,
                     const std::vector<std::pair<schema::FieldDef, record::row_value::RowValue>>& values);

// The record in the catalog payload `version` (1 to 4). Versions 1 and 2
// carry no constraints and no indexes, version 1 no primary field either:
// what the record holds beyond its version is left out.
Bytes catalog_payload_of_version(const catalog::codec::CatalogRecordWire& record, uint16_t version);

// A version-1 index payload: no op byte, every entry read as an insert.
Bytes index_payload_v1(const std::vector<index::IndexEntry>& entries);

index::IndexEntry index_entry(uint32_t collection_id, std::string name, schema::IndexKind kind,
                              index::IndexOp op, ByteView key, ByteView pk);

// ---- the "items" collection as raw payloads -------------------------------------
// Collection 1: id (Int64, primary) and name (String).

const std::vector<schema::FieldDef>& item_fields();
// The CreateCollection payload of items with `indexes`.
Bytes create_items_payload(std::vector<schema::IndexDef> indexes = {});
// An Insert record of items at schema version 1.
Bytes insert_item_payload(int64_t id, const std::string& name);

// A checkpoint payload laid out field by field (version 0): replay_from, the
// catalog record payloads and the row payloads, each counted and each
// length-prefixed, then the length-prefixed index payload.
Bytes checkpoint_payload(uint64_t replay_from, const std::vector<Bytes>& catalog_records,
                         const std::vector<Bytes>& rows, ByteView index_payload);

}  // namespace quelm::testing
