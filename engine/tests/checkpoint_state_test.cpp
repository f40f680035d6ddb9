#include "db/checkpoint_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/codec.h"
#include "index.h"
#include "support/log_builder.h"
#include "support/names.h"

namespace quelm::checkpoint {
namespace {

using record::payload_v2::RecordOp;

const Type I64(Type::Kind::Int64);

// A checkpoint payload laid out field by field.
struct CheckpointBytes {
  uint64_t replay_from = 0;
  std::vector<Bytes> catalog_records;
  std::vector<Bytes> rows;
  std::vector<index::IndexEntry> entries;

  Bytes encode() const {
    return testing::checkpoint_payload(replay_from, catalog_records, rows, index::encode_index_payload(entries));
  }
};

Bytes encoded(const CatalogRecordWire& r) { return catalog::codec::encode_catalog_payload(r); }

IndexDef by_name() { return IndexDef{"by_name", FieldPath::single("name"), IndexKind::Unique}; }

CatalogRecordWire users_v1() {
  return create_collection(1, "users", {field("id", Type::Kind::Int64), field("name", Type::Kind::String)},
                           {by_name()}, "id");
}

// Version 2 adds an optional age and a nested field definition, which rows
// of a checkpoint pass over.
CatalogRecordWire users_v2() {
  return new_schema_version(1, 2,
                            {field("id", Type::Kind::Int64), field("name", Type::Kind::String),
                             testing::nested_field({"address", "city"}, Type::Kind::String),
                             field("age", Type::optional(Type(Type::Kind::Uint64)))},
                            {by_name()});
}

RowValue text(const std::string& s) { return RowValue::from_scalar(ScalarValue::of_string(s)); }
RowValue i64(int64_t v) { return RowValue::from_scalar(ScalarValue::of_i64(v)); }
RowValue u64(uint64_t v) { return RowValue::from_scalar(ScalarValue::of_u64(v)); }
Bytes pk_key(int64_t id) { return ScalarValue::of_i64(id).canonical_key_bytes(); }

Bytes user_v2(int64_t id, const std::string& name, uint64_t age, uint32_t version = 2,
              RecordOp op = RecordOp::Insert) {
  return record_payload(1, version, op, ScalarValue::of_i64(id), I64,
                        {{field("name", Type::Kind::String), text(name)},
                         {field("age", Type::optional(Type(Type::Kind::Uint64))), u64(age)}});
}

index::IndexEntry name_entry(int64_t id, const std::string& name) {
  return testing::index_entry(1, "by_name", IndexKind::Unique, IndexOp::Insert, as_bytes(name), pk_key(id));
}

Row user_row(int64_t id, const std::string& name, uint64_t age) {
  return Row{{"id", i64(id)}, {"name", text(name)}, {"age", u64(age)}};
}

std::optional<Row> row_of(const db::LatestRows& latest, int64_t id) {
  const db::StoredRow* row = latest.find(1, pk_key(id));
  if (row == nullptr) return std::nullopt;
  return row->row();
}

TEST(CheckpointStateTest, RebuildsCatalogRowsAndIndexes) {
  CheckpointBytes cp;
  cp.replay_from = 123'456;
  cp.catalog_records = {encoded(users_v1()), encoded(users_v2())};
  cp.rows = {user_v2(1, "ann", 30), user_v2(2, "bob", 40)};
  cp.entries = {name_entry(1, "ann"), name_entry(2, "bob")};

  const auto state = state_from_checkpoint_payload(cp.encode());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->replay_from, 123'456u);
  ASSERT_NE(state->catalog.get(1), nullptr);
  EXPECT_EQ(state->catalog.get(1)->schema_version, 2u);
  EXPECT_EQ(state->catalog.next_id(), 2u);
  EXPECT_EQ(state->latest.size(), 2u);
  EXPECT_EQ(row_of(state->latest, 1), user_row(1, "ann", 30));
  EXPECT_EQ(row_of(state->latest, 2), user_row(2, "bob", 40));
  EXPECT_EQ(state->indexes.unique_lookup(1, "by_name", as_bytes("bob")), pk_key(2));
}

TEST(CheckpointStateTest, LaterRowOfAKeyWinsWhateverItsVersionAndOp) {
  CheckpointBytes cp;
  cp.catalog_records = {encoded(users_v1()), encoded(users_v2())};
  cp.rows = {user_v2(1, "ann", 30), user_v2(1, "anne", 31, /*version=*/9, RecordOp::Replace)};
  const auto state = state_from_checkpoint_payload(cp.encode());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->latest.size(), 1u);
  EXPECT_EQ(row_of(state->latest, 1), user_row(1, "anne", 31));
}

TEST(CheckpointStateTest, EmptyCheckpointGivesAnEmptyState) {
  const auto state = state_from_checkpoint_payload(CheckpointBytes{}.encode());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->catalog.size(), 0u);
  EXPECT_EQ(state->catalog.next_id(), 1u);
  EXPECT_TRUE(state->latest.empty());
  EXPECT_EQ(state->replay_from, 0u);
}

TEST(CheckpointStateTest, Faults) {
  const Bytes loose = encoded(create_collection(1, "loose", {field("id", Type::Kind::Int64)}, {}, std::nullopt));
  Bytes wrong_count = user_v2(1, "ann", 30);
  wrong_count[11 + 1 + 8] = 5;  // value count, after the tagged int64 pk

  struct Case {
    const char* name;
    CheckpointBytes cp;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"row shorter than six bytes", {0, {encoded(users_v1())}, {Bytes{2, 0, 1, 0, 0}}, {}},
       "truncated record payload"},
      {"row of an unknown collection", {0, {encoded(users_v1())}, {Bytes{2, 0, 7, 0, 0, 0}}, {}},
       "unknown collection id 7"},
      // The log replay would skip such a record; a checkpoint refuses it.
      {"row of a collection without primary field",
       {0, {loose}, {record_payload(1, 1, RecordOp::Insert, ScalarValue::of_i64(1), I64, {})}, {}},
       "collection 1 has no primary key (upgrade catalog or re-register)"},
      {"row not matching the fields", {0, {encoded(users_v1()), encoded(users_v2())}, {wrong_count}, {}},
       "record payload type does not match schema"},
      {"catalog record out of order", {0, {encoded(users_v2())}, {}, {}}, "unknown collection id 1"},
      {"unique key held twice",
       {0, {encoded(users_v1())}, {}, {name_entry(1, "ann"), name_entry(2, "ann")}},
       "unique index violation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = state_from_checkpoint_payload(c.cp.encode());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().inner_text(), c.text);
  }
}

TEST(CheckpointStateTest, PayloadDecoderFaultsAreReturned) {
  Bytes trailing = CheckpointBytes{}.encode();
  trailing.push_back(0);
  const auto t = state_from_checkpoint_payload(trailing);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), DbError(FormatError::catalog("trailing bytes in checkpoint payload")));

  const auto v = state_from_checkpoint_payload(Bytes{1, 0});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), DbError(FormatError::unsupported_version(0, 1)));
}

}  // namespace
}  // namespace quelm::checkpoint
