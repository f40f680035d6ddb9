// Primitive values, their canonical key bytes, the tagged scalar codec and
// the bounds-checked reader over a payload.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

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

// Reader over a payload: every take checks the remaining length first and
// fails with TruncatedRecordPayload, leaving the position unchanged.
class Cursor {
 public:
  explicit Cursor(ByteView data, size_t pos = 0) : data_(data), pos_(pos) {}

  size_t position() const { return pos_; }
  void set_position(size_t p) { pos_ = p; }
  size_t remaining() const { return pos_ >= data_.size() ? 0 : data_.size() - pos_; }
  bool at_end() const { return remaining() == 0; }
  ByteView data() const { return data_; }

  Result<uint8_t> take_u8();
  Result<uint16_t> take_u16();
  Result<uint32_t> take_u32();
  Result<uint64_t> take_u64();
  Result<int64_t> take_i64();
  Result<Bytes> take_bytes(size_t n);

 private:
  ByteView data_;
  size_t pos_;
};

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

}  // namespace quelm::record::scalar
