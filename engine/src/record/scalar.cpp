#include "record/scalar.h"

#include <algorithm>
#include <bit>

namespace quelm::record::scalar {

namespace {

using FK = FormatError::Kind;
using Kind = ScalarValue::Kind;

}  // namespace

Bytes ScalarValue::canonical_key_bytes() const {
  Bytes out;
  switch (kind()) {
    case Kind::Bool:
      out.push_back(0x00);
      out.push_back(get<Kind::Bool>() ? 0x01 : 0x00);
      break;
    case Kind::Int64: put_i64(out, get<Kind::Int64>()); break;
    case Kind::Uint64: put_u64(out, get<Kind::Uint64>()); break;
    case Kind::Float64: put_u64(out, std::bit_cast<uint64_t>(get<Kind::Float64>())); break;
    case Kind::String: put_bytes(out, std::string_view(get<Kind::String>())); break;
    case Kind::Bytes: out = get<Kind::Bytes>(); break;
    case Kind::Uuid: put_bytes(out, ByteView(get<Kind::Uuid>())); break;
    case Kind::Timestamp: put_i64(out, get<Kind::Timestamp>().value); break;
    default: QUELM_INVARIANT(false, "scalar of a non-primitive kind");
  }
  return out;
}

Status check_encodable_length(uint64_t n, uint64_t limit) {
  if (n > limit) return fail(FormatError::value_too_long(n, limit));
  return {};
}

Status encode_tagged_scalar(Bytes& out, const ScalarValue& value, const schema::Type& type,
                            uint64_t length_limit) {
  if (value.tag() != type.tag()) return fail(FormatError::simple(FK::RecordTypeMismatch));
  return detail::put_tagged(out, value.kind(), value.v, length_limit);
}

Result<ScalarValue> decode_tagged_scalar(Cursor& cur, const schema::Type& type) {
  uint8_t tag = QUELM_TRY(cur.take_u8());
  if (!type.is_primitive()) return fail(FormatError::simple(FK::UnsupportedTypeInRecordV1));
  if (tag != type.tag()) return fail(FormatError::simple(FK::RecordTypeMismatch));

  switch (type.kind) {
    case Kind::Bool: {
      uint8_t b = QUELM_TRY(cur.take_u8());
      return ScalarValue::of_bool(b != 0);
    }
    case Kind::Int64: return ScalarValue::of_i64(QUELM_TRY(cur.take_i64()));
    case Kind::Uint64: return ScalarValue::of_u64(QUELM_TRY(cur.take_u64()));
    case Kind::Float64: return ScalarValue::of_f64(std::bit_cast<double>(QUELM_TRY(cur.take_u64())));
    case Kind::String: {
      uint32_t n = QUELM_TRY(cur.take_u32());
      // Read in place: one allocation, made only once the bytes are present.
      auto text = as_text(QUELM_TRY(cur.take_view(n)));
      if (!is_valid_utf8(text)) return fail(FormatError::simple(FK::InvalidUtf8InRecord));
      return ScalarValue::of_string(std::string(text));
    }
    case Kind::Bytes: {
      uint32_t n = QUELM_TRY(cur.take_u32());
      return ScalarValue::of_bytes(QUELM_TRY(cur.take_bytes(n)));
    }
    case Kind::Uuid: {
      ByteView raw = QUELM_TRY(cur.take_view(16));
      Uuid u;
      std::copy(raw.begin(), raw.end(), u.begin());
      return ScalarValue::of_uuid(u);
    }
    case Kind::Timestamp: return ScalarValue::of_timestamp(QUELM_TRY(cur.take_i64()));
    default: break;
  }
  QUELM_INVARIANT(false, "primitive type of an unknown kind");
  return fail(FormatError::simple(FK::UnsupportedTypeInRecordV1));
}

Result<ByteView> skip_tagged_scalar(Cursor& cur, const schema::Type& type) {
  uint8_t tag = QUELM_TRY(cur.take_u8());
  if (!type.is_primitive()) return fail(FormatError::simple(FK::UnsupportedTypeInRecordV1));
  if (tag != type.tag()) return fail(FormatError::simple(FK::RecordTypeMismatch));

  switch (type.kind) {
    case Kind::Bool: return cur.take_view(1);
    case Kind::Int64:
    case Kind::Uint64:
    case Kind::Float64:
    case Kind::Timestamp: return cur.take_view(8);
    case Kind::String: {
      uint32_t n = QUELM_TRY(cur.take_u32());
      ByteView text = QUELM_TRY(cur.take_view(n));
      if (!is_valid_utf8(as_text(text))) return fail(FormatError::simple(FK::InvalidUtf8InRecord));
      return text;
    }
    case Kind::Bytes: {
      uint32_t n = QUELM_TRY(cur.take_u32());
      return cur.take_view(n);
    }
    case Kind::Uuid: return cur.take_view(16);
    default: break;
  }
  QUELM_INVARIANT(false, "primitive type of an unknown kind");
  return fail(FormatError::simple(FK::UnsupportedTypeInRecordV1));
}

ByteView canonical_key_of(ScalarValue::Kind kind, ByteView value, std::array<uint8_t, 2>& scratch) {
  if (kind != Kind::Bool) return value;
  QUELM_INVARIANT(value.size() == 1, "a bool value of the wrong length");
  scratch = {0x00, static_cast<uint8_t>(value[0] != 0 ? 0x01 : 0x00)};
  return ByteView(scratch);
}

ScalarValue scalar_from_key(ScalarValue::Kind kind, ByteView key) {
  auto exact = [&](size_t n) { QUELM_INVARIANT(key.size() == n, "a key of the wrong length for its kind"); };
  switch (kind) {
    case Kind::Bool: exact(2); return ScalarValue::of_bool(key[1] != 0);
    case Kind::Int64: exact(8); return ScalarValue::of_i64(get_i64(key.data()));
    case Kind::Uint64: exact(8); return ScalarValue::of_u64(get_u64(key.data()));
    case Kind::Float64: exact(8); return ScalarValue::of_f64(std::bit_cast<double>(get_u64(key.data())));
    case Kind::String: return ScalarValue::of_string(std::string(as_text(key)));
    case Kind::Bytes: return ScalarValue::of_bytes(Bytes(key.begin(), key.end()));
    case Kind::Uuid: {
      exact(16);
      Uuid u;
      std::copy(key.begin(), key.end(), u.begin());
      return ScalarValue::of_uuid(u);
    }
    case Kind::Timestamp: exact(8); return ScalarValue::of_timestamp(get_i64(key.data()));
    default: break;
  }
  QUELM_INVARIANT(false, "a key of a non-primitive kind");
  return ScalarValue{};
}

}  // namespace quelm::record::scalar
