#include "record/scalar.h"

#include <bit>

namespace quelm::record::scalar {

namespace {

using FK = FormatError::Kind;

std::unexpected<DbError> truncated() { return fail(FormatError::simple(FK::TruncatedRecordPayload)); }

void put_uuid(Bytes& out, const Uuid& u) { out.insert(out.end(), u.begin(), u.end()); }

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
    case 6: put_uuid(out, std::get<6>(v)); break;
    case 7: put_i64(out, std::get<7>(v).value); break;
  }
  return out;
}

Result<uint8_t> Cursor::take_u8() {
  if (remaining() < 1) return truncated();
  return data_[pos_++];
}

Result<uint16_t> Cursor::take_u16() {
  if (remaining() < 2) return truncated();
  uint16_t v = get_u16(data_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<uint32_t> Cursor::take_u32() {
  if (remaining() < 4) return truncated();
  uint32_t v = get_u32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> Cursor::take_u64() {
  if (remaining() < 8) return truncated();
  uint64_t v = get_u64(data_.data() + pos_);
  pos_ += 8;
  return v;
}

Result<int64_t> Cursor::take_i64() {
  uint64_t v = QUELM_TRY(take_u64());
  return static_cast<int64_t>(v);
}

Result<Bytes> Cursor::take_bytes(size_t n) {
  // Checked before allocating, so a stored length never sizes a buffer the
  // payload cannot fill.
  if (remaining() < n) return truncated();
  const uint8_t* p = data_.data() + pos_;
  Bytes out(p, p + n);
  pos_ += n;
  return out;
}

Status check_encodable_length(uint64_t n, uint64_t limit) {
  if (n > limit) return fail(FormatError::value_too_long(n, limit));
  return {};
}

Status encode_tagged_scalar(Bytes& out, const ScalarValue& value, const schema::Type& type,
                            uint64_t length_limit) {
  if (value.tag() != type.tag()) return fail(FormatError::simple(FK::RecordTypeMismatch));
  // Checked before the tag goes out so that a refusal leaves `out` untouched.
  if (value.v.index() == 4) QUELM_TRY_VOID(check_encodable_length(std::get<4>(value.v).size(), length_limit));
  if (value.v.index() == 5) QUELM_TRY_VOID(check_encodable_length(std::get<5>(value.v).size(), length_limit));

  out.push_back(value.tag());
  switch (value.v.index()) {
    case 0: out.push_back(std::get<0>(value.v) ? 1 : 0); break;
    case 1: put_i64(out, std::get<1>(value.v)); break;
    case 2: put_u64(out, std::get<2>(value.v)); break;
    case 3: put_u64(out, std::bit_cast<uint64_t>(std::get<3>(value.v))); break;
    case 4: {
      const auto& s = std::get<4>(value.v);
      put_u32(out, static_cast<uint32_t>(s.size()));
      put_bytes(out, std::string_view(s));
      break;
    }
    case 5: {
      const auto& b = std::get<5>(value.v);
      put_u32(out, static_cast<uint32_t>(b.size()));
      put_bytes(out, ByteView(b));
      break;
    }
    case 6: put_uuid(out, std::get<6>(value.v)); break;
    case 7: put_i64(out, std::get<7>(value.v).value); break;
  }
  return {};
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
      if (cur.remaining() < n) return truncated();
      auto text = as_text(cur.data().subspan(cur.position(), n));
      // Read in place: one allocation, made only once the bytes are present.
      cur.set_position(cur.position() + n);
      if (!is_valid_utf8(text)) return fail(FormatError::simple(FK::InvalidUtf8InRecord));
      return ScalarValue::of_string(std::string(text));
    }
    case 5: {
      uint32_t n = QUELM_TRY(cur.take_u32());
      return ScalarValue::of_bytes(QUELM_TRY(cur.take_bytes(n)));
    }
    case 6: {
      if (cur.remaining() < 16) return truncated();
      Uuid u;
      const uint8_t* p = cur.data().data() + cur.position();
      std::copy(p, p + 16, u.begin());
      cur.set_position(cur.position() + 16);
      return ScalarValue::of_uuid(u);
    }
    default: return ScalarValue::of_timestamp(QUELM_TRY(cur.take_i64()));
  }
}

}  // namespace quelm::record::scalar
