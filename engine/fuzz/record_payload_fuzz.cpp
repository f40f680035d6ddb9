// The record payload decoder, versions 1 and 2, against a collection that the
// input brings along (see fuzz::record_input): it agrees, fault for fault,
// with a decoder built from the value decoders alone; a record it accepts is
// written again as version 2, reads back, and is written to the same bytes a
// second time, so every row the engine writes can be read.
#include <set>
#include <string>
#include <vector>

#include "catalog/codec.h"
#include "fuzz_support.h"
#include "record/payload_v2.h"
#include "record/row_value.h"

namespace {

using namespace quelm;
using record::payload_v2::RecordOp;
using record::payload_v2::RecordPayload;

struct Collection {
  std::string primary;
  const schema::Type* pk_type = nullptr;
  const std::vector<schema::FieldDef>* fields = nullptr;
};

Result<Bytes> encode_again(const RecordPayload& rec, const Collection& c) {
  std::vector<record::payload_v2::FieldValue> values;
  if (!rec.is_delete()) {
    for (const schema::FieldDef* def : record::row_value::non_pk_defs_in_order(*c.fields, c.primary)) {
      values.emplace_back(def, &rec.fields.at(def->path.first()));
    }
  }
  return record::payload_v2::encode_record_payload_v2_op(rec.collection_id, rec.schema_version, static_cast<RecordOp>(rec.op), rec.pk,
                                                        *c.pk_type, values);
}

// The record as the building decoders read it, value by value, with their
// own faults: what the checking decoder (which only skips over values
// before decoding them) must agree with, fault for fault.
Result<RecordPayload> decode_by_building(ByteView payload, const Collection& c) {
  using FK = FormatError::Kind;
  record::scalar::Cursor cur(payload);
  if (payload.size() < 2) return fail(FormatError::simple(FK::TruncatedRecordPayload));
  const uint16_t version = QUELM_TRY(cur.take_u16());
  if (version != 1 && version != 2) return fail(FormatError::unknown_record_version(version));
  RecordPayload rec;
  rec.collection_id = QUELM_TRY(cur.take_u32());
  rec.schema_version = QUELM_TRY(cur.take_u32());
  rec.op = QUELM_TRY(cur.take_u8());
  rec.pk = QUELM_TRY(record::scalar::decode_tagged_scalar(cur, *c.pk_type));
  const uint32_t count = QUELM_TRY(cur.take_u32());
  const auto expected = record::row_value::non_pk_defs_in_order(*c.fields, c.primary);
  if (count != (rec.is_delete() ? 0 : expected.size())) return fail(FormatError::simple(FK::RecordTypeMismatch));
  if (!rec.is_delete()) {
    for (const schema::FieldDef* def : expected) {
      record::row_value::RowValue v =
          version == 1 ? record::row_value::RowValue::from_scalar(QUELM_TRY(record::scalar::decode_tagged_scalar(cur, def->type)))
                       : QUELM_TRY(record::row_value::decode_row_value(cur, def->type));
      rec.fields.insert_or_assign(def->path.first(), std::move(v));
    }
  }
  if (!cur.at_end()) return fail(FormatError::simple(FK::TrailingBytesInRecord));
  return rec;
}

// Two fields of one name read into one value, which cannot be written back
// under both definitions.
bool has_repeated_names(const Collection& c) {
  std::set<std::string> seen;
  for (const schema::FieldDef* def : record::row_value::non_pk_defs_in_order(*c.fields, c.primary)) {
    if (!seen.insert(def->path.first()).second) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  if (size < 4) return 0;
  const uint32_t catalog_len = get_u32(data);
  if (catalog_len > size - 4) return 0;
  const auto wire = catalog::codec::decode_catalog_payload(input.subspan(4, catalog_len));
  if (!wire || !wire->as_create() || !wire->as_create()->primary_field) return 0;

  Collection c;
  c.primary = *wire->as_create()->primary_field;
  c.fields = &wire->fields();
  for (const schema::FieldDef& f : *c.fields) {
    if (f.is_top_level() && f.path.first() == c.primary) c.pk_type = &f.type;
  }
  if (!c.pk_type) return 0;

  const ByteView payload = input.subspan(4 + catalog_len);
  const auto rec = record::payload_v2::decode_record_payload(payload, c.primary, *c.pk_type, *c.fields);
  const auto built = decode_by_building(payload, c);
  fuzz::require(rec.has_value() == built.has_value(), "checking and building decoders accept the same payloads");
  if (!rec) {
    fuzz::require(rec.error() == built.error(), "checking and building decoders refuse with the same fault");
    return 0;
  }
  fuzz::require(rec->pk.canonical_key_bytes() == built->pk.canonical_key_bytes() &&
                    rec->collection_id == built->collection_id && rec->op == built->op,
                "checking and building decoders read the same record");
  if (has_repeated_names(c)) return 0;

  const auto bytes = encode_again(*rec, c);
  fuzz::require_ok(bytes, "a decoded record can be written again");
  const auto again = record::payload_v2::decode_record_payload(*bytes, c.primary, *c.pk_type, *c.fields);
  fuzz::require_ok(again, "a written record reads back");
  const auto twice = encode_again(*again, c);
  fuzz::require_ok(twice, "a record read back can be written again");
  fuzz::require(*twice == *bytes, "a record survives writing and reading");
  return 0;
}
