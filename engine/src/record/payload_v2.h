// Record payloads: the stored form of one row change. Writers produce version
// 2 (values in the row-value encoding); the reader also accepts version 1.
#pragma once

#include <cstdint>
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
  bool operator==(const RecordPayload&) const = default;
};

// One value of the row with the definition it is written under. Both must
// stay live for the duration of the encode call.
using FieldValue = std::pair<const schema::FieldDef*, const RowValue*>;

// The values are written by count only, so callers pass them in the order of
// row_value::non_pk_defs_in_order. With op Delete no values are written,
// whatever is passed. A payload whose lists hold more elements that encode
// in zero bytes than the payload has bytes is refused with ValueTooLong
// (length: those elements, limit: the payload's length), since the decoder
// would refuse it.
Result<Bytes> encode_record_payload_v2_op(uint32_t collection_id, uint32_t schema_version, uint8_t op,
                                          const ScalarValue& pk, const schema::Type& pk_type,
                                          const std::vector<FieldValue>& values);

// Decodes a version 1 or 2 payload against the given field list: the values
// are read back in non_pk_defs_in_order of `fields` and `primary_field`.
Result<RecordPayload> decode_record_payload(ByteView payload, std::string_view primary_field,
                                            const schema::Type& pk_type,
                                            const std::vector<schema::FieldDef>& fields);

namespace detail {
// Reads a value of one field; the only part in which the versions differ.
using ValueDecoder = Result<RowValue> (*)(scalar::Cursor&, const schema::Type&);
// Everything after the version field, shared by both versions.
Result<RecordPayload> decode_record_body(scalar::Cursor& cur, std::string_view primary_field,
                                         const schema::Type& pk_type,
                                         const std::vector<schema::FieldDef>& fields,
                                         ValueDecoder decode_value);
}  // namespace detail

}  // namespace quelm::record::payload_v2
