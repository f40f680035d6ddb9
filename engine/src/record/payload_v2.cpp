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
                                          const std::vector<FieldValue>& values, size_t* values_offset) {
  Bytes out;
  put_u16(out, kPayloadVersion);
  put_u32(out, collection_id);
  put_u32(out, schema_version);
  put_u8(out, static_cast<uint8_t>(op));
  QUELM_TRY_VOID(scalar::encode_tagged_scalar(out, pk, pk_type));
  if (op == RecordOp::Delete) {
    put_u32(out, 0);
    if (values_offset) *values_offset = out.size();
    return out;
  }
  QUELM_TRY_VOID(scalar::check_encodable_length(values.size()));
  put_u32(out, static_cast<uint32_t>(values.size()));
  if (values_offset) *values_offset = out.size();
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

ByteView RecordView::pk_key(std::array<uint8_t, 2>& scratch) const {
  return scalar::canonical_key_of(pk_kind, pk_value, scratch);
}

Result<RecordView> view_record_payload(ByteView payload, std::string_view primary_field,
                                       const schema::Type& pk_type, const std::vector<schema::FieldDef>& fields) {
  scalar::Cursor cur(payload);
  if (payload.size() < 2) return fail(FormatError::simple(FK::TruncatedRecordPayload));
  uint16_t version = QUELM_TRY(cur.take_u16());
  if (version == kOldestVersion) return payload_v1::view_record_payload_v1_body(cur, primary_field, pk_type, fields);
  if (version != kPayloadVersion) return fail(FormatError::unknown_record_version(version));
  return detail::view_record_body(cur, primary_field, pk_type, fields, &row_value::skip_row_value);
}

Result<RecordPayload> decode_record_payload(ByteView payload, std::string_view primary_field,
                                            const schema::Type& pk_type,
                                            const std::vector<schema::FieldDef>& fields) {
  const RecordView view = QUELM_TRY(view_record_payload(payload, primary_field, pk_type, fields));
  return detail::decode_view(view, primary_field, fields);
}

namespace detail {

namespace {

// The fields whose values a payload holds, in their order: what
// non_pk_defs_in_order gives, walked without building a list.
template <class F>
void for_each_value_field(const std::vector<schema::FieldDef>& fields, std::string_view primary_field, F&& f) {
  for (const schema::FieldDef& def : fields) {
    if (def.is_top_level() && def.path.first() != primary_field) f(def);
  }
}

}  // namespace

Result<RecordView> view_record_body(scalar::Cursor& cur, std::string_view primary_field,
                                    const schema::Type& pk_type, const std::vector<schema::FieldDef>& fields,
                                    ValueSkipper skip_value) {
  RecordView view;
  view.collection_id = QUELM_TRY(cur.take_u32());
  view.schema_version = QUELM_TRY(cur.take_u32());
  view.op = QUELM_TRY(cur.take_u8());
  view.pk_value = QUELM_TRY(scalar::skip_tagged_scalar(cur, pk_type));
  view.pk_kind = pk_type.kind;
  uint32_t count = QUELM_TRY(cur.take_u32());

  size_t expected = 0;
  for_each_value_field(fields, primary_field, [&](const schema::FieldDef&) { ++expected; });
  const bool is_delete = view.is_delete();
  if (count != (is_delete ? 0 : expected)) return fail(FormatError::simple(FK::RecordTypeMismatch));

  const size_t start = cur.position();
  if (!is_delete) {
    Status skipped;
    for_each_value_field(fields, primary_field, [&](const schema::FieldDef& def) {
      if (skipped) skipped = skip_value(cur, def.type);
    });
    QUELM_TRY_VOID(skipped);
  }
  view.values = cur.data().subspan(start, cur.position() - start);
  if (!cur.at_end()) return fail(FormatError::simple(FK::TrailingBytesInRecord));
  return view;
}

RecordPayload decode_view(const RecordView& view, std::string_view primary_field,
                          const std::vector<schema::FieldDef>& fields) {
  RecordPayload rec;
  rec.collection_id = view.collection_id;
  rec.schema_version = view.schema_version;
  rec.op = view.op;
  std::array<uint8_t, 2> scratch{};
  rec.pk = scalar::scalar_from_key(view.pk_kind, view.pk_key(scratch));
  if (view.is_delete()) return rec;
  // The values were checked against the whole payload, free-item charges
  // included; read alone they are not charged again.
  scalar::Cursor cur(view.values);
  cur.trust_free_items();
  for_each_value_field(fields, primary_field, [&](const schema::FieldDef& def) {
    Result<RowValue> value = row_value::decode_row_value(cur, def.type);
    QUELM_INVARIANT(value.has_value(), "a checked record value does not decode");
    rec.fields.insert_or_assign(def.path.first(), std::move(*value));
  });
  return rec;
}

}  // namespace detail

}  // namespace quelm::record::payload_v2
