#include "record/row_value.h"

#include <algorithm>
#include <type_traits>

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
  // Each scalar alternative moves into the alternative of the same type.
  return std::visit(
      [](auto&& x) {
        using T = std::decay_t<decltype(x)>;
        return RowValue{Variant(std::in_place_type<T>, std::move(x))};
      },
      std::move(s.v));
}

namespace {

// True when T is one of ScalarValue's alternatives.
template <class T>
constexpr bool is_scalar_payload = std::is_constructible_v<ScalarValue::Variant, std::in_place_type_t<T>, T>;

}  // namespace

Result<ScalarValue> RowValue::into_scalar() && {
  return std::visit(
      [](auto&& x) -> Result<ScalarValue> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (is_scalar_payload<T>) {
          return ScalarValue{ScalarValue::Variant(std::in_place_type<T>, std::move(x))};
        } else {
          return mismatch();
        }
      },
      std::move(v));
}

std::optional<ScalarValue> RowValue::as_scalar() const {
  return std::visit(
      [](const auto& x) -> std::optional<ScalarValue> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (is_scalar_payload<T>) {
          return ScalarValue{ScalarValue::Variant(std::in_place_type<T>, x)};
        } else {
          return std::nullopt;
        }
      },
      v);
}

Status encode_row_value(Bytes& out, const RowValue& value, const schema::Type& type,
                        uint64_t length_limit) {
  if (type.kind == Kind::Optional) {
    // One flag for "absent" whatever the depth: nested optionals cannot tell
    // an inner absence from an outer one.
    if (value.is_none()) {
      out.push_back(0);
      return {};
    }
    for (const schema::Type* t = &type; t->kind == Kind::Optional; t = &t->inner_type()) out.push_back(1);
  }
  const schema::Type* t = &schema::strip_optional(type);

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
      if (!value.is(RowValue::Kind::String)) return mismatch();
      return scalar::detail::put_tagged(out, Kind::String, value.v, length_limit);
    default:
      if (!value.is_scalar() || value.scalar_kind() != t->kind) return mismatch();
      return scalar::detail::put_tagged(out, t->kind, value.v, length_limit);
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

Status skip_row_value(scalar::Cursor& cur, const schema::Type& type) {
  switch (type.kind) {
    case Kind::Optional: {
      uint8_t flag = QUELM_TRY(cur.take_u8());
      if (flag == 0) return {};
      if (flag != 1) return mismatch();
      return skip_row_value(cur, type.inner_type());
    }
    case Kind::List: {
      uint32_t n = QUELM_TRY(cur.take_u32());
      if (encodes_in_zero_bytes(type.inner_type())) {
        QUELM_TRY_VOID(cur.charge_free_items(n));
      }
      for (uint32_t i = 0; i < n; ++i) QUELM_TRY_VOID(skip_row_value(cur, type.inner_type()));
      return {};
    }
    case Kind::Object:
      for (const auto& field : type.fields) QUELM_TRY_VOID(skip_row_value(cur, field.type));
      return {};
    case Kind::Enum: {
      static const schema::Type kString(Kind::String);
      QUELM_TRY(scalar::skip_tagged_scalar(cur, kString));
      return {};
    }
    default:
      QUELM_TRY(scalar::skip_tagged_scalar(cur, type));
      return {};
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
