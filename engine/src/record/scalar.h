// Primitive values, their canonical key bytes, the tagged scalar codec and
// the bounds-checked reader over a payload.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <variant>

#include "byte_reader.h"
#include "bytes.h"
#include "error.h"
#include "schema.h"

namespace quelm::record::scalar {

using Uuid = std::array<uint8_t, 16>;
struct Timestamp {
  int64_t value = 0;
  bool operator==(const Timestamp&) const = default;
};

// The variant index is the scalar's tag, equal to its primitive Type's tag.
struct ScalarValue {
  using Variant = std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, Uuid, Timestamp>;
  Variant v;

  static ScalarValue of_bool(bool b) { return {Variant(std::in_place_index<0>, b)}; }
  static ScalarValue of_i64(int64_t x) { return {Variant(std::in_place_index<1>, x)}; }
  static ScalarValue of_u64(uint64_t x) { return {Variant(std::in_place_index<2>, x)}; }
  static ScalarValue of_f64(double x) { return {Variant(std::in_place_index<3>, x)}; }
  static ScalarValue of_string(std::string s) { return {Variant(std::in_place_index<4>, std::move(s))}; }
  static ScalarValue of_bytes(Bytes b) { return {Variant(std::in_place_index<5>, std::move(b))}; }
  static ScalarValue of_uuid(Uuid u) { return {Variant(std::in_place_index<6>, u)}; }
  static ScalarValue of_timestamp(int64_t t) { return {Variant(std::in_place_index<7>, Timestamp{t})}; }

  uint8_t tag() const { return static_cast<uint8_t>(v.index()); }
  schema::Type::Kind kind() const { return static_cast<schema::Type::Kind>(v.index()); }

  // Identity of a primary or index key: no tag, no length prefix.
  Bytes canonical_key_bytes() const;

  // IEEE equality for floats (NaN != NaN, 0.0 == -0.0).
  bool operator==(const ScalarValue&) const = default;
};

// A short read in a record payload.
struct TruncatedRecord {
  static DbError error() { return FormatError::simple(FormatError::Kind::TruncatedRecordPayload); }
};

// Reader over a record payload: every take checks the remaining length first
// and fails with TruncatedRecordPayload, leaving the position unchanged.
using Cursor = ByteReader<TruncatedRecord>;

// Refuses a text, byte string or list whose length does not fit the 32-bit
// length field, before anything is written. `limit` is a parameter so tests
// can exercise the refusal without allocating 4 GiB.
Status check_encodable_length(uint64_t n, uint64_t limit = UINT32_MAX);

// Appends nothing on failure: a kind mismatch or an over-long text or byte
// string is found before the first byte is written. `length_limit` is the
// largest length accepted (tests lower it).
Status encode_tagged_scalar(Bytes& out, const ScalarValue& value, const schema::Type& type,
                            uint64_t length_limit = UINT32_MAX);
Result<ScalarValue> decode_tagged_scalar(Cursor& cur, const schema::Type& type);

namespace detail {

// The tag and payload of alternative 0 to 7 of a variant laid out like
// ScalarValue::Variant. A row value's variant holds the same kinds at the
// same positions, so row values are written through this too, without being
// copied into a scalar first. The length is checked before the tag goes out,
// so a refusal leaves `out` untouched.
template <class Variant>
Status put_tagged(Bytes& out, const Variant& v, uint64_t length_limit) {
  if (v.index() == 4) QUELM_TRY_VOID(check_encodable_length(std::get<4>(v).size(), length_limit));
  if (v.index() == 5) QUELM_TRY_VOID(check_encodable_length(std::get<5>(v).size(), length_limit));
  out.push_back(static_cast<uint8_t>(v.index()));
  switch (v.index()) {
    case 0: out.push_back(std::get<0>(v) ? 1 : 0); break;
    case 1: put_i64(out, std::get<1>(v)); break;
    case 2: put_u64(out, std::get<2>(v)); break;
    case 3: put_u64(out, std::bit_cast<uint64_t>(std::get<3>(v))); break;
    case 4:
      put_u32(out, static_cast<uint32_t>(std::get<4>(v).size()));
      put_bytes(out, std::string_view(std::get<4>(v)));
      break;
    case 5:
      put_u32(out, static_cast<uint32_t>(std::get<5>(v).size()));
      put_bytes(out, ByteView(std::get<5>(v)));
      break;
    case 6: out.insert(out.end(), std::get<6>(v).begin(), std::get<6>(v).end()); break;
    case 7: put_i64(out, std::get<7>(v).value); break;
    default: QUELM_INVARIANT(false, "tagged scalar of a non-scalar value");
  }
  return {};
}

}  // namespace detail

}  // namespace quelm::record::scalar
