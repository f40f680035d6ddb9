#include "record/scalar.h"

#include <algorithm>
#include <bit>

namespace quelm::record::scalar {

namespace {

using FK = FormatError::Kind;

}  // namespace

Bytes ScalarValue::canonical_key_bytes() const {
  Bytes out;
  switch (v.index()) {
    case 0:
      out.push_back(0x00);
      out.push_back(std::get<0>(v) ? 0x01 : 0x00);
      break;
    case 1: put_i64(out, std::get<1>(v)); break;
    case 2: put_u64(out, std::get<2>(v)); break;
    case 3: put_u64(out, std::bit_cast<uint64_t>(std::get<3>(v))); break;
    case 4: put_bytes(out, std::string_view(std::get<4>(v))); break;
    case 5: out = std::get<5>(v); break;
    case 6: out.assign(std::get<6>(v).begin(), std::get<6>(v).end()); break;
    case 7: put_i64(out, std::get<7>(v).value); break;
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
  return detail::put_tagged(out, value.v, length_limit);
}

Result<ScalarValue> decode_tagged_scalar(Cursor& cur, const schema::Type& type) {
  uint8_t tag = QUELM_TRY(cur.take_u8());
  if (!type.is_primitive()) return fail(FormatError::simple(FK::UnsupportedTypeInRecordV1));
  if (tag != type.tag()) return fail(FormatError::simple(FK::RecordTypeMismatch));

  switch (tag) {
    case 0: {
      uint8_t b = QUELM_TRY(cur.take_u8());
      return ScalarValue::of_bool(b != 0);
    }
    case 1: return ScalarValue::of_i64(QUELM_TRY(cur.take_i64()));
    case 2: return ScalarValue::of_u64(QUELM_TRY(cur.take_u64()));
    case 3: return ScalarValue::of_f64(std::bit_cast<double>(QUELM_TRY(cur.take_u64())));
    case 4: {
      uint32_t n = QUELM_TRY(cur.take_u32());
      // Read in place: one allocation, made only once the bytes are present.
      auto text = as_text(QUELM_TRY(cur.take_view(n)));
      if (!is_valid_utf8(text)) return fail(FormatError::simple(FK::InvalidUtf8InRecord));
      return ScalarValue::of_string(std::string(text));
    }
    case 5: {
      uint32_t n = QUELM_TRY(cur.take_u32());
      return ScalarValue::of_bytes(QUELM_TRY(cur.take_bytes(n)));
    }
    case 6: {
      ByteView raw = QUELM_TRY(cur.take_view(16));
      Uuid u;
      std::copy(raw.begin(), raw.end(), u.begin());
      return ScalarValue::of_uuid(u);
    }
    default: return ScalarValue::of_timestamp(QUELM_TRY(cur.take_i64()));
  }
}

}  // namespace quelm::record::scalar
