#include "record/row_value.h"

#include <algorithm>

namespace quelm::record::row_value {

namespace {

using FK = FormatError::Kind;
using Kind = schema::Type::Kind;

std::unexpected<DbError> mismatch() { return fail(FormatError::simple(FK::RecordTypeMismatch)); }
std::unexpected<DbError> truncated() { return fail(FormatError::simple(FK::TruncatedRecordPayload)); }

const std::string& nested_key(const schema::FieldDef& f) {
  QUELM_INVARIANT(f.path.size() > 0, "object field with an empty path");
  return f.path.first();
}

}  // namespace

RowValue RowValue::from_scalar(ScalarValue s) {
  switch (s.v.index()) {
    case 0: return {Variant(std::in_place_index<0>, std::get<0>(s.v))};
    case 1: return {Variant(std::in_place_index<1>, std::get<1>(s.v))};
    case 2: return {Variant(std::in_place_index<2>, std::get<2>(s.v))};
    case 3: return {Variant(std::in_place_index<3>, std::get<3>(s.v))};
    case 4: return {Variant(std::in_place_index<4>, std::move(std::get<4>(s.v)))};
    case 5: return {Variant(std::in_place_index<5>, std::move(std::get<5>(s.v)))};
    case 6: return {Variant(std::in_place_index<6>, std::get<6>(s.v))};
    default: return {Variant(std::in_place_index<7>, std::get<7>(s.v))};
  }
}

Result<ScalarValue> RowValue::into_scalar() && {
  switch (v.index()) {
    case 0: return ScalarValue::of_bool(std::get<0>(v));
    case 1: return ScalarValue::of_i64(std::get<1>(v));
    case 2: return ScalarValue::of_u64(std::get<2>(v));
    case 3: return ScalarValue::of_f64(std::get<3>(v));
    case 4: return ScalarValue::of_string(std::move(std::get<4>(v)));
    case 5: return ScalarValue::of_bytes(std::move(std::get<5>(v)));
    case 6: return ScalarValue::of_uuid(std::get<6>(v));
    case 7: return ScalarValue::of_timestamp(std::get<7>(v).value);
    default: return mismatch();
  }
}

std::optional<ScalarValue> RowValue::as_scalar() const {
  if (!is_scalar()) return std::nullopt;
  auto r = RowValue(*this).into_scalar();
  return std::move(*r);
}

Status encode_row_value(Bytes& out, const RowValue& value, const schema::Type& type,
                        uint64_t length_limit) {
  const schema::Type* t = &type;
  if (t->kind == Kind::Optional) {
    // One flag for "absent" whatever the depth: nested optionals cannot tell
    // an inner absence from an outer one.
    if (value.is_none()) {
      out.push_back(0);
      return {};
    }
    while (t->kind == Kind::Optional) {
      out.push_back(1);
      t = &t->inner_type();
    }
  }

  switch (t->kind) {
    case Kind::List: {
      if (!value.is_list()) return mismatch();
      const List& items = value.as_list();
      QUELM_TRY_VOID(scalar::check_encodable_length(items.size(), length_limit));
      put_u32(out, static_cast<uint32_t>(items.size()));
      for (const auto& item : items) QUELM_TRY_VOID(encode_row_value(out, item, t->inner_type(), length_limit));
      return {};
    }
    case Kind::Object: {
      if (!value.is_object()) return mismatch();
      const Object& obj = value.as_object();
      for (const auto& field : t->fields) {
        auto it = obj.find(nested_key(field));
        if (it == obj.end()) return truncated();
        QUELM_TRY_VOID(encode_row_value(out, it->second, field.type, length_limit));
      }
      return {};
    }
    case Kind::Enum:
      if (value.v.index() != 4) return mismatch();
      return scalar::detail::put_tagged(out, value.v, length_limit);
    default:
      if (!value.is_scalar() || value.tag() != t->tag()) return mismatch();
      return scalar::detail::put_tagged(out, value.v, length_limit);
  }
}

Result<RowValue> decode_row_value(scalar::Cursor& cur, const schema::Type& type) {
  switch (type.kind) {
    case Kind::Optional: {
      uint8_t flag = QUELM_TRY(cur.take_u8());
      if (flag == 0) return RowValue::none();
      if (flag != 1) return mismatch();
      return decode_row_value(cur, type.inner_type());
    }
    case Kind::List: {
      uint32_t n = QUELM_TRY(cur.take_u32());
      if (encodes_in_zero_bytes(type.inner_type())) {
        QUELM_TRY_VOID(cur.charge_free_items(n));
      }
      List items;
      // A stored count is only a claim: reserve no more than the cap, nor more
      // elements than there are bytes left to hold them.
      items.reserve(std::min<size_t>({n, MAX_LIST_PREALLOC, cur.remaining()}));
      for (uint32_t i = 0; i < n; ++i) items.push_back(QUELM_TRY(decode_row_value(cur, type.inner_type())));
      return RowValue::list(std::move(items));
    }
    case Kind::Object: {
      Object obj;
      for (const auto& field : type.fields) {
        RowValue v = QUELM_TRY(decode_row_value(cur, field.type));
        obj.insert_or_assign(nested_key(field), std::move(v));
      }
      return RowValue::object(std::move(obj));
    }
    case Kind::Enum: {
      static const schema::Type kString(Kind::String);
      return RowValue::from_scalar(QUELM_TRY(scalar::decode_tagged_scalar(cur, kString)));
    }
    default:
      return RowValue::from_scalar(QUELM_TRY(scalar::decode_tagged_scalar(cur, type)));
  }
}

bool encodes_in_zero_bytes(const schema::Type& type) {
  if (type.kind != Kind::Object) return false;
  for (const auto& field : type.fields) {
    if (!encodes_in_zero_bytes(field.type)) return false;
  }
  return true;
}

namespace {

// Whether a value of `type` can hold a list of zero-byte elements at all;
// spares the walk over the values of every other type.
bool may_hold_free_items(const schema::Type& type) {
  switch (type.kind) {
    case Kind::Optional: return may_hold_free_items(type.inner_type());
    case Kind::List: return encodes_in_zero_bytes(type.inner_type()) || may_hold_free_items(type.inner_type());
    case Kind::Object:
      for (const auto& field : type.fields) {
        if (may_hold_free_items(field.type)) return true;
      }
      return false;
    default: return false;
  }
}

uint64_t count_free_items(const RowValue& value, const schema::Type& type) {
  switch (type.kind) {
    case Kind::Optional:
      return value.is_none() ? 0 : count_free_items(value, type.inner_type());
    case Kind::List: {
      if (!value.is_list()) return 0;
      const List& items = value.as_list();
      if (encodes_in_zero_bytes(type.inner_type())) return items.size();
      uint64_t n = 0;
      for (const auto& item : items) n += count_free_items(item, type.inner_type());
      return n;
    }
    case Kind::Object: {
      if (!value.is_object()) return 0;
      uint64_t n = 0;
      for (const auto& field : type.fields) {
        auto it = value.as_object().find(nested_key(field));
        if (it != value.as_object().end()) n += count_free_items(it->second, field.type);
      }
      return n;
    }
    default: return 0;
  }
}

}  // namespace

uint64_t free_items_in(const RowValue& value, const schema::Type& type) {
  return may_hold_free_items(type) ? count_free_items(value, type) : 0;
}

std::vector<const schema::FieldDef*> non_pk_defs_in_order(const std::vector<schema::FieldDef>& fields,
                                                          std::string_view primary_field) {
  std::vector<const schema::FieldDef*> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    if (f.is_top_level() && f.path.first() != primary_field) out.push_back(&f);
  }
  return out;
}

}  // namespace quelm::record::row_value
