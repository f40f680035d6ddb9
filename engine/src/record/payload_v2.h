// Record payloads: the stored form of one row change. Writers produce version
// 2 (values in the row-value encoding); the reader also accepts version 1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bytes.h"
#include "error.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"

namespace quelm::record::payload_v2 {

using row_value::RowValue;
using scalar::ScalarValue;

// Op codes. The decoder keeps whatever byte it reads; only Delete changes the
// layout (no values follow).
enum class RecordOp : uint8_t { Insert = 1, Replace = 2, Delete = 3 };

struct RecordPayload {
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  uint8_t op = 0;
  ScalarValue pk;
  row_value::Row fields;  // the primary-key field is not in it

  bool is_delete() const { return op == static_cast<uint8_t>(RecordOp::Delete); }
  bool operator==(const RecordPayload&) const = default;
};

// The fields ahead of the primary key, which are read without the
// collection's schema: enough to find the collection and to tell a delete.
struct RecordHead {
  uint16_t version = 0;
  uint32_t collection_id = 0;
  std::optional<uint32_t> schema_version;  // absent when the payload ends first
  std::optional<uint8_t> op;               // likewise

  // A payload of a known version whose op is Delete: no values follow.
  bool is_delete() const;
};

// A payload checked against a field list but not decoded: where its key and
// its values lie in the payload.
struct RecordView {
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  uint8_t op = 0;
  ScalarValue::Kind pk_kind = ScalarValue::Kind::Bool;
  ByteView pk_value;  // the key's value bytes, as skip_tagged_scalar gives them
  // Every value, in non_pk_defs_in_order, in the row-value encoding (a
  // version-1 payload holds only primitive values, whose tagged form is
  // that encoding too). Empty for a delete.
  ByteView values;

  bool is_delete() const { return op == static_cast<uint8_t>(RecordOp::Delete); }
  // The canonical key bytes of the primary key; `scratch` holds them for a
  // Bool key.
  ByteView pk_key(std::array<uint8_t, 2>& scratch) const;
};

// Reads the head of a payload. Only the version and the collection id are
// required (TruncatedRecordPayload when the payload is shorter); the version
// is not checked, so that a caller can name the collection of a payload the
// decoder will refuse.
Result<RecordHead> peek_record_head(ByteView payload);

// One value of the row with the definition it is written under. Both must
// stay live for the duration of the encode call.
using FieldValue = std::pair<const schema::FieldDef*, const RowValue*>;

// The values are written by count only, so callers pass them in the order of
// row_value::non_pk_defs_in_order. With op Delete no values are written,
// whatever is passed. A payload whose lists hold more elements that encode
// in zero bytes than the payload has bytes is refused with ValueTooLong
// (length: those elements, limit: the payload's length), since the decoder
// would refuse it. `values_offset`, when given, receives where the values
// begin (the end of the payload for a delete).
Result<Bytes> encode_record_payload_v2_op(uint32_t collection_id, uint32_t schema_version, RecordOp op,
                                          const ScalarValue& pk, const schema::Type& pk_type,
                                          const std::vector<FieldValue>& values, size_t* values_offset = nullptr);

// Decodes a version 1 or 2 payload against the given field list: the values
// are read back in non_pk_defs_in_order of `fields` and `primary_field`.
Result<RecordPayload> decode_record_payload(ByteView payload, std::string_view primary_field,
                                            const schema::Type& pk_type,
                                            const std::vector<schema::FieldDef>& fields);
// Checks a payload exactly as decode_record_payload does (the same faults in
// the same order) without building its values.
Result<RecordView> view_record_payload(ByteView payload, std::string_view primary_field,
                                       const schema::Type& pk_type, const std::vector<schema::FieldDef>& fields);

namespace detail {
// Checks a value of one field; the only part in which the versions differ.
using ValueSkipper = Status (*)(scalar::Cursor&, const schema::Type&);
// Everything after the version field, shared by both versions.
Result<RecordView> view_record_body(scalar::Cursor& cur, std::string_view primary_field,
                                    const schema::Type& pk_type, const std::vector<schema::FieldDef>& fields,
                                    ValueSkipper skip_value);
// The payload a checked view stands for.
RecordPayload decode_view(const RecordView& view, std::string_view primary_field,
                          const std::vector<schema::FieldDef>& fields);
}  // namespace detail

}  // namespace quelm::record::payload_v2
