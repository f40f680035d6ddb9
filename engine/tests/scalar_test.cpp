#include "record/scalar.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "support/model_fixtures.h"

namespace quelm::record::scalar {
namespace {

using K = schema::Type::Kind;
using FK = FormatError::Kind;
using namespace std::string_literals;

using namespace testing::model;

Uuid sample_uuid() {
  Uuid u;
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(0xF0 + i);
  return u;
}

TEST(CanonicalKeyBytes, Table) {
  struct Case {
    const char* what;
    ScalarValue value;
    Bytes key;
  };
  const Case cases[] = {
      {"bool true", ScalarValue::of_bool(true), {0x00, 0x01}},
      {"bool false", ScalarValue::of_bool(false), {0x00, 0x00}},
      {"int64 -1", ScalarValue::of_i64(-1), Bytes(8, 0xFF)},
      {"int64 258", ScalarValue::of_i64(258), {0x02, 0x01, 0, 0, 0, 0, 0, 0}},
      {"uint64 max", ScalarValue::of_u64(UINT64_MAX), Bytes(8, 0xFF)},
      {"float 1.0", ScalarValue::of_f64(1.0), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"float -0.0", ScalarValue::of_f64(-0.0), {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"empty string", ScalarValue::of_string(""), {}},
      {"string", ScalarValue::of_string("h\xC3\xA9"), {'h', 0xC3, 0xA9}},
      {"bytes", ScalarValue::of_bytes({0x00, 0xFF}), {0x00, 0xFF}},
      {"timestamp", ScalarValue::of_timestamp(-2), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.canonical_key_bytes(), c.key) << c.what;

  Uuid u = sample_uuid();
  EXPECT_EQ(ScalarValue::of_uuid(u).canonical_key_bytes(), Bytes(u.begin(), u.end()));
}

TEST(CanonicalKeyBytes, FollowBitsNotEquality) {
  // The scalars are equal but the keys differ; keys never carry the type.
  EXPECT_EQ(ScalarValue::of_f64(0.0), ScalarValue::of_f64(-0.0));
  EXPECT_NE(ScalarValue::of_f64(0.0).canonical_key_bytes(), ScalarValue::of_f64(-0.0).canonical_key_bytes());
  EXPECT_EQ(ScalarValue::of_i64(1).canonical_key_bytes(), ScalarValue::of_u64(1).canonical_key_bytes());
  EXPECT_NE(ScalarValue::of_i64(1), ScalarValue::of_u64(1));
}

TEST(ScalarEquality, IeeeForFloats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(ScalarValue::of_f64(nan), ScalarValue::of_f64(nan));
  EXPECT_EQ(ScalarValue::of_timestamp(5), ScalarValue::of_timestamp(5));
  EXPECT_NE(ScalarValue::of_timestamp(5), ScalarValue::of_i64(5));
  EXPECT_NE(ScalarValue::of_string("a"), ScalarValue::of_bytes({'a'}));
}

TEST(TaggedScalar, ExactBytes) {
  struct Case {
    const char* what;
    ScalarValue value;
    Bytes encoded;
  };
  const Case cases[] = {
      {"bool", ScalarValue::of_bool(true), {0x00, 0x01}},
      {"int64", ScalarValue::of_i64(5), {0x01, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"uint64", ScalarValue::of_u64(0x0102), {0x02, 0x02, 0x01, 0, 0, 0, 0, 0, 0}},
      {"float", ScalarValue::of_f64(-2.0), {0x03, 0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"string", ScalarValue::of_string("hi"), {0x04, 2, 0, 0, 0, 'h', 'i'}},
      {"empty bytes", ScalarValue::of_bytes({}), {0x05, 0, 0, 0, 0}},
      {"timestamp", ScalarValue::of_timestamp(1), {0x07, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(encode_tagged_scalar(out, c.value, prim(c.value.kind()))) << c.what;
    EXPECT_EQ(out, c.encoded) << c.what;
  }
}

TEST(TaggedScalar, RoundTripsEveryKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ScalarValue values[] = {
      ScalarValue::of_bool(false),
      ScalarValue::of_i64(std::numeric_limits<int64_t>::min()),
      ScalarValue::of_u64(UINT64_MAX),
      ScalarValue::of_f64(-0.0),
      ScalarValue::of_f64(nan),
      ScalarValue::of_string(""),
      ScalarValue::of_string("\xE4\xB8\xAD\xF0\x9F\x98\x80 nul\0x"s),
      ScalarValue::of_bytes({0x00, 0x80, 0xFF}),
      ScalarValue::of_uuid(sample_uuid()),
      ScalarValue::of_timestamp(-1),
  };
  for (const auto& v : values) {
    Bytes out = {0xAA};  // existing content must be kept
    ASSERT_TRUE(encode_tagged_scalar(out, v, prim(v.kind())));
    EXPECT_EQ(out[0], 0xAA);
    Cursor cur(out, 1);
    auto back = decode_tagged_scalar(cur, prim(v.kind()));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_TRUE(cur.at_end());
    // Bit-exact, which also covers NaN and -0.0.
    EXPECT_EQ(back->canonical_key_bytes(), v.canonical_key_bytes());
    EXPECT_EQ(back->kind(), v.kind());
  }
}

TEST(TaggedScalar, MismatchAppendsNothing) {
  struct Case {
    const char* what;
    ScalarValue value;
    schema::Type type;
  };
  const Case cases[] = {
      {"int vs string", ScalarValue::of_i64(1), prim(K::String)},
      {"int vs timestamp", ScalarValue::of_i64(1), prim(K::Timestamp)},
      {"int vs optional int", ScalarValue::of_i64(1), schema::Type::optional(prim(K::Int64))},
      {"string vs enum", ScalarValue::of_string("a"), schema::Type::enumeration({"a"})},
      {"bytes vs list", ScalarValue::of_bytes({}), schema::Type::list(prim(K::Bytes))},
  };
  for (const auto& c : cases) {
    Bytes out = {1, 2, 3};
    auto r = encode_tagged_scalar(out, c.value, c.type);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().is_format(FK::RecordTypeMismatch)) << c.what;
    EXPECT_EQ(out, (Bytes{1, 2, 3})) << c.what;
  }
}

TEST(TaggedScalar, DecodeFaults) {
  struct Case {
    const char* what;
    Bytes input;
    schema::Type type;
    std::string error;
    size_t position_after;
  };
  const std::string truncated = "format error: truncated record payload";
  const std::string mismatch = "format error: record payload type does not match schema";
  const std::string unsupported = "format error: unsupported type in record payload v1";
  const Case cases[] = {
      {"no byte", {}, prim(K::Bool), truncated, 0},
      {"no byte, non-primitive type", {}, schema::Type::object({}), truncated, 0},
      {"tag consumed on mismatch", {0x01, 0, 0, 0, 0, 0, 0, 0, 0}, prim(K::String), mismatch, 1},
      {"object type", {0x04, 0, 0, 0, 0}, schema::Type::object({}), unsupported, 1},
      {"enum type", {0x04, 0, 0, 0, 0}, schema::Type::enumeration({"a"}), unsupported, 1},
      {"optional type", {0x01}, schema::Type::optional(prim(K::Int64)), unsupported, 1},
      {"bool without payload", {0x00}, prim(K::Bool), truncated, 1},
      {"int64 short", {0x01, 1, 2, 3, 4, 5, 6, 7}, prim(K::Int64), truncated, 1},
      {"string length past end", {0x04, 10, 0, 0, 0, 'a', 'b', 'c'}, prim(K::String), truncated, 5},
      {"string length short", {0x04, 1, 0}, prim(K::String), truncated, 1},
      {"bytes length past end", {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 1}, prim(K::Bytes), truncated, 5},
      {"string invalid utf-8", {0x04, 2, 0, 0, 0, 0xC0, 0x80}, prim(K::String),
       "format error: invalid UTF-8 in record string", 7},
      {"string lone surrogate", {0x04, 3, 0, 0, 0, 0xED, 0xA0, 0x80}, prim(K::String),
       "format error: invalid UTF-8 in record string", 8},
      {"uuid short", Bytes{0x06, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, prim(K::Uuid), truncated, 1},
  };
  for (const auto& c : cases) {
    Cursor cur(c.input);
    auto r = decode_tagged_scalar(cur, c.type);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_EQ(cur.position(), c.position_after) << c.what;
  }
}

TEST(TaggedScalar, BoolReadsAnyNonZeroAsTrue) {
  const Bytes in = {0x00, 0x07};
  Cursor cur(in);
  auto r = decode_tagged_scalar(cur, prim(K::Bool));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, ScalarValue::of_bool(true));
}

TEST(Cursor, FailedTakeKeepsPosition) {
  const Bytes in = {1, 2, 3, 4, 5, 6, 7};
  Cursor cur(in, 4);
  EXPECT_FALSE(cur.take_u32().has_value());
  EXPECT_FALSE(cur.take_u64().has_value());
  EXPECT_FALSE(cur.take_i64().has_value());
  auto b = cur.take_bytes(4);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().is_format(FK::TruncatedRecordPayload));
  EXPECT_EQ(cur.position(), 4u);
  EXPECT_EQ(*cur.take_bytes(3), (Bytes{5, 6, 7}));
  EXPECT_TRUE(cur.at_end());
  EXPECT_EQ(*cur.take_bytes(0), Bytes{});
}

TEST(Cursor, ReadsLittleEndianAndNeverGoesNegative) {
  const Bytes in = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Cursor cur(in);
  EXPECT_EQ(*cur.take_u32(), 0x12345678u);
  EXPECT_EQ(*cur.take_i64(), -1);
  // A position past the end (set by a creator) leaves nothing to read.
  Cursor past(in, in.size() + 5);
  EXPECT_EQ(past.remaining(), 0u);
  EXPECT_TRUE(past.take_bytes(0).has_value());
  EXPECT_FALSE(past.take_u8().has_value());
}

TEST(EncodableLength, RefusesBeyondLimitBeforeWriting) {
  EXPECT_TRUE(check_encodable_length(UINT32_MAX).has_value());
  auto big = check_encodable_length(uint64_t{UINT32_MAX} + 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "format error: value too long to encode: length 4294967296 exceeds the limit of "
                                "4294967295");

  struct Case {
    ScalarValue value;
    bool fits;
  };
  const Case cases[] = {
      {ScalarValue::of_string("abcd"), true},
      {ScalarValue::of_string("abcde"), false},
      {ScalarValue::of_bytes(Bytes(4, 0)), true},
      {ScalarValue::of_bytes(Bytes(5, 0)), false},
  };
  for (const auto& c : cases) {
    Bytes out = {9};
    auto r = encode_tagged_scalar(out, c.value, prim(c.value.kind()), 4);
    EXPECT_EQ(r.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_TRUE(r.error().is_format(FK::ValueTooLong));
      EXPECT_EQ(r.error().format().got, 5u);
      EXPECT_EQ(out, Bytes{9});
    }
  }
}

}  // namespace
}  // namespace quelm::record::scalar
