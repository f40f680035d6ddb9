#include "record/row_value.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "support/model_fixtures.h"
#include "support/names.h"

QUELM_TRACK_ALLOCATIONS()

namespace quelm::record::row_value {
namespace {

using K = schema::Type::Kind;
using FK = FormatError::Kind;

using namespace testing::model;

Bytes encode_ok(const RowValue& v, const Type& t) {
  Bytes out;
  auto r = encode_row_value(out, v, t);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return out;
}

Result<RowValue> decode_all(const Bytes& in, const Type& t) {
  scalar::Cursor cur(in);
  auto r = decode_row_value(cur, t);
  if (r && !cur.at_end()) ADD_FAILURE() << "bytes left after the value";
  return r;
}

TEST(RowValueCodec, OneFlagPerOptionalLayer) {
  const Type t = Type::optional(Type::optional(prim(K::Int64)));
  EXPECT_EQ(encode_ok(RowValue::none(), t), Bytes{0x00});
  EXPECT_EQ(encode_ok(i64(5), t), (Bytes{0x01, 0x01, 0x01, 5, 0, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(*decode_all({0x00}, t), RowValue::none());
  EXPECT_EQ(*decode_all({0x01, 0x01, 0x01, 5, 0, 0, 0, 0, 0, 0, 0}, t), i64(5));
  // The inner layer may be absent on its own; it reads back as None too.
  EXPECT_EQ(*decode_all({0x01, 0x00}, t), RowValue::none());
}

TEST(RowValueCodec, RoundTripsNestedValues) {
  const Type address = Type::object({field("city", prim(K::String)), field("zip", Type::optional(prim(K::Uint64)))});
  const Type t = Type::list(Type::object({
      field("name", prim(K::String)),
      field("kind", Type::enumeration({"a", "b"})),
      field("addr", Type::optional(address)),
      field("tags", Type::list(prim(K::Bytes))),
  }));

  Object a1{{"city", str("Oslo")}, {"zip", scalar_of(ScalarValue::of_u64(150))}};
  Object e1{{"name", str("x")}, {"kind", str("a")}, {"addr", RowValue::object(a1)},
            {"tags", RowValue::list({scalar_of(ScalarValue::of_bytes({0, 1})), scalar_of(ScalarValue::of_bytes({}))})}};
  Object e2{{"name", str("")}, {"kind", str("b")}, {"addr", RowValue::none()}, {"tags", RowValue::list({})}};
  const RowValue value = RowValue::list({RowValue::object(e1), RowValue::object(e2)});

  auto back = decode_all(encode_ok(value, t), t);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, value);
  EXPECT_EQ(*decode_all(encode_ok(RowValue::list({}), t), t), RowValue::list({}));
}

TEST(RowValueCodec, EncodeMismatches) {
  struct Case {
    const char* what;
    RowValue value;
    Type type;
    FK kind;
  };
  const Case cases[] = {
      {"None under non-optional", RowValue::none(), prim(K::Int64), FK::RecordTypeMismatch},
      {"None under list", RowValue::none(), Type::list(prim(K::Int64)), FK::RecordTypeMismatch},
      {"int under uint", i64(1), prim(K::Uint64), FK::RecordTypeMismatch},
      {"int under optional string", i64(1), Type::optional(prim(K::String)), FK::RecordTypeMismatch},
      {"list under int", RowValue::list({}), prim(K::Int64), FK::RecordTypeMismatch},
      {"object under list", RowValue::object({}), Type::list(prim(K::Int64)), FK::RecordTypeMismatch},
      {"list under object", RowValue::list({}), Type::object({}), FK::RecordTypeMismatch},
      {"bytes under enum", scalar_of(ScalarValue::of_bytes({})), Type::enumeration({"a"}), FK::RecordTypeMismatch},
      {"bad list element", RowValue::list({i64(1), str("x")}), Type::list(prim(K::Int64)), FK::RecordTypeMismatch},
      {"object missing optional field", RowValue::object({}), Type::object({field("o", Type::optional(prim(K::Int64)))}),
       FK::TruncatedRecordPayload},
  };
  for (const auto& c : cases) {
    Bytes out;
    auto r = encode_row_value(out, c.value, c.type);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().is_format(c.kind)) << c.what << ": " << r.error().text();
  }
}

TEST(RowValueCodec, ObjectWritesOnlyTheFieldsOfItsType) {
  const Type t = Type::object({field("a", prim(K::Int64))});
  const RowValue with_extra = RowValue::object({{"a", i64(1)}, {"zz", str("dropped")}});
  const Bytes bytes = encode_ok(with_extra, t);
  EXPECT_EQ(bytes, encode_ok(RowValue::object({{"a", i64(1)}}), t));
  EXPECT_EQ(*decode_all(bytes, t), RowValue::object({{"a", i64(1)}}));
}

TEST(RowValueCodec, LaterObjectFieldWithSameNameWins) {
  const Type t = Type::object({field("a", prim(K::Int64)), field("a", prim(K::String))});
  Bytes in = {0x01, 7, 0, 0, 0, 0, 0, 0, 0, 0x04, 1, 0, 0, 0, 'z'};
  EXPECT_EQ(*decode_all(in, t), RowValue::object({{"a", str("z")}}));
}

TEST(RowValueCodec, EnumIsATaggedStringWithoutMembershipTest) {
  const Type t = Type::enumeration({"red"});
  const Bytes bytes = encode_ok(str("blue"), t);
  EXPECT_EQ(bytes, (Bytes{0x04, 4, 0, 0, 0, 'b', 'l', 'u', 'e'}));
  EXPECT_EQ(*decode_all(bytes, t), str("blue"));
  auto wrong_tag = decode_all({0x01, 0, 0, 0, 0, 0, 0, 0, 0}, t);
  EXPECT_TRUE(wrong_tag.error().is_format(FK::RecordTypeMismatch));
}

TEST(RowValueCodec, DecodeFaults) {
  struct Case {
    const char* what;
    Bytes input;
    Type type;
    std::string error;
  };
  const std::string truncated = "format error: truncated record payload";
  const std::string mismatch = "format error: record payload type does not match schema";
  const Case cases[] = {
      {"optional flag 2", {0x02}, Type::optional(prim(K::Int64)), mismatch},
      {"optional flag missing", {}, Type::optional(prim(K::Int64)), truncated},
      {"list count short", {1, 0}, Type::list(prim(K::Int64)), truncated},
      {"list element missing", {2, 0, 0, 0, 0x00, 0x01}, Type::list(prim(K::Bool)), truncated},
      {"list element wrong tag", {1, 0, 0, 0, 0x02, 0}, Type::list(prim(K::Bool)), mismatch},
      {"object second field missing", {0x00, 0x01}, Type::object({field("a", prim(K::Bool)), field("b", prim(K::Bool))}),
       truncated},
      {"enum bad utf-8", {0x04, 1, 0, 0, 0, 0xFF}, Type::enumeration({}), "format error: invalid UTF-8 in record string"},
  };
  for (const auto& c : cases) {
    scalar::Cursor cur(c.input);
    auto r = decode_row_value(cur, c.type);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
}

TEST(RowValueCodec, HugeListCountDoesNotSizeTheReservation) {
  const Bytes in = {0x00, 0x28, 0x6B, 0xEE, 0x01, 0x00};  // 4,000,000,000 then too little
  const Type t = Type::list(prim(K::Int64));
  scalar::Cursor cur(in);
  Result<RowValue> r;
  const size_t largest = largest_allocation_during([&] { r = decode_row_value(cur, t); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_format(FK::TruncatedRecordPayload));
  EXPECT_GT(largest, 0u);  // the tracker saw the reservation
  EXPECT_LE(largest, MAX_LIST_PREALLOC * sizeof(RowValue));
  // Nor more than the bytes left could hold.
  EXPECT_LE(largest, 64 * sizeof(RowValue));
}

// Elements that encode in no bytes are charged at one byte of the payload
// each, across every list of the payload, so a stored count cannot make a
// few bytes decode into billions of values.
TEST(RowValueCodec, ZeroByteElementsAreBoundedByThePayloadLength) {
  const Type empty = Type::object({});
  const Type hollow = Type::object({field("e", empty), field("f", Type::object({field("g", empty)}))});
  struct Case {
    const char* what;
    Bytes input;
    Type type;
    bool ok;
  };
  const Case cases[] = {
      {"count 2^32-1 in 4 bytes", {0xFF, 0xFF, 0xFF, 0xFF}, Type::list(empty), false},
      {"count of an object of empty objects", {0xFF, 0xFF, 0xFF, 0xFF}, Type::list(hollow), false},
      {"as many as bytes", {4, 0, 0, 0}, Type::list(empty), true},
      {"one more than bytes", {5, 0, 0, 0}, Type::list(empty), false},
      // Nested lists share the one budget: 16 bytes, 5 + 5 + 6 elements.
      {"nested within budget", {3, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}, Type::list(Type::list(empty)), true},
      {"nested over budget", {3, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0}, Type::list(Type::list(empty)), false},
      {"behind an optional", {1, 3, 0, 0, 0}, Type::optional(Type::list(empty)), true},
  };
  for (const auto& c : cases) {
    Result<RowValue> r;
    const size_t largest = largest_allocation_during([&] { r = decode_all(c.input, c.type); });
    EXPECT_LE(largest, 64 * sizeof(RowValue)) << c.what;
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
      EXPECT_EQ(encode_ok(*r, c.type), c.input) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().text(), "format error: truncated record payload") << c.what;
    }
  }
}

TEST(RowValueCodec, WhichTypesEncodeInZeroBytes) {
  const Type empty = Type::object({});
  struct Case {
    const char* what;
    Type type;
    bool zero;
  };
  const Case cases[] = {
      {"object without fields", empty, true},
      {"object of empty objects", Type::object({field("a", empty), field("b", Type::object({field("c", empty)}))}),
       true},
      {"object with an optional empty object", Type::object({field("a", Type::optional(empty))}), false},
      {"object with a list", Type::object({field("a", Type::list(empty))}), false},
      {"list of empty objects", Type::list(empty), false},
      {"optional empty object", Type::optional(empty), false},
      {"enum without variants", Type::enumeration({}), false},
      {"bool", prim(K::Bool), false},
  };
  for (const auto& c : cases) EXPECT_EQ(encodes_in_zero_bytes(c.type), c.zero) << c.what;
}

TEST(RowValueCodec, FreeItemsCountsWhatDecodingCharges) {
  const Type empty = Type::object({});
  const RowValue e = RowValue::object({});
  const Type t = Type::object({
      field("xs", Type::list(empty)),
      field("nested", Type::list(Type::optional(Type::list(empty)))),
      field("ints", Type::list(prim(K::Int64))),
  });
  const RowValue v = RowValue::object({
      {"xs", RowValue::list({e, e, e})},
      {"nested", RowValue::list({RowValue::list({e, e}), RowValue::none(), RowValue::list({e})})},
      {"ints", RowValue::list({i64(1), i64(2)})},
  });
  EXPECT_EQ(free_items_in(v, t), 6u);
  EXPECT_EQ(free_items_in(RowValue::list({i64(1)}), Type::list(prim(K::Int64))), 0u);
  // Exactly the charge the decoder makes: the encoding decodes only with
  // at least that many bytes.
  const Bytes bytes = encode_ok(v, t);
  EXPECT_GE(bytes.size(), 6u);
  EXPECT_EQ(*decode_all(bytes, t), v);
}

TEST(RowValueCodec, LengthsBeyondLimitAreRefusedBeforeTheyAreWritten) {
  struct Case {
    const char* what;
    RowValue value;
    Type type;
    Bytes written_before_refusal;
  };
  const Case cases[] = {
      {"list too long", RowValue::list({i64(1), i64(2), i64(3)}), Type::list(prim(K::Int64)), {}},
      {"string in list", RowValue::list({str("abcd")}), Type::list(prim(K::String)), {1, 0, 0, 0}},
      {"optional string", str("abcdef"), Type::optional(prim(K::String)), {0x01}},
      {"enum text", str("abcd"), Type::enumeration({}), {}},
  };
  for (const auto& c : cases) {
    Bytes out;
    auto r = encode_row_value(out, c.value, c.type, 2);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().is_format(FK::ValueTooLong)) << c.what;
    // No length that disagrees with what follows ever reaches the buffer.
    EXPECT_EQ(out, c.written_before_refusal) << c.what;
  }
  Bytes out;
  EXPECT_TRUE(encode_row_value(out, RowValue::list({str("ab"), str("cd")}), Type::list(prim(K::String)), 2));
}

// skip_row_value makes the checks of decode_row_value, in the same order:
// on valid encodings of random values and on every damaged copy of them
// (one byte changed, cut short, a byte appended), both accept and stop at the
// same position, or both refuse with the same text.
TEST(RowValueCodec, SkipAgreesWithDecodeOnDamagedValues) {
  const Type empty = Type::object({});
  const std::vector<Type> types = {
      prim(K::Bool),
      prim(K::Float64),
      prim(K::String),
      prim(K::Bytes),
      prim(K::Uuid),
      Type::enumeration({"a", "b"}),
      Type::optional(Type::optional(prim(K::Int64))),
      Type::list(prim(K::String)),
      Type::list(empty),
      Type::object({field("a", prim(K::Int64)), field("b", Type::optional(Type::list(prim(K::Timestamp)))),
                    field("c", prim(K::Uint64))}),
      Type::list(Type::object({field("s", prim(K::String)), field("e", Type::list(empty))})),
  };
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // A random value of `t` (lists short, texts sometimes not UTF-8 once damaged).
  std::function<RowValue(const Type&)> value_of = [&](const Type& t) -> RowValue {
    switch (t.kind) {
      case K::Bool: return b(pick(2) == 1);
      case K::Int64: return i64(static_cast<int64_t>(rng()));
      case K::Uint64: return u64(rng());
      case K::Float64: return f64(static_cast<double>(rng()) / 7.0);
      case K::String: {
        std::string s;
        for (size_t i = pick(5); i > 0; --i) s += pick(2) == 0 ? "x" : "\xC3\xA9";
        return str(std::move(s));
      }
      case K::Bytes: return bytes(Bytes(pick(4), 0xAB));
      case K::Uuid: return scalar_of(ScalarValue::of_uuid(scalar::Uuid{}));
      case K::Timestamp: return scalar_of(ScalarValue::of_timestamp(-5));
      case K::Optional: return pick(3) == 0 ? none() : value_of(t.inner_type());
      case K::List: {
        List items;
        for (size_t i = pick(4); i > 0; --i) items.push_back(value_of(t.inner_type()));
        return list(std::move(items));
      }
      case K::Object: {
        Object o;
        for (const FieldDef& f : t.fields) o.insert_or_assign(f.path.first(), value_of(f.type));
        return obj(std::move(o));
      }
      case K::Enum: return str(t.variants[pick(t.variants.size())]);
    }
    return none();
  };
  auto outcome = [](const Status& s, size_t position) {
    return s ? concat("ok at ", position) : s.error().text();
  };

  size_t refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const Type& t = types[pick(types.size())];
    Bytes in = encode_ok(value_of(t), t);
    switch (pick(4)) {
      case 0: break;
      case 1: if (!in.empty()) in[pick(in.size())] ^= static_cast<uint8_t>(1 + pick(255)); break;
      case 2: in.resize(pick(in.size() + 1)); break;
      case 3: in.push_back(static_cast<uint8_t>(pick(256))); break;
    }
    scalar::Cursor decoding(in);
    Result<RowValue> decoded = decode_row_value(decoding, t);
    scalar::Cursor skipping(in);
    Status skipped = skip_row_value(skipping, t);
    const Status as_status = decoded ? Status{} : Status(std::unexpected(decoded.error()));
    ASSERT_EQ(outcome(skipped, skipping.position()), outcome(as_status, decoding.position())) << round;
    if (!skipped) ++refused;
  }
  EXPECT_GT(refused, 300u) << "the damage should be refused often enough to compare faults";
}

TEST(RowValueScalars, ConversionsKeepEveryKind) {
  const ScalarValue values[] = {
      ScalarValue::of_bool(true),       ScalarValue::of_i64(-4),         ScalarValue::of_u64(4),
      ScalarValue::of_f64(1.5),         ScalarValue::of_string("txt"),   ScalarValue::of_bytes({1, 2}),
      ScalarValue::of_uuid(scalar::Uuid{1}), ScalarValue::of_timestamp(99),
  };
  for (const auto& s : values) {
    RowValue v = RowValue::from_scalar(s);
    EXPECT_EQ(v.tag(), s.tag());
    EXPECT_TRUE(v.is_scalar());
    EXPECT_EQ(v.as_scalar(), s);
    auto back = std::move(v).into_scalar();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  for (RowValue v : {RowValue::none(), RowValue::list({}), RowValue::object({})}) {
    EXPECT_FALSE(v.as_scalar().has_value());
    auto r = std::move(v).into_scalar();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_format(FK::RecordTypeMismatch));
  }
}

TEST(NonPkDefsInOrder, TopLevelFieldsOtherThanThePrimaryInSchemaOrder) {
  const std::vector<FieldDef> fields = {
      field("b", prim(K::Int64)),
      FieldDef{*FieldPath::create({"addr", "city"}), prim(K::String), {}},
      field("id", prim(K::Int64)),
      field("ID", prim(K::Int64)),
      field("a", prim(K::Int64)),
  };
  auto defs = non_pk_defs_in_order(fields, "id");
  std::vector<std::string> names;
  for (const auto* d : defs) names.push_back(d->path.first());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "ID", "a"}));
  EXPECT_EQ(defs[0], &fields[0]);
  EXPECT_EQ(non_pk_defs_in_order(fields, "missing").size(), 4u);
}

}  // namespace
}  // namespace quelm::record::row_value
