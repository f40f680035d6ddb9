#include "record/payload_v1.h"

namespace quelm::record::payload_v1 {

namespace {

// Version 1 stored every value as a bare tagged scalar, so a field of any
// other type fails once its value is reached.
Result<row_value::RowValue> decode_v1_value(scalar::Cursor& cur, const schema::Type& type) {
  return row_value::RowValue::from_scalar(QUELM_TRY(scalar::decode_tagged_scalar(cur, type)));
}

}  // namespace

Result<payload_v2::RecordPayload> decode_record_payload_v1_body(scalar::Cursor& cur,
                                                                std::string_view primary_field,
                                                                const schema::Type& pk_type,
                                                                const std::vector<schema::FieldDef>& fields) {
  return payload_v2::detail::decode_record_body(cur, primary_field, pk_type, fields, &decode_v1_value);
}

}  // namespace quelm::record::payload_v1
