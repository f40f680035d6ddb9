#include "record/payload_v2.h"

#include "record/payload_v1.h"

namespace quelm::record::payload_v2 {

namespace {

using FK = FormatError::Kind;

constexpr uint16_t kPayloadVersion = 2;
// Versions 1 and 2 share every field ahead of the values.
constexpr uint16_t kOldestVersion = 1;

}  // namespace

bool RecordHead::is_delete() const {
  return version >= kOldestVersion && version <= kPayloadVersion && op == static_cast<uint8_t>(RecordOp::Delete);
}

Result<RecordHead> peek_record_head(ByteView payload) {
  scalar::Cursor cur(payload);
  RecordHead head;
  head.version = QUELM_TRY(cur.take_u16());
  head.collection_id = QUELM_TRY(cur.take_u32());
  if (auto schema_version = cur.take_u32()) {
    head.schema_version = *schema_version;
    if (auto op = cur.take_u8()) head.op = *op;
  }
  return head;
}

Result<Bytes> encode_record_payload_v2_op(uint32_t collection_id, uint32_t schema_version, RecordOp op,
                                          const ScalarValue& pk, const schema::Type& pk_type,
                                          const std::vector<FieldValue>& values) {
  Bytes out;
  put_u16(out, kPayloadVersion);
  put_u32(out, collection_id);
  put_u32(out, schema_version);
  put_u8(out, static_cast<uint8_t>(op));
  QUELM_TRY_VOID(scalar::encode_tagged_scalar(out, pk, pk_type));
  if (op == RecordOp::Delete) {
    put_u32(out, 0);
    return out;
  }
  QUELM_TRY_VOID(scalar::check_encodable_length(values.size()));
  put_u32(out, static_cast<uint32_t>(values.size()));
  uint64_t free_items = 0;
  for (const auto& [def, value] : values) {
    QUELM_INVARIANT(def != nullptr && value != nullptr, "record payload value without its field");
    QUELM_TRY_VOID(row_value::encode_row_value(out, *value, def->type));
    free_items += row_value::free_items_in(*value, def->type);
  }
  // The decoder allows no more zero-byte list elements than the payload has
  // bytes; a payload it would refuse is never written.
  if (free_items > out.size()) return fail(FormatError::value_too_long(free_items, out.size()));
  return out;
}

Result<RecordPayload> decode_record_payload(ByteView payload, std::string_view primary_field,
                                            const schema::Type& pk_type,
                                            const std::vector<schema::FieldDef>& fields) {
  scalar::Cursor cur(payload);
  if (payload.size() < 2) return fail(FormatError::simple(FK::TruncatedRecordPayload));
  uint16_t version = QUELM_TRY(cur.take_u16());
  if (version == kOldestVersion) return payload_v1::decode_record_payload_v1_body(cur, primary_field, pk_type, fields);
  if (version != kPayloadVersion) return fail(FormatError::unknown_record_version(version));
  return detail::decode_record_body(cur, primary_field, pk_type, fields, &row_value::decode_row_value);
}

namespace detail {

Result<RecordPayload> decode_record_body(scalar::Cursor& cur, std::string_view primary_field,
                                         const schema::Type& pk_type,
                                         const std::vector<schema::FieldDef>& fields,
                                         ValueDecoder decode_value) {
  RecordPayload rec;
  rec.collection_id = QUELM_TRY(cur.take_u32());
  rec.schema_version = QUELM_TRY(cur.take_u32());
  rec.op = QUELM_TRY(cur.take_u8());
  rec.pk = QUELM_TRY(scalar::decode_tagged_scalar(cur, pk_type));
  uint32_t count = QUELM_TRY(cur.take_u32());

  auto expected = row_value::non_pk_defs_in_order(fields, primary_field);
  const bool is_delete = rec.is_delete();
  if (count != (is_delete ? 0 : expected.size())) return fail(FormatError::simple(FK::RecordTypeMismatch));

  if (!is_delete) {
    for (const schema::FieldDef* def : expected) {
      RowValue v = QUELM_TRY(decode_value(cur, def->type));
      rec.fields.insert_or_assign(def->path.first(), std::move(v));
    }
  }
  if (!cur.at_end()) return fail(FormatError::simple(FK::TrailingBytesInRecord));
  return rec;
}

}  // namespace detail

}  // namespace quelm::record::payload_v2
