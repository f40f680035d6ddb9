// The external merge sort: sort keys, runs, the merge order against an
// independent reference, the runs it leaves in the file while it lives, the
// file given back unchanged after every end (drained, dropped early, limit,
// failed write, damaged run), and when the spill file is opened at all.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "query/external_sort.h"
#include "query/planner.h"
#include "segments/reader.h"
#include "segments/writer.h"
#include "spill.h"
#include "storage.h"
#include "support/engine_fixtures.h"
#include "support/fault_store.h"
#include "support/model_fixtures.h"
#include "support/names.h"
#include "support/query_fixtures.h"
#include "txn.h"

namespace quelm {
namespace {

using query::operators::QueryRowIter;
using query::planner::encode_run;
using query::planner::ExternalSortSource;
using query::planner::HeapItem;
using query::planner::MAX_RUN_ITEMS;
using query::planner::RunReader;
using query::planner::RunRecord;
using query::planner::SortItem;
using spill::TempSpillFile;
namespace model = testing::model;
using namespace testing::query_fixtures;

constexpr OrderDirection ASC = OrderDirection::Asc;
constexpr OrderDirection DESC = OrderDirection::Desc;
constexpr uint32_t ITEMS = 1;

Bytes sort_key(const ScalarValue& v) {
  Bytes out;
  query::planner::append_sort_key(out, v);
  return out;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

// ---- sort keys --------------------------------------------------------------------

TEST(SortKey, BytesOfEachKind) {
  const double negative_nan = -std::numeric_limits<double>::quiet_NaN();
  record::scalar::Uuid uuid{};
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<uint8_t>(0xF0 + i);
  struct Case {
    ScalarValue value;
    Bytes key;
  };
  const Case cases[] = {
      {ScalarValue::of_bool(false), {0, 0}},
      {ScalarValue::of_bool(true), {0, 1}},
      {I(-1), {1, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {I(0), {1, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {I(258), {1, 0x80, 0, 0, 0, 0, 0, 0x01, 0x02}},
      {U(258), {2, 0, 0, 0, 0, 0, 0, 0x01, 0x02}},
      {F(0.0), {3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {F(-0.0), {3, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {F(1.0), {3, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {F(-1.0), {3, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {F(negative_nan), {3, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {S("ab"), {4, 'a', 'b'}},
      {S(""), {4}},
      {B({0, 255}), {5, 0, 255}},
      {ScalarValue::of_uuid(uuid), {6, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC,
                                    0xFD, 0xFE, 0xFF}},
      {T(-1), {7, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sort_key(c.value), c.key) << query::planner::scalar_debug_text(c.value);
  }
}

TEST(SortKey, KindsByCodeThenValuesInOrder) {
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Strictly ascending; within Float64 the IEEE totalOrder.
  const std::vector<ScalarValue> ascending = {
      ScalarValue::of_bool(false), ScalarValue::of_bool(true),
      I(INT64_MIN), I(-256), I(-1), I(0), I(1), I(256), I(INT64_MAX),
      U(0), U(1), U(256), U(UINT64_MAX),
      F(-nan), F(-INF), F(-max), F(-1.0), F(-tiny), F(-0.0), F(0.0), F(tiny), F(1.0), F(max), F(INF), F(nan),
      S(""), S("a"), S("ab"), S("b"), S("\x7f"), S("\xc3\xa9"),
      B({}), B({0}), B({0, 0}), B({1}), B({255}),
      ScalarValue::of_uuid(record::scalar::Uuid{}), ScalarValue::of_uuid(record::scalar::Uuid{1}),
      T(INT64_MIN), T(-1), T(0), T(INT64_MAX),
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_LT(sort_key(ascending[i]), sort_key(ascending[j]))
          << query::planner::scalar_debug_text(ascending[i]) << " vs "
          << query::planner::scalar_debug_text(ascending[j]);
    }
  }
}

template <class Ordering>
int sign(Ordering c) {
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Wherever the filters' comparison gives an order, the sort keys agree.
TEST(SortKey, AgreesWithTheFilterOrderOnRandomValues) {
  std::mt19937_64 rng(7);
  auto random_value = [&](int kind) {
    switch (kind) {
      case 0: return I(static_cast<int64_t>(rng()) >> (rng() % 64));
      case 1: return U(rng() >> (rng() % 64));
      case 2: return F(std::ldexp(static_cast<double>(static_cast<int64_t>(rng())), static_cast<int>(rng() % 200) - 100));
      default: {
        std::string s(rng() % 4, '\0');
        for (char& ch : s) ch = static_cast<char>("a\x01\xff"[rng() % 3]);
        return S(s);
      }
    }
  };
  for (int i = 0; i < 20000; ++i) {
    const int kind = static_cast<int>(rng() % 4);
    const ScalarValue a = random_value(kind);
    const ScalarValue b = random_value(kind);
    const std::partial_ordering want = query::planner::scalar_partial_cmp(a, b);
    ASSERT_EQ(sign(sort_key(a) <=> sort_key(b)), sign(want))
        << query::planner::scalar_debug_text(a) << " vs " << query::planner::scalar_debug_text(b);
  }
}

// ---- runs ---------------------------------------------------------------------------

TEST(Runs, EncodeAndReadBack) {
  const std::vector<SortItem> items = {
      {Bytes{1, 0x80}, Bytes{9, 8, 7}, 0},
      {Bytes{}, Bytes{}, 1},
  };
  const Bytes run = encode_run(items).value();
  EXPECT_EQ(run, (Bytes{0, 2, 0, 0, 0, 1, 0x80, 3, 0, 0, 0, 9, 8, 7,  // first record
                        1, 0, 0, 0, 0, 0, 0, 0, 0}));

  RunReader reader(run);
  const RunRecord first = reader.next_item().value().value();
  EXPECT_EQ(first.missing, 0);
  EXPECT_EQ(Bytes(first.key.begin(), first.key.end()), (Bytes{1, 0x80}));
  EXPECT_EQ(Bytes(first.pk.begin(), first.pk.end()), (Bytes{9, 8, 7}));
  const RunRecord second = reader.next_item().value().value();
  EXPECT_EQ(second.missing, 1);
  EXPECT_TRUE(second.key.empty());
  EXPECT_TRUE(second.pk.empty());
  EXPECT_EQ(reader.next_item().value(), std::nullopt);
  EXPECT_EQ(reader.next_item().value(), std::nullopt);

  RunReader empty(encode_run({}).value());
  EXPECT_EQ(empty.next_item().value(), std::nullopt);
}

// A record cut short anywhere is an error, never the quiet end of the run.
TEST(Runs, ARecordCutShortIsAnError) {
  const std::vector<SortItem> items = {{Bytes{4, 'x'}, Bytes{1, 0}, 0}, {Bytes{4, 'y', 'z'}, Bytes{2, 0}, 0}};
  const Bytes run = encode_run(items).value();
  const size_t first_len = 1 + 4 + 2 + 4 + 2;
  for (size_t cut = 1; cut < run.size(); ++cut) {
    SCOPED_TRACE(cut);
    RunReader reader(Bytes(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(cut)));
    Result<std::optional<RunRecord>> got = reader.next_item();
    if (cut >= first_len) {
      ASSERT_TRUE(got && *got);
      got = reader.next_item();
      if (cut == first_len) {
        // A whole record less: only the segment's checksum can tell, and does.
        EXPECT_EQ(got.value(), std::nullopt);
        continue;
      }
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().io(), IoError::eof("failed to fill whole buffer"));
    EXPECT_EQ(got.error().text(), "i/o error: failed to fill whole buffer");
  }
}

TEST(Runs, HeapOrderIsReversedUnlessDescending) {
  const Bytes k1{1, 1};
  const Bytes k2{1, 2};
  const Bytes p1{1};
  const Bytes p2{2};
  auto item = [](const Bytes& key, const Bytes& pk, uint8_t missing, bool descending) {
    return HeapItem{key, pk, 0, descending, missing};
  };
  using query::planner::heap_order;
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending);
    const std::strong_ordering less = descending ? std::strong_ordering::less : std::strong_ordering::greater;
    // Present before missing, then keys, then primary keys.
    EXPECT_EQ(heap_order(item(k2, p2, 0, descending), item({}, p1, 1, descending)), less);
    EXPECT_EQ(heap_order(item(k1, p2, 0, descending), item(k2, p1, 0, descending)), less);
    EXPECT_EQ(heap_order(item(k1, p1, 0, descending), item(k1, p2, 0, descending)), less);
    EXPECT_EQ(heap_order(item(k1, p1, 0, descending), item(k1, p1, 0, descending)), std::strong_ordering::equal);
  }
}

// ---- against a database file -------------------------------------------------------

// items: id Int64 (primary key), n optional Int64, f optional Float64,
// g Int64 (non-unique by_g).
class SpillSort : public ::testing::Test {
 protected:
  void SetUp() override { register_items(); }

  // A new, empty database file in place of the current one.
  void start_over(const std::string& name) {
    path = dir / name;
    db = testing::open_db(path);
    register_items();
  }

  void register_items() {
    auto reg = db.register_collection_with_indexes("items", fields_with_n(Type::optional(model::prim(Type::Kind::Int64))),
                                                   {testing::non_unique("by_g", "g")}, "id");
    ASSERT_TRUE(reg) << reg.error().text();
    ASSERT_EQ(reg->first, ITEMS);
  }

  // The fields of items with `n` of another type.
  static std::vector<FieldDef> fields_with_n(Type n) {
    return {model::field("id", model::prim(Type::Kind::Int64)), model::field("n", std::move(n)),
            model::field("f", Type::optional(model::prim(Type::Kind::Float64))),
            model::field("g", model::prim(Type::Kind::Int64))};
  }

  static Row item(int64_t id, std::optional<int64_t> n, std::optional<double> f = std::nullopt, int64_t g = 0) {
    Row row{{"id", model::i64(id)}, {"g", model::i64(g)}};
    if (n) row.emplace("n", model::i64(*n));
    if (f) row.emplace("f", model::f64(*f));
    return row;
  }
  // In one transaction: one frame, one sync.
  void put(const std::vector<Row>& rows) {
    ASSERT_TRUE(db.begin_transaction());
    for (const Row& row : rows) ASSERT_TRUE(db.insert(ITEMS, row));
    ASSERT_TRUE(db.commit_txn_staging());
  }

  Result<QueryRowIter> sort(const Query& q) {
    return query::planner::execute_query_iter_with_spill_path(db.catalog(), db.indexes(), db.latest(), q,
                                                              path.string());
  }

  // The ids in the order the sort gives them; the file must be as before
  // once the iterator is gone.
  std::vector<int64_t> sorted_ids(const Query& q) {
    const Bytes before = testing::read_file(path);
    std::vector<int64_t> out;
    {
      Result<QueryRowIter> it = sort(q);
      EXPECT_TRUE(it) << it.error().text();
      if (!it) return out;
      EXPECT_TRUE(it->is_streaming());
      out = drain_ids(*it);
    }
    EXPECT_EQ(testing::read_file(path), before);
    return out;
  }

  static std::vector<int64_t> drain_ids(QueryRowIter& it) {
    std::vector<int64_t> out;
    while (true) {
      Result<std::optional<Row>> row = it.next();
      EXPECT_TRUE(row) << row.error().text();
      if (!row || !*row) return out;
      out.push_back((*row)->at("id").get<RowValue::Kind::Int64>());
    }
  }

  // The runs lying past `base` in the file, and how many records each holds.
  std::vector<size_t> runs_past(uint64_t base) const {
    const storage::FileStore store(storage::open_file(path.string(), storage::OpenMode::ReadWriteExisting).value());
    const std::vector<SegmentMeta> metas = segments::reader::scan_segments(store, base).value();
    std::vector<size_t> counts;
    for (const SegmentMeta& m : metas) {
      EXPECT_EQ(m.segment_type, SegmentType::Temp);
      RunReader reader(segments::reader::read_segment_payload(store, m).value());
      size_t n = 0;
      while (reader.next_item().value()) ++n;
      counts.push_back(n);
    }
    return counts;
  }

  static Query ordered(std::vector<std::string> path, OrderDirection d, std::optional<uint64_t> limit = std::nullopt,
                       std::optional<query::ast::Predicate> predicate = std::nullopt) {
    return query_of(ITEMS, std::move(predicate), limit, OrderBy{testing::path(std::move(path)), d});
  }

  TempDir dir;
  std::filesystem::path path = dir / "items.quelm";
  Database db = testing::open_db(path);
};

// The order the sort must give, worked out apart from it: rows with a value
// by value, then rows without, ties by primary-key bytes; Desc all reversed.
std::vector<int64_t> reference_order(const std::vector<std::pair<int64_t, std::optional<int64_t>>>& rows,
                                     OrderDirection d) {
  auto entries = rows;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    if (a.second && *a.second != *b.second) return *a.second < *b.second;
    return key_of(a.first) < key_of(b.first);
  });
  std::vector<int64_t> ids;
  for (const auto& e : entries) ids.push_back(e.first);
  if (d == DESC) std::reverse(ids.begin(), ids.end());
  return ids;
}

TEST_F(SpillSort, RunsOfAtMost2048AndTheMergedOrder) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{2048}, size_t{2049}, size_t{5000}}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<int64_t, std::optional<int64_t>>> model_rows;
    std::vector<Row> rows;
    for (size_t i = 0; i < count; ++i) {
      const int64_t id = static_cast<int64_t>(i * 37 % 5003) - 2000;  // distinct, negative ones too
      const std::optional<int64_t> n = i % 10 == 3 ? std::nullopt : std::optional<int64_t>((id * 7) % 11 - 5);
      model_rows.emplace_back(id, n);
      rows.push_back(item(id, n));
    }
    start_over(concat("round", count, ".quelm"));
    put(rows);
    ASSERT_EQ(db.latest().size(), count);

    // Whole runs only: k times 2048 rows give exactly k runs.
    const size_t full_runs = count / MAX_RUN_ITEMS;
    std::vector<size_t> want_runs(full_runs, MAX_RUN_ITEMS);
    if (count % MAX_RUN_ITEMS != 0) want_runs.push_back(count % MAX_RUN_ITEMS);

    for (OrderDirection d : {ASC, DESC}) {
      SCOPED_TRACE(d == ASC ? "Asc" : "Desc");
      EXPECT_EQ(sorted_ids(ordered({"n"}, d)), reference_order(model_rows, d));

      // While the iterator lives its runs lie past the file's former end;
      // dropped after one row, the file is as it was.
      const Bytes before = testing::read_file(path);
      {
        QueryRowIter it = sort(ordered({"n"}, d)).value();
        EXPECT_EQ(runs_past(before.size()), want_runs);
        (void)it.next();
      }
      EXPECT_EQ(testing::read_file(path), before);
    }
  }
}

TEST_F(SpillSort, EqualValuesFollowPrimaryKeyBytes) {
  // Key bytes are little-endian: 256 (00 01 ...) before 1 (01 00 ...).
  put({item(2, 5), item(1, 5), item(256, 5), item(3, 4)});
  EXPECT_EQ(sorted_ids(ordered({"n"}, ASC)), (std::vector<int64_t>{3, 256, 1, 2}));
  EXPECT_EQ(sorted_ids(ordered({"n"}, DESC)), (std::vector<int64_t>{2, 1, 256, 3}));
}

TEST_F(SpillSort, MissingValuesLastUnderAscFirstUnderDesc) {
  put({item(1, 3), item(2, std::nullopt), item(3, 1), item(4, 2)});
  EXPECT_EQ(sorted_ids(ordered({"n"}, ASC)), (std::vector<int64_t>{3, 4, 1, 2}));
  EXPECT_EQ(sorted_ids(ordered({"n"}, DESC)), (std::vector<int64_t>{2, 1, 4, 3}));
  // A path through a non-object finds nothing anywhere: primary-key order.
  EXPECT_EQ(sorted_ids(ordered({"n", "x"}, ASC)), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(sorted_ids(ordered({"n", "x"}, DESC)), (std::vector<int64_t>{4, 3, 2, 1}));
}

TEST_F(SpillSort, Float64InTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  put({item(1, 0, nan), item(2, 0, -nan), item(3, 0, INF), item(4, 0, -INF), item(5, 0, 0.0), item(6, 0, -0.0),
       item(7, 0, -2.5), item(8, 0, 1e300), item(9, 0)});
  const std::vector<int64_t> asc{2, 4, 7, 6, 5, 8, 3, 1, 9};
  EXPECT_EQ(sorted_ids(ordered({"f"}, ASC)), asc);
  EXPECT_EQ(sorted_ids(ordered({"f"}, DESC)), std::vector<int64_t>(asc.rbegin(), asc.rend()));
}

// Values of different kinds at one path (rows kept from older schema
// versions hold them) fall in kind order.
TEST_F(SpillSort, MixedKindsFallInKindOrder) {
  // Each row is written under a forced schema version giving n its type.
  auto add = [&](int64_t id, Type type, RowValue n) {
    ASSERT_TRUE(db.register_schema_version_with_indexes_force(ITEMS, fields_with_n(std::move(type)),
                                                              {testing::non_unique("by_g", "g")}));
    Row row = item(id, std::nullopt);
    row["n"] = std::move(n);
    ASSERT_TRUE(db.insert(ITEMS, row));
  };
  using K = Type::Kind;
  add(1, model::prim(K::String), model::str("a"));
  add(2, model::prim(K::Int64), model::i64(9));
  add(3, model::prim(K::String), model::str(""));
  add(4, model::prim(K::Bool), model::b(true));
  add(5, model::prim(K::Timestamp), RowValue::from_scalar(T(-5)));
  add(6, model::prim(K::Int64), model::i64(-9));
  add(7, model::prim(K::Uint64), model::u64(0));
  add(8, Type::optional(model::prim(K::Int64)), model::none());
  add(9, Type::list(model::prim(K::Int64)), model::list({model::i64(1)}));
  const std::vector<int64_t> asc{4, 6, 2, 7, 3, 1, 5, 8, 9};
  EXPECT_EQ(sorted_ids(ordered({"n"}, ASC)), asc);
  EXPECT_EQ(sorted_ids(ordered({"n"}, DESC)), std::vector<int64_t>(asc.rbegin(), asc.rend()));
}

// Texts around the 16 bytes a chunk compares first: zero bytes at the end,
// equal first 16 bytes, the highest bytes UTF-8 allows, ties broken by
// primary key.
TEST_F(SpillSort, TextsOrderBytewiseWhateverTheirLength) {
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(ITEMS, fields_with_n(model::prim(Type::Kind::String)),
                                                            {testing::non_unique("by_g", "g")}));
  std::mt19937_64 rng(11);
  std::vector<std::tuple<std::string, Bytes, int64_t>> want;  // (text, primary key, id)
  std::vector<Row> rows;
  const std::string pieces[] = {std::string(1, '\0'), "a", "\xF4\x8F\xBF\xBF"};
  for (int64_t id = 0; id < 3000; ++id) {
    std::string text;
    for (size_t n = rng() % 21; n > 0; --n) text += pieces[rng() % 3];
    if (id % 7 == 0) text = std::string(16, 'a') + std::string(rng() % 3, '\0');
    Row row = item(id, std::nullopt);
    row["n"] = model::str(text);
    rows.push_back(std::move(row));
    want.emplace_back(text, key_of(id), id);
  }
  put(rows);
  std::sort(want.begin(), want.end());
  std::vector<int64_t> asc;
  for (const auto& [text, pk, id] : want) asc.push_back(id);
  EXPECT_EQ(sorted_ids(ordered({"n"}, ASC)), asc);
  EXPECT_EQ(sorted_ids(ordered({"n"}, DESC)), std::vector<int64_t>(asc.rbegin(), asc.rend()));
}

TEST_F(SpillSort, FiltersAndIndexLookupsFeedTheSort) {
  std::vector<Row> rows;
  for (int64_t id = 0; id < 3000; ++id) rows.push_back(item(id, (id * 13) % 100, std::nullopt, id % 3));
  put(rows);
  auto want = [&](const std::function<bool(int64_t)>& keep, OrderDirection d) {
    std::vector<std::pair<int64_t, std::optional<int64_t>>> model_rows;
    for (int64_t id = 0; id < 3000; ++id) {
      if (keep(id)) model_rows.emplace_back(id, (id * 13) % 100);
    }
    return reference_order(model_rows, d);
  };
  const Query by_index = ordered({"n"}, DESC, std::nullopt, eq("g", I(1)));
  ASSERT_NE(query::planner::explain_query(db.catalog(), by_index).value().find("IndexLookup"), std::string::npos);
  EXPECT_EQ(sorted_ids(by_index), want([](int64_t id) { return id % 3 == 1; }, DESC));
  EXPECT_EQ(sorted_ids(ordered({"n"}, ASC, std::nullopt, lt("n", I(40)))),
            want([](int64_t id) { return (id * 13) % 100 < 40; }, ASC));
}

TEST_F(SpillSort, TheLimitCountsAfterTheMerge) {
  std::vector<std::pair<int64_t, std::optional<int64_t>>> model_rows;
  std::vector<Row> rows;
  for (int64_t id = 0; id < 5000; ++id) {
    model_rows.emplace_back(id, 5000 - id);
    rows.push_back(item(id, 5000 - id));
  }
  put(rows);
  const std::vector<int64_t> all = reference_order(model_rows, ASC);
  EXPECT_EQ(sorted_ids(ordered({"n"}, ASC, 3)), std::vector<int64_t>(all.begin(), all.begin() + 3));
  EXPECT_EQ(sorted_ids(ordered({"n"}, ASC, 6000)), all);

  // Limit 0 gives no row, yet the runs are written and then cut away.
  const Bytes before = testing::read_file(path);
  {
    QueryRowIter it = sort(ordered({"n"}, ASC, 0)).value();
    EXPECT_EQ(runs_past(before.size()), (std::vector<size_t>{2048, 2048, 904}));
    EXPECT_EQ(drain_ids(it), std::vector<int64_t>{});
  }
  EXPECT_EQ(testing::read_file(path), before);
}

// Under a limit below the run size a run holds only the first `limit`
// entries of its chunk. Five values over 5000 rows (and rows without one)
// put long runs of ties, and the border between present and missing
// values, across every cut; the rows are those of the full order however
// the cut falls.
TEST_F(SpillSort, ALimitBelowTheRunSizeKeepsTheFirstEntriesOfEachRun) {
  std::vector<std::pair<int64_t, std::optional<int64_t>>> model_rows;
  std::vector<Row> rows;
  for (int64_t i = 0; i < 5000; ++i) {
    const int64_t id = (i * 7919) % 5003;
    const std::optional<int64_t> n = i % 6 == 0 ? std::nullopt : std::optional<int64_t>(id % 5);
    model_rows.emplace_back(id, n);
    rows.push_back(item(id, n));
  }
  put(rows);
  const std::vector<size_t> chunks{2048, 2048, 904};
  for (const uint64_t limit : {uint64_t{1}, uint64_t{2}, uint64_t{903}, uint64_t{904}, uint64_t{905}, uint64_t{1000},
                               uint64_t{2047}, uint64_t{2048}, uint64_t{2049}, uint64_t{4170}, uint64_t{5000},
                               uint64_t{5001}}) {
    for (OrderDirection d : {ASC, DESC}) {
      SCOPED_TRACE(::testing::Message() << "limit " << limit << (d == ASC ? " Asc" : " Desc"));
      const std::vector<int64_t> all = reference_order(model_rows, d);
      const std::vector<int64_t> want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(
                                                                     limit, all.size())));
      EXPECT_EQ(sorted_ids(ordered({"n"}, d, limit)), want);

      std::vector<size_t> want_runs;
      for (const size_t chunk : chunks) want_runs.push_back(std::min<size_t>(chunk, limit));
      const Bytes before = testing::read_file(path);
      QueryRowIter it = sort(ordered({"n"}, d, limit)).value();
      EXPECT_EQ(runs_past(before.size()), want_runs);
    }
  }
}

// ---- dispatch and the spill path ----------------------------------------------------

// A writer on another handle died in the middle of its commit: its frame is
// unfinished at the end of the file. A sort that knows where its handle saw
// the log end cuts that frame before appending runs, so a crash while the
// runs lie in the file leaves a file that still opens with every commit.
TEST_F(SpillSort, AnUnfinishedFrameIsCutBeforeRunsGoBehindIt) {
  put({item(1, 3), item(2, 1), item(3, 2)});
  const uint64_t committed = testing::read_file(path).size();
  {
    storage::FileStore store(storage::open_file(path.string(), storage::OpenMode::ReadWriteExisting).value());
    segments::writer::SegmentWriter writer(store, committed);
    ASSERT_TRUE(writer.append(SegmentHeader{SegmentType::TxnBegin}, txn::encode_txn_payload_v0(99)));
    ASSERT_TRUE(writer.append(SegmentHeader{SegmentType::Record}, Bytes(100, 7)));
    const uint64_t written = store.len().value();
    ASSERT_TRUE(store.truncate(written - 40));
  }

  const query::planner::KnownLog known{db.known_end(), db.format_minor()};
  std::vector<int64_t> ids;
  {
    Result<QueryRowIter> it = query::planner::execute_query_iter_with_spill_path(
        db.catalog(), db.indexes(), db.latest(), ordered({"n"}, ASC), path.string(), known);
    ASSERT_TRUE(it) << it.error().text();
    // What a crash of this process would leave now: the runs past the log.
    const std::filesystem::path crashed = dir / "crashed.quelm";
    testing::write_file(crashed, testing::read_file(path));
    EXPECT_EQ(runs_past(committed), std::vector<size_t>{3});
    Database reopened = testing::open_db(crashed);
    for (int64_t id : {1, 2, 3}) EXPECT_TRUE(reopened.get(ITEMS, ScalarValue::of_i64(id)).value()) << id;
    ids = drain_ids(*it);
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ(testing::read_file(path).size(), committed);
}

TEST_F(SpillSort, OnlyOrderedQueriesWithASpillPathOpenTheFile) {
  put({item(2, 5), item(1, 5), item(256, 5)});
  const std::filesystem::path missing = dir / "missing.quelm";
  auto run = [&](const Query& q, std::optional<std::string_view> spill_path) {
    return query::planner::execute_query_iter_with_spill_path(db.catalog(), db.indexes(), db.latest(), q, spill_path);
  };

  // No ordering: streamed, and the path is never looked at.
  Result<QueryRowIter> plain = run(query_of(ITEMS, std::nullopt), missing.string());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(plain->is_streaming());
  EXPECT_EQ(drain_ids(*plain).size(), 3u);

  // An ordering without a spill path: sorted in memory, equal rows in the
  // order they were collected rather than by primary key.
  Result<QueryRowIter> in_memory = run(ordered({"n"}, ASC), std::nullopt);
  ASSERT_TRUE(in_memory) << in_memory.error().text();
  EXPECT_FALSE(in_memory->is_streaming());
  EXPECT_EQ(drain_ids(*in_memory).size(), 3u);

  // A missing spill file fails with the system's error and writes nothing.
  const Bytes before = testing::read_file(path);
  Result<QueryRowIter> refused = run(ordered({"n"}, ASC), missing.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().io(), IoError::os(ENOENT));
  EXPECT_EQ(refused.error().text(), "i/o error: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(testing::read_file(path), before);

  // An unknown collection is refused before any file is opened.
  Result<QueryRowIter> unknown = run(query_of(99, std::nullopt, std::nullopt, OrderBy{testing::path({"n"}), ASC}),
                                     missing.string());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is_schema(SchemaError::Kind::UnknownCollectionId));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"items.quelm"});
}

// ---- failures of the spill area ------------------------------------------------------

// A store that hands a read back altered: `damage` sees every read, numbered
// from 1, and may change the bytes or fail it.
class DamagingStore final : public storage::Store {
 public:
  using Damage = std::function<Status(uint64_t read, std::span<uint8_t> bytes)>;
  DamagingStore(std::unique_ptr<storage::Store> inner, Damage damage)
      : inner_(std::move(inner)), damage_(std::move(damage)) {}

  Status write_all_at(uint64_t offset, ByteView data) override { return inner_->write_all_at(offset, data); }
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const override {
    QUELM_TRY_VOID(inner_->read_exact_at(offset, out));
    return damage_(++reads_, out);
  }
  Result<uint64_t> len() const override { return inner_->len(); }
  Status sync() override { return inner_->sync(); }
  Status truncate(uint64_t new_len) override { return inner_->truncate(new_len); }

 private:
  std::unique_ptr<storage::Store> inner_;
  Damage damage_;
  mutable uint64_t reads_ = 0;
};

class SpillFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = db.register_collection_with_indexes(
        "items", {model::field("id", model::prim(Type::Kind::Int64)), model::field("n", model::prim(Type::Kind::Int64))},
        {}, "id");
    ASSERT_TRUE(reg);
    ASSERT_TRUE(db.begin_transaction());
    for (int64_t id = 0; id < 5000; ++id) {
      ASSERT_TRUE(db.insert(ITEMS, Row{{"id", model::i64(id)}, {"n", model::i64(id % 17)}}));
    }
    ASSERT_TRUE(db.commit_txn_staging());
  }

  Result<std::vector<int64_t>> run(std::unique_ptr<storage::Store> store) {
    const uint64_t base = store->len().value();
    Result<QueryRowIter> it = query::planner::execute_query_iter_with_spill(
        db.catalog(), db.indexes(), db.latest(), query, TempSpillFile(std::move(store), base));
    if (!it) return fail(it.error());
    std::vector<int64_t> ids;
    while (std::optional<Row> row = QUELM_TRY(it->next())) ids.push_back(row->at("id").get<RowValue::Kind::Int64>());
    return ids;
  }

  Database db = testing::memory_db();
  const Query query = query_of(ITEMS, std::nullopt, std::nullopt, OrderBy{testing::path({"n"}), DESC});
  const Bytes original = pattern(1000);
};

TEST_F(SpillFaults, AFailedWriteIsReturnedAndTheFileCutBack) {
  FaultStore observer(original);
  const std::vector<int64_t> all = run(observer.share()).value();
  ASSERT_EQ(all.size(), 5000u);
  const testing::FaultCounters clean = observer.counters();
  EXPECT_EQ(clean.writes, 6u);  // three runs, header and payload each
  EXPECT_EQ(clean.syncs, 1u);   // at release only
  EXPECT_EQ(clean.truncates, 1u);

  for (uint64_t n = 1; n <= clean.writes; ++n) {
    for (const FaultPlan plan : {FaultPlan::fail_write(n), FaultPlan::tear_write(n, 10)}) {
      SCOPED_TRACE(::testing::Message() << "write " << n << (plan.effect == FaultPlan::Effect::Tear ? " torn" : ""));
      observer.reset_counters();
      observer.arm(plan);
      Result<std::vector<int64_t>> failed = run(observer.share());
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().io(), IoError::os(EIO));
      EXPECT_EQ(observer.bytes(), original);
      EXPECT_EQ(observer.counters().truncates, 1u);
      EXPECT_EQ(observer.counters().syncs, 1u);
      observer.disarm();
    }
  }
}

TEST_F(SpillFaults, ARunThatReadsBackWrongFailsTheQuery) {
  FaultStore observer(original);
  // Reads come in pairs per run: its header, then its payload.
  for (uint64_t target = 1; target <= 6; ++target) {
    for (const size_t at : {size_t{0}, size_t{20}, size_t{31}, size_t{100}}) {
      if (target % 2 == 1 && at >= 32) continue;
      SCOPED_TRACE(::testing::Message() << "read " << target << " byte " << at);
      observer.reset_counters();
      auto flip = [&](uint64_t read, std::span<uint8_t> bytes) -> Status {
        if (read == target) bytes[at] ^= 0x01;
        return {};
      };
      Result<std::vector<int64_t>> failed = run(std::make_unique<DamagingStore>(observer.share(), flip));
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().text(), "i/o error: spill run read back damaged");
      EXPECT_EQ(observer.bytes(), original);
      EXPECT_EQ(observer.counters().truncates, 1u);
    }
  }
  // A short read is the store's own error.
  auto short_read = [](uint64_t read, std::span<uint8_t>) -> Status {
    if (read == 4) return fail(IoError::eof("failed to fill whole buffer"));
    return {};
  };
  Result<std::vector<int64_t>> failed = run(std::make_unique<DamagingStore>(observer.share(), short_read));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().io(), IoError::eof("failed to fill whole buffer"));
  EXPECT_EQ(observer.bytes(), original);
}

// A record cut short during the merge releases the spill area at once and
// ends the iteration with the error.
TEST(ExternalSortSource, ARecordCutShortDuringTheMergeReleasesTheSpillArea) {
  FaultStore observer(pattern(100));
  TempSpillFile spill(observer.share(), 100);
  ASSERT_TRUE(spill.append_temp_segment(pattern(10)));
  const std::vector<SortItem> items = {
      {Bytes{1, 2}, key_of(1), 0}, {Bytes{1, 3}, key_of(2), 0}, {Bytes{1, 4}, key_of(3), 0}};
  Bytes payload = encode_run(items).value();
  payload.pop_back();
  RunReader reader(std::move(payload));
  const RunRecord first = reader.next_item().value().value();
  std::vector<RunReader> readers;
  readers.push_back(std::move(reader));
  ExternalSortSource source(ITEMS, ASC, std::move(spill), std::move(readers),
                            {HeapItem{first.key, first.pk, 0, false, first.missing}});

  EXPECT_EQ(source.next_key().value(), (query::operators::RowKey{ITEMS, key_of(1)}));
  EXPECT_EQ(observer.bytes().size(), 142u);
  Result<std::optional<query::operators::RowKey>> broken = source.next_key();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().io(), IoError::eof("failed to fill whole buffer"));
  EXPECT_EQ(observer.bytes(), pattern(100));
  EXPECT_EQ(source.next_key().value(), std::nullopt);
  EXPECT_EQ(observer.counters().truncates, 1u);
}

}  // namespace
}  // namespace quelm
