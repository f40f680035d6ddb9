// Rows are stored compact (the key's bytes and the values in their record
// encoding) and read back whole or one value at a time; both readings must
// give exactly what the row map held.
#include "db/latest_rows.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/engine_fixtures.h"
#include "support/model_fixtures.h"
#include "support/names.h"

namespace quelm {
namespace {

using K = Type::Kind;
using testing::model::field;
using testing::model::prim;
namespace m = testing::model;

// Every primary-key kind comes back as it went in, -0.0 and the extremes
// included.
TEST(StoredRow, EveryKindOfPrimaryKeyReadsBack) {
  const std::vector<ScalarValue> keys = {
      ScalarValue::of_bool(true),         ScalarValue::of_bool(false),
      ScalarValue::of_i64(INT64_MIN),     ScalarValue::of_u64(UINT64_MAX),
      ScalarValue::of_f64(-0.0),          ScalarValue::of_f64(1.5),
      ScalarValue::of_string("k\xC3\xA9y"), ScalarValue::of_string(""),
      ScalarValue::of_bytes({0, 255, 7}), ScalarValue::of_uuid(record::scalar::Uuid{1, 2, 3}),
      ScalarValue::of_timestamp(-42),
  };
  for (const ScalarValue& key : keys) {
    SCOPED_TRACE(static_cast<int>(key.kind()));
    Database db = testing::memory_db();
    const Type key_type = prim(key.kind());
    ASSERT_TRUE(db.register_collection_with_indexes("c", {field("k", key_type), field("v", prim(K::Int64))}, {}, "k"));
    Row row{{"k", RowValue::from_scalar(key)}, {"v", m::i64(3)}};
    ASSERT_TRUE(db.insert(1, row));
    const db::StoredRow* stored = db.latest().find(1, key.canonical_key_bytes());
    ASSERT_TRUE(stored);
    const ScalarValue back = stored->pk_value();
    EXPECT_EQ(back.kind(), key.kind());
    EXPECT_EQ(back.canonical_key_bytes(), key.canonical_key_bytes());
    if (const double* d = key.get_if<K::Float64>()) {
      EXPECT_EQ(std::signbit(*d), std::signbit(back.get<K::Float64>()));
    }
    EXPECT_EQ(stored->row(), row);
    EXPECT_EQ(testing::reopen(db).latest(), db.latest());
  }
}

// One value read from the stored bytes equals the value scalar_at_path finds
// in the whole row map, for paths into objects, through optional layers,
// onto lists, None, missing names and the key.
TEST(StoredRow, ScalarAtAgreesWithTheRowMap) {
  const Type address = Type::object({field("city", prim(K::String)), field("zip", Type::optional(prim(K::Uint64))),
                                     field("city", Type::optional(prim(K::String)))});
  const std::vector<FieldDef> fields = {
      field("name", prim(K::String)),
      field("addr", Type::optional(address)),
      field("id", prim(K::Int64)),
      field("tags", Type::list(prim(K::String))),
      field("kind", Type::enumeration({"a", "b"})),
      field("deep", Type::optional(Type::optional(Type::object({field("x", Type::object({field("y", prim(K::Bool))}))})))),
  };
  const std::vector<Row> rows = {
      Row{{"id", m::i64(1)}, {"name", m::str("ann")},
          {"addr", m::obj({{"city", m::str("Oslo")}, {"zip", m::u64(150)}})},
          {"tags", m::list({m::str("t")})}, {"kind", m::str("b")},
          {"deep", m::obj({{"x", m::obj({{"y", m::b(true)}})}})}},
      Row{{"id", m::i64(2)}, {"name", m::str("")}, {"addr", m::obj({{"city", m::str("")}, {"zip", m::none()}})},
          {"tags", m::list({})}, {"kind", m::str("a")}, {"deep", m::none()}},
      Row{{"id", m::i64(3)}, {"name", m::str("x")}, {"tags", m::list({})}, {"kind", m::str("a")}},
  };
  const std::vector<std::vector<std::string>> paths = {
      {"id"},   {"name"},         {"addr"},           {"addr", "city"}, {"addr", "zip"}, {"addr", "nope"},
      {"tags"}, {"tags", "0"},    {"kind"},           {"deep"},         {"deep", "x"},   {"deep", "x", "y"},
      {"nope"}, {"id", "inside"}, {"name", "inside"}, {},
  };

  Database db = testing::memory_db();
  ASSERT_TRUE(db.register_collection_with_indexes("c", fields, {}, "id"));
  for (const Row& r : rows) {
    Status inserted = db.insert(1, r);
    ASSERT_TRUE(inserted) << inserted.error().text();
  }
  for (int64_t id = 1; id <= 3; ++id) {
    const db::StoredRow* stored = db.latest().find(1, testing::key_of(id));
    ASSERT_TRUE(stored);
    const Row whole = stored->row();
    EXPECT_EQ(whole, *testing::fetch(db, 1, id));
    for (const auto& path : paths) {
      EXPECT_EQ(stored->scalar_at(path), db::scalar_at_path(whole, path)) << id << " " << testing::path(path.empty() ? std::vector<std::string>{"-"} : path).debug_text();
    }
  }
}

// A row keeps the fields it was written with: rows written before a new
// schema version read back without the new field, and the shapes of both
// versions are told apart.
TEST(LatestRows, RowsKeepTheShapeTheyWereWrittenUnder) {
  Database db = testing::memory_db();
  ASSERT_TRUE(db.register_collection_with_indexes("c", {field("id", prim(K::Int64)), field("a", prim(K::String))}, {},
                                                  "id"));
  ASSERT_TRUE(db.insert(1, Row{{"id", m::i64(1)}, {"a", m::str("old")}}));
  ASSERT_TRUE(db.register_schema_version_with_indexes(
      1, {field("id", prim(K::Int64)), field("a", prim(K::String)), field("b", Type::optional(prim(K::Int64)))}, {}));
  ASSERT_TRUE(db.insert(1, Row{{"id", m::i64(2)}, {"a", m::str("new")}, {"b", m::i64(5)}}));

  const db::StoredRow* old_row = db.latest().find(1, testing::key_of(1));
  const db::StoredRow* new_row = db.latest().find(1, testing::key_of(2));
  EXPECT_EQ(old_row->row(), (Row{{"id", m::i64(1)}, {"a", m::str("old")}}));
  EXPECT_EQ(new_row->row(), (Row{{"id", m::i64(2)}, {"a", m::str("new")}, {"b", m::i64(5)}}));
  EXPECT_NE(&old_row->shape(), &new_row->shape());
  EXPECT_FALSE(old_row->shape().matches(*db.catalog().get(1)));
  EXPECT_TRUE(new_row->shape().matches(*db.catalog().get(1)));
  EXPECT_EQ(old_row->scalar_at(std::vector<std::string>{"b"}), std::nullopt);

  // Copies are deep and equal; a change to one leaves the other.
  db::LatestRows copy = db.latest();
  EXPECT_EQ(copy, db.latest());
  db::StoredRowPtr taken = copy.take(1, testing::key_of(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_NE(copy, db.latest());
  EXPECT_TRUE(db.latest().contains(db::LatestKey{1, testing::key_of(1)}));
  (void)copy.put(1, std::move(taken));
  EXPECT_EQ(copy, db.latest());

  size_t walked = 0;
  db::LatestRows::Walk walk = db.latest().walk(1);
  while (walk.next()) ++walked;
  EXPECT_EQ(walked, 2u);
  EXPECT_EQ(db.latest().walk(2).next(), nullptr);
}

}  // namespace
}  // namespace quelm
