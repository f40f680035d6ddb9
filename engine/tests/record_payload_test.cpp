#include "record/payload_v1.h"
#include "record/payload_v2.h"

#include <gtest/gtest.h>

#include "support/model_fixtures.h"
#include "support/names.h"

namespace quelm::record::payload_v2 {
namespace {

using K = schema::Type::Kind;
using FK = FormatError::Kind;
using row_value::Row;

using namespace testing::model;

const std::string kTruncated = "format error: truncated record payload";
const std::string kMismatch = "format error: record payload type does not match schema";

// A collection whose primary field sits between other fields, with a nested
// path that is not a top-level field and so carries no value of its own.
class RecordPayloadTest : public ::testing::Test {
 protected:
  std::vector<FieldDef> fields = {
      field("name", prim(K::String)),
      field("id", prim(K::Int64)),
      FieldDef{*FieldPath::create({"meta", "city"}), prim(K::String), {}},
      field("tags", Type::list(prim(K::String))),
      field("note", Type::optional(prim(K::String))),
  };
  Type pk_type = prim(K::Int64);

  Row row() const {
    return Row{{"name", str("ada")}, {"tags", RowValue::list({str("x"), str("")})}, {"note", RowValue::none()}};
  }

  Result<Bytes> encode(RecordOp op, const Row& r, ScalarValue pk = ScalarValue::of_i64(7)) const {
    std::vector<FieldValue> values;
    for (const FieldDef* def : row_value::non_pk_defs_in_order(fields, "id")) {
      values.emplace_back(def, &r.at(def->path.first()));
    }
    return encode_record_payload_v2_op(3, 2, op, pk, pk_type, values);
  }

  Result<RecordPayload> decode(const Bytes& payload) const {
    return decode_record_payload(payload, "id", pk_type, fields);
  }
};

TEST_F(RecordPayloadTest, HeaderBytesAndRoundTrip) {
  Bytes payload = *encode(RecordOp::Insert, row());
  const Bytes header = {0x02, 0x00,  3, 0, 0, 0,  2, 0, 0, 0,  0x01,
                        0x01, 7, 0, 0, 0, 0, 0, 0, 0,  3, 0, 0, 0};
  ASSERT_GT(payload.size(), header.size());
  EXPECT_EQ(Bytes(payload.begin(), payload.begin() + header.size()), header);
  // Values follow in schema order with no names: name, tags, note.
  const Bytes values = {0x04, 3, 0, 0, 0, 'a', 'd', 'a',
                        2, 0, 0, 0, 0x04, 1, 0, 0, 0, 'x', 0x04, 0, 0, 0, 0,
                        0x00};
  EXPECT_EQ(Bytes(payload.begin() + header.size(), payload.end()), values);

  auto rec = decode(payload);
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  EXPECT_EQ(rec->collection_id, 3u);
  EXPECT_EQ(rec->schema_version, 2u);
  EXPECT_EQ(rec->op, 1);
  EXPECT_EQ(rec->pk, ScalarValue::of_i64(7));
  EXPECT_EQ(rec->fields, row());
}

TEST_F(RecordPayloadTest, DeleteWritesNoValuesWhateverIsGiven) {
  Bytes payload = *encode(RecordOp::Delete, row());
  EXPECT_EQ(payload.size(), 2u + 4 + 4 + 1 + 9 + 4);
  auto rec = decode(payload);
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  EXPECT_EQ(rec->op, 3);
  EXPECT_TRUE(rec->fields.empty());
}

TEST_F(RecordPayloadTest, UnknownOpCodeDecodesAsNonDelete) {
  Bytes payload = *encode(static_cast<RecordOp>(9), row());
  auto rec = decode(payload);
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  EXPECT_EQ(rec->op, 9);
  EXPECT_EQ(rec->fields, row());
}

TEST_F(RecordPayloadTest, EncodeFailures) {
  auto wrong_pk = encode(RecordOp::Insert, row(), ScalarValue::of_string("7"));
  ASSERT_FALSE(wrong_pk.has_value());
  EXPECT_TRUE(wrong_pk.error().is_format(FK::RecordTypeMismatch));

  Row bad = row();
  bad["name"] = RowValue::none();
  auto bad_value = encode(RecordOp::Insert, bad);
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_TRUE(bad_value.error().is_format(FK::RecordTypeMismatch));
}

TEST_F(RecordPayloadTest, DecodeFaults) {
  const Bytes good = *encode(RecordOp::Insert, row());
  const Bytes del = *encode(RecordOp::Delete, row());
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto plus = [](Bytes b, Bytes tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const size_t count_at = 2 + 4 + 4 + 1 + 9;
  struct Case {
    const char* what;
    Bytes input;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, kTruncated},
      {"one byte", {0x02}, kTruncated},
      {"version 3", with(good, 0, 3), "format error: unknown record payload version 3"},
      {"version 0", {0x00, 0x00}, "format error: unknown record payload version 0"},
      {"version 0x0102", with(with(good, 0, 2), 1, 1), "format error: unknown record payload version 258"},
      {"delete with a count", with(del, count_at, 1), kMismatch},
      {"count differs from fields", with(good, count_at, 2), kMismatch},
      {"count of fields on a delete", with(good, 10, 3), kMismatch},
      {"pk of another kind", with(good, 11, 0x02), kMismatch},
      {"trailing byte", plus(good, {0x00}), "format error: trailing bytes in record payload"},
      {"trailing byte on delete", plus(del, {0x00}), "format error: trailing bytes in record payload"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
}

TEST_F(RecordPayloadTest, EveryCutShortPayloadIsTruncated) {
  const Bytes good = *encode(RecordOp::Insert, row());
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = decode(Bytes(good.begin(), good.begin() + n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().text(), kTruncated) << n;
  }
}

// Version 1 payloads are built by hand: the writer only produces version 2.
// A payload the decoder would refuse for its zero-byte list elements is not
// written: every payload the encoder gives back decodes.
TEST(RecordPayloadZeroByteLists, EncoderRefusesWhatTheDecoderWould) {
  const std::vector<FieldDef> fields = {field("id", prim(K::Int64)), field("xs", Type::list(Type::object({})))};
  const Type pk_type = prim(K::Int64);
  auto encode = [&](size_t n) {
    const RowValue xs = RowValue::list(std::vector<RowValue>(n, RowValue::object({})));
    const std::vector<FieldValue> values = {{&fields[1], &xs}};
    return encode_record_payload_v2_op(1, 1, RecordOp::Insert, ScalarValue::of_i64(1), pk_type,
                                       values);
  };
  // version 2, ids 8, op 1, key 9, count 4, list count 4: 28 bytes.
  auto at_limit = encode(28);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text();
  ASSERT_EQ(at_limit->size(), 28u);
  auto back = decode_record_payload(*at_limit, "id", pk_type, fields);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->fields.at("xs").as_list().size(), 28u);

  auto over = encode(29);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "format error: value too long to encode: length 29 exceeds the limit of 28");

  // The stored count 0xFFFFFFFF, checksummed or not, is refused at once.
  Bytes huge = *at_limit;
  set_u32(huge.data() + huge.size() - 4, 0xFFFFFFFFu);
  auto refused = decode_record_payload(huge, "id", pk_type, fields);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_format(FK::TruncatedRecordPayload));
}

Bytes v1_payload(uint8_t op, Bytes pk_and_values) {
  const Bytes head = {0x01, 0x00, 4, 0, 0, 0, 1, 0, 0, 0, op};
  pk_and_values.insert(pk_and_values.begin(), head.begin(), head.end());
  return pk_and_values;
}

TEST(RecordPayloadV1, PrimitiveFieldsAsTaggedScalars) {
  const std::vector<FieldDef> fields = {field("id", prim(K::Uint64)), field("flag", prim(K::Bool)),
                                        field("name", prim(K::String))};
  const Bytes payload = v1_payload(1, {0x02, 9, 0, 0, 0, 0, 0, 0, 0,  2, 0, 0, 0,  0x00, 0x01,  0x04, 1, 0, 0, 0, 'q'});
  auto rec = decode_record_payload(payload, "id", prim(K::Uint64), fields);
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  EXPECT_EQ(rec->collection_id, 4u);
  EXPECT_EQ(rec->schema_version, 1u);
  EXPECT_EQ(rec->pk, ScalarValue::of_u64(9));
  EXPECT_EQ(rec->fields, (Row{{"flag", RowValue::from_scalar(ScalarValue::of_bool(true))}, {"name", str("q")}}));

  auto trailing = decode_record_payload(
      v1_payload(1, {0x02, 9, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x00, 0x01, 0x04, 1, 0, 0, 0, 'q', 0x00}), "id",
      prim(K::Uint64), fields);
  EXPECT_EQ(trailing.error().text(), "format error: trailing bytes in record payload");
}

TEST(RecordPayloadV1, NonPrimitiveFieldFailsWhenItsValueIsReached) {
  const std::vector<FieldDef> fields = {field("id", prim(K::Int64)), field("n", prim(K::Int64)),
                                        field("tags", Type::list(prim(K::String)))};
  const Bytes pk = {0x01, 1, 0, 0, 0, 0, 0, 0, 0};
  auto with_values = [&](Bytes values) {
    Bytes b = pk;
    b.insert(b.end(), values.begin(), values.end());
    return v1_payload(1, b);
  };
  // The list field's tag byte is reached and refused.
  auto r = decode_record_payload(with_values({2, 0, 0, 0, 0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0x09}), "id",
                                 prim(K::Int64), fields);
  EXPECT_EQ(r.error().text(), "format error: unsupported type in record payload v1");
  // A fault in an earlier field wins.
  auto earlier = decode_record_payload(with_values({2, 0, 0, 0, 0x02, 5, 0, 0, 0, 0, 0, 0, 0, 0x09}), "id",
                                       prim(K::Int64), fields);
  EXPECT_EQ(earlier.error().text(), kMismatch);
  // A delete never reaches a value, so it decodes.
  auto del = decode_record_payload(v1_payload(3, {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "id",
                                   prim(K::Int64), fields);
  ASSERT_TRUE(del.has_value()) << del.error().text();
  EXPECT_TRUE(del->fields.empty());
}

TEST(RecordPayloadV1, BodyDecoderReadsFromTheGivenPosition) {
  const std::vector<FieldDef> fields = {field("id", prim(K::Int64))};
  const Bytes payload = v1_payload(2, {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  scalar::Cursor cur(payload, 2);
  auto rec = payload_v1::decode_record_payload_v1_body(cur, "id", prim(K::Int64), fields);
  ASSERT_TRUE(rec.has_value()) << rec.error().text();
  EXPECT_EQ(rec->op, 2);
  EXPECT_EQ(rec->pk, ScalarValue::of_i64(1));
}

}  // namespace
}  // namespace quelm::record::payload_v2
