// Version 1 record payloads (read only): the version 2 layout with each value
// a tagged scalar, so only primitive fields can be stored.
#pragma once

#include <string_view>
#include <vector>

#include "record/payload_v2.h"

namespace quelm::record::payload_v1 {

// `cur` is positioned just after the version field.
Result<payload_v2::RecordPayload> decode_record_payload_v1_body(scalar::Cursor& cur,
                                                                std::string_view primary_field,
                                                                const schema::Type& pk_type,
                                                                const std::vector<schema::FieldDef>& fields);
// The same checks without decoding the values.
Result<payload_v2::RecordView> view_record_payload_v1_body(scalar::Cursor& cur, std::string_view primary_field,
                                                           const schema::Type& pk_type,
                                                           const std::vector<schema::FieldDef>& fields);

}  // namespace quelm::record::payload_v1
