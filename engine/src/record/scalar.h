// Primitive values, their canonical key bytes, the tagged scalar codec and
// the bounds-checked reader over a payload.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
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

// A primitive value. Its kind is the kind of its primitive type: Variant
// holds one alternative per primitive kind, in the order of Type::Kind, so a
// kind names its alternative (`get<Kind::String>()`) and is the tag byte of
// the tagged encoding.
struct ScalarValue {
  using Kind = schema::Type::Kind;
  using Variant = std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, Uuid, Timestamp>;
  Variant v;

  // The position of kind `k`'s alternative in Variant.
  static constexpr size_t slot(Kind k) { return static_cast<size_t>(k); }
  // The alternative type that holds kind `K`.
  template <Kind K>
  using Held = std::variant_alternative_t<slot(K), Variant>;

  template <Kind K, class... Args>
  static ScalarValue make(Args&&... args) {
    return {Variant(std::in_place_index<slot(K)>, std::forward<Args>(args)...)};
  }
  static ScalarValue of_bool(bool b) { return make<Kind::Bool>(b); }
  static ScalarValue of_i64(int64_t x) { return make<Kind::Int64>(x); }
  static ScalarValue of_u64(uint64_t x) { return make<Kind::Uint64>(x); }
  static ScalarValue of_f64(double x) { return make<Kind::Float64>(x); }
  static ScalarValue of_string(std::string s) { return make<Kind::String>(std::move(s)); }
  static ScalarValue of_bytes(Bytes b) { return make<Kind::Bytes>(std::move(b)); }
  static ScalarValue of_uuid(Uuid u) { return make<Kind::Uuid>(u); }
  static ScalarValue of_timestamp(int64_t t) { return make<Kind::Timestamp>(Timestamp{t}); }

  Kind kind() const { return static_cast<Kind>(v.index()); }
  uint8_t tag() const { return static_cast<uint8_t>(kind()); }
  bool is(Kind k) const { return kind() == k; }

  // The payload of kind `K`; the value must be of that kind.
  template <Kind K>
  const Held<K>& get() const { return std::get<slot(K)>(v); }
  template <Kind K>
  Held<K>& get() { return std::get<slot(K)>(v); }
  // The payload of kind `K`, or null for a value of another kind.
  template <Kind K>
  const Held<K>* get_if() const { return std::get_if<slot(K)>(&v); }

  // Identity of a primary or index key: no tag, no length prefix.
  Bytes canonical_key_bytes() const;

  // IEEE equality for floats (NaN != NaN, 0.0 == -0.0).
  bool operator==(const ScalarValue&) const = default;
};

static_assert(std::variant_size_v<ScalarValue::Variant> == ScalarValue::slot(ScalarValue::Kind::Timestamp) + 1,
              "one alternative per primitive kind");
static_assert(std::is_same_v<ScalarValue::Held<ScalarValue::Kind::String>, std::string>);
static_assert(std::is_same_v<ScalarValue::Held<ScalarValue::Kind::Timestamp>, Timestamp>);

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

// Appends nothing on failure: a kind mismatch, an over-long text or byte
// string, or a text that is not UTF-8 is found before the first byte is
// written. `length_limit` is the largest length accepted (tests lower it).
Status encode_tagged_scalar(Bytes& out, const ScalarValue& value, const schema::Type& type,
                            uint64_t length_limit = UINT32_MAX);
Result<ScalarValue> decode_tagged_scalar(Cursor& cur, const schema::Type& type);
// Checks a tagged scalar exactly as decode_tagged_scalar does (same faults,
// same order) without building it, and gives the bytes of its value: after
// the tag, and after the length of a text or byte string.
Result<ByteView> skip_tagged_scalar(Cursor& cur, const schema::Type& type);

// The canonical key bytes of a value of primitive kind `kind` whose value
// bytes skip_tagged_scalar gave: those bytes themselves, but for a Bool,
// whose key is written into `scratch`.
ByteView canonical_key_of(ScalarValue::Kind kind, ByteView value, std::array<uint8_t, 2>& scratch);
// The value whose canonical key bytes are `key`, for a primitive kind.
ScalarValue scalar_from_key(ScalarValue::Kind kind, ByteView key);

namespace detail {

// The tag and payload of a scalar of kind `kind` held in `v`, a variant that
// holds the scalar kinds at the positions ScalarValue::Variant does. A row
// value's variant does, so row values are written through this too, without
// being copied into a scalar first. The length and the UTF-8 of a text are
// checked before the tag goes out, so a refusal leaves `out` untouched.
template <class Variant>
Status put_tagged(Bytes& out, ScalarValue::Kind kind, const Variant& v, uint64_t length_limit) {
  using Kind = ScalarValue::Kind;
  constexpr auto at = ScalarValue::slot;
  switch (kind) {
    case Kind::String: {
      // The decoder refuses a text that is not UTF-8, so such a text is never
      // written: a record holding one would make the log unreadable.
      const std::string& s = std::get<at(Kind::String)>(v);
      QUELM_TRY_VOID(check_encodable_length(s.size(), length_limit));
      if (!is_valid_utf8(s)) return fail(FormatError::simple(FormatError::Kind::InvalidUtf8InRecord));
      break;
    }
    case Kind::Bytes: QUELM_TRY_VOID(check_encodable_length(std::get<at(Kind::Bytes)>(v).size(), length_limit)); break;
    default: break;
  }
  out.push_back(static_cast<uint8_t>(kind));
  switch (kind) {
    case Kind::Bool: out.push_back(std::get<at(Kind::Bool)>(v) ? 1 : 0); break;
    case Kind::Int64: put_i64(out, std::get<at(Kind::Int64)>(v)); break;
    case Kind::Uint64: put_u64(out, std::get<at(Kind::Uint64)>(v)); break;
    case Kind::Float64: put_u64(out, std::bit_cast<uint64_t>(std::get<at(Kind::Float64)>(v))); break;
    case Kind::String: {
      const std::string& s = std::get<at(Kind::String)>(v);
      put_u32(out, static_cast<uint32_t>(s.size()));
      put_bytes(out, std::string_view(s));
      break;
    }
    case Kind::Bytes: {
      const Bytes& b = std::get<at(Kind::Bytes)>(v);
      put_u32(out, static_cast<uint32_t>(b.size()));
      put_bytes(out, ByteView(b));
      break;
    }
    case Kind::Uuid: put_bytes(out, ByteView(std::get<at(Kind::Uuid)>(v))); break;
    case Kind::Timestamp: put_i64(out, std::get<at(Kind::Timestamp)>(v).value); break;
    default: QUELM_INVARIANT(false, "tagged scalar of a non-scalar value");
  }
  return {};
}

}  // namespace detail

}  // namespace quelm::record::scalar
