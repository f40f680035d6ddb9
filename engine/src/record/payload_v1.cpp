#include "record/payload_v1.h"

namespace quelm::record::payload_v1 {

namespace {

// Version 1 stored every value as a bare tagged scalar, so a field of any
// other type fails once its value is reached.
Status skip_v1_value(scalar::Cursor& cur, const schema::Type& type) {
  QUELM_TRY(scalar::skip_tagged_scalar(cur, type));
  return {};
}

}  // namespace

Result<payload_v2::RecordView> view_record_payload_v1_body(scalar::Cursor& cur, std::string_view primary_field,
                                                           const schema::Type& pk_type,
                                                           const std::vector<schema::FieldDef>& fields) {
  return payload_v2::detail::view_record_body(cur, primary_field, pk_type, fields, &skip_v1_value);
}

Result<payload_v2::RecordPayload> decode_record_payload_v1_body(scalar::Cursor& cur,
                                                                std::string_view primary_field,
                                                                const schema::Type& pk_type,
                                                                const std::vector<schema::FieldDef>& fields) {
  // A tagged scalar is also the row-value encoding of a primitive value, so
  // the checked values decode as version 2 values do.
  const payload_v2::RecordView view = QUELM_TRY(view_record_payload_v1_body(cur, primary_field, pk_type, fields));
  return payload_v2::detail::decode_view(view, primary_field, fields);
}

}  // namespace quelm::record::payload_v1
