#include "db/replay.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/open.h"
#include "db/recover.h"
#include "db/write.h"
#include "file_format.h"
#include "storage.h"
#include "support/log_builder.h"
#include "support/names.h"
#include "txn.h"

namespace quelm::db::replay {
namespace {

using record::payload_v2::RecordOp;

constexpr uint16_t FRAMED_MINOR = 6;

// ---- the "users" collection: id (pk, int64), name (string), unique by_name ----
// Version 2 adds an optional "age"; collection 2, "tags", has a non-unique index.

const Type I64(Type::Kind::Int64);

IndexDef by_name() { return IndexDef{"by_name", FieldPath::single("name"), IndexKind::Unique}; }

catalog::codec::CatalogRecordWire users_v1() {
  return create_collection(1, "users", {field("id", Type::Kind::Int64), field("name", Type::Kind::String)},
                           {by_name()}, "id");
}

catalog::codec::CatalogRecordWire users_v2() {
  return new_schema_version(1, 2,
                            {field("id", Type::Kind::Int64), field("name", Type::Kind::String),
                             field("age", Type::optional(Type(Type::Kind::Uint64)))},
                            {by_name()});
}

RowValue text(const std::string& s) { return RowValue::from_scalar(ScalarValue::of_string(s)); }
RowValue u64(uint64_t v) { return RowValue::from_scalar(ScalarValue::of_u64(v)); }
RowValue i64(int64_t v) { return RowValue::from_scalar(ScalarValue::of_i64(v)); }
Bytes pk_key(int64_t id) { return ScalarValue::of_i64(id).canonical_key_bytes(); }

Bytes user_v1(int64_t id, const std::string& name, RecordOp op = RecordOp::Insert) {
  return record_payload(1, 1, op, ScalarValue::of_i64(id), I64, {{field("name", Type::Kind::String), text(name)}});
}

Bytes user_v2(int64_t id, const std::string& name, std::optional<uint64_t> age) {
  return record_payload(1, 2, RecordOp::Insert, ScalarValue::of_i64(id), I64,
                        {{field("name", Type::Kind::String), text(name)},
                         {field("age", Type::optional(Type(Type::Kind::Uint64))), age ? u64(*age) : RowValue::none()}});
}

Bytes user_delete(int64_t id, uint32_t version = 1) {
  return record_payload(1, version, RecordOp::Delete, ScalarValue::of_i64(id), I64, {});
}

Bytes name_index(int64_t id, const std::string& name, IndexOp op = IndexOp::Insert) {
  return index::encode_index_payload(
      {testing::index_entry(1, "by_name", IndexKind::Unique, op, as_bytes(name), pk_key(id))});
}

Bytes catalog_bytes(const catalog::codec::CatalogRecordWire& r) { return catalog::codec::encode_catalog_payload(r); }

Row user_row(int64_t id, const std::string& name) { return Row{{"id", i64(id)}, {"name", text(name)}}; }

std::optional<Row> row_of(const LatestRows& latest, uint32_t collection, int64_t id) {
  const db::StoredRow* row = latest.find(collection, pk_key(id));
  if (row == nullptr) return std::nullopt;
  return row->row();
}

std::optional<Bytes> name_holder(const index::IndexState& indexes, const std::string& name) {
  return indexes.unique_lookup(1, "by_name", as_bytes(name));
}

Result<ReplayState> replay(const LogBuilder& log, uint16_t minor) {
  storage::VecStore store(log.bytes());
  return load_catalog_latest_and_indexes(store, LOG_START, minor);
}

ReplayState replay_ok(const LogBuilder& log, uint16_t minor) {
  Result<ReplayState> r = replay(log, minor);
  if (!r) ADD_FAILURE() << r.error().text();
  return r ? std::move(*r) : ReplayState{};
}

void expect_error_text(const Status& s, const std::string& text) {
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().inner_text(), text);
}

// ---- whole logs --------------------------------------------------------------

TEST(ReplayTest, NewDatabaseReplaysToAnEmptyState) {
  for (uint16_t minor : {3, 5, 6}) {
    SCOPED_TRACE(minor);
    LogBuilder log(minor);
    log.publish();
    const ReplayState s = replay_ok(log, minor);
    EXPECT_EQ(s.catalog.size(), 0u);
    EXPECT_EQ(s.catalog.next_id(), 1u);
    EXPECT_TRUE(s.latest.empty());
    EXPECT_FALSE(name_holder(s.indexes, "ann"));
  }
}

TEST(ReplayTest, CommittedFramesRebuildCatalogRowsAndIndexes) {
  LogBuilder log;
  log.publish();
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  log.frame(2, {{SegmentType::Index, name_index(1, "ann")}, {SegmentType::Record, user_v1(1, "ann")}});
  log.frame(3, {{SegmentType::Index, name_index(2, "bob")}, {SegmentType::Record, user_v1(2, "bob")}});

  const ReplayState s = replay_ok(log, FRAMED_MINOR);
  ASSERT_NE(s.catalog.get(1), nullptr);
  EXPECT_EQ(s.catalog.get(1)->name, "users");
  EXPECT_EQ(s.latest.size(), 2u);
  EXPECT_EQ(row_of(s.latest, 1, 1), user_row(1, "ann"));
  EXPECT_EQ(row_of(s.latest, 1, 2), user_row(2, "bob"));
  EXPECT_EQ(name_holder(s.indexes, "ann"), pk_key(1));
  EXPECT_EQ(name_holder(s.indexes, "bob"), pk_key(2));
}

TEST(ReplayTest, AbortedFramesCountForNothing) {
  LogBuilder log;
  log.publish();
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  log.begin(2);
  log.index(index::decode_index_payload(name_index(1, "ann")).value());
  log.record(user_v1(1, "ann"));
  log.abort(77);  // ids are not compared
  log.publish();
  log.abort(5);  // nor must a frame be open
  log.frame(3, {{SegmentType::Index, name_index(2, "bob")}, {SegmentType::Record, user_v1(2, "bob")}});

  const ReplayState s = replay_ok(log, FRAMED_MINOR);
  EXPECT_FALSE(row_of(s.latest, 1, 1));
  EXPECT_FALSE(name_holder(s.indexes, "ann"));
  EXPECT_EQ(row_of(s.latest, 1, 2), user_row(2, "bob"));
}

TEST(ReplayTest, InsertReplaceAndDeleteOfOneKey) {
  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())},
                {SegmentType::Record, user_delete(9)},  // no row: no change, no error
                {SegmentType::Record, user_v1(1, "ann")},
                {SegmentType::Record, user_v1(1, "anne", RecordOp::Replace)},
                {SegmentType::Record, user_v1(2, "bob")},
                {SegmentType::Record, user_delete(2)}});
  const ReplayState s = replay_ok(log, FRAMED_MINOR);
  EXPECT_EQ(s.latest.size(), 1u);
  EXPECT_EQ(row_of(s.latest, 1, 1), user_row(1, "anne"));
}

// Each record is decoded with the field list its collection had when it was
// written: decoding the early rows with the later list would fail.
TEST(ReplayTest, RecordsKeepTheFieldsTheyWereWrittenWith) {
  auto check = [](const ReplayState& s) {
    EXPECT_EQ(s.catalog.get(1)->schema_version, 2u);
    EXPECT_EQ(row_of(s.latest, 1, 1), user_row(1, "ann"));  // no "age"
    Row carl = user_row(3, "carl");
    carl.emplace("age", u64(41));
    EXPECT_EQ(row_of(s.latest, 1, 3), carl);
    Row dora = user_row(4, "dora");
    dora.emplace("age", RowValue::none());
    EXPECT_EQ(row_of(s.latest, 1, 4), dora);
  };

  LogBuilder framed;
  framed.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  framed.frame(2, {{SegmentType::Record, user_v1(1, "ann")}});
  // One transaction may write under the old version and then bump it.
  framed.frame(3, {{SegmentType::Record, user_v1(2, "bob")}, {SegmentType::Catalog, catalog_bytes(users_v2())}});
  framed.frame(4, {{SegmentType::Record, user_v2(3, "carl", 41)}});
  framed.frame(5, {{SegmentType::Record, user_v2(4, "dora", std::nullopt)}});
  check(replay_ok(framed, FRAMED_MINOR));

  LogBuilder old(5);
  old.catalog(users_v1());
  old.record(user_v1(1, "ann"));
  old.record(user_v1(2, "bob"));
  old.catalog(users_v2());
  old.record(user_v2(3, "carl", 41));
  old.record(user_v2(4, "dora", std::nullopt));
  check(replay_ok(old, 5));
}

TEST(ReplayTest, RecordOfAnotherSchemaVersionIsRefused) {
  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  // Written as version 2 while the collection stands at version 1.
  log.frame(2, {{SegmentType::Record, record_payload(1, 2, RecordOp::Insert, ScalarValue::of_i64(1), I64,
                                                       {{field("name", Type::Kind::String), text("x")}})}});
  const auto r = replay(log, FRAMED_MINOR);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().inner_text(), "invalid schema version: expected 1, got 2");
}

TEST(ReplayTest, RecordOfAnUnknownCollectionIsRefused) {
  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  log.frame(2, {{SegmentType::Record,
                 record_payload(9, 1, RecordOp::Insert, ScalarValue::of_i64(1), I64, {})}});
  const auto r = replay(log, FRAMED_MINOR);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError(SchemaError::with_id(SchemaError::Kind::UnknownCollectionId, 9)));
  EXPECT_EQ(r.error().inner_text(), "unknown collection id 9");
}

TEST(ReplayTest, UniqueKeyHeldByAnotherRowIsRefused) {
  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  log.frame(2, {{SegmentType::Index, name_index(1, "ann")}, {SegmentType::Record, user_v1(1, "ann")}});
  log.frame(3, {{SegmentType::Index, name_index(2, "ann")}, {SegmentType::Record, user_v1(2, "ann")}});
  const auto r = replay(log, FRAMED_MINOR);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().inner_text(), "unique index violation");
}

TEST(ReplayTest, RecordsOfACollectionWithoutPrimaryFieldAreSkipped) {
  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog,
                 catalog_bytes(create_collection(1, "loose", {field("id", Type::Kind::Int64)}, {}, std::nullopt))}});
  // Not even decodable against the fields: skipped before decoding.
  log.frame(2, {{SegmentType::Record, Bytes{2, 0, 1, 0, 0, 0, 0xFF}}});
  const ReplayState s = replay_ok(log, FRAMED_MINOR);
  EXPECT_EQ(s.catalog.size(), 1u);
  EXPECT_TRUE(s.latest.empty());
}

// ---- framing faults ------------------------------------------------------------

TEST(ReplayTest, FramingFaultsLeaveNothingApplied) {
  struct Case {
    const char* text;
    void (*tail)(LogBuilder&);
  };
  const std::vector<Case> cases = {
      {"unframed data segment in format minor 6", [](LogBuilder& l) { l.record(user_v1(3, "cy")); }},
      {"nested TxnBegin in replay",
       [](LogBuilder& l) {
         l.begin(3);
         l.begin(4);
       }},
      {"TxnCommit outside transaction in replay", [](LogBuilder& l) { l.commit(3); }},
      {"TxnCommit txn_id mismatch in replay",
       [](LogBuilder& l) {
         l.begin(3);
         l.record(user_v1(3, "cy"));
         l.commit(4);
       }},
      {"unclosed transaction at end of log (recovery should truncate)",
       [](LogBuilder& l) {
         l.begin(3);
         l.record(user_v1(3, "cy"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogBuilder log;
    log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
    log.frame(2, {{SegmentType::Index, name_index(1, "ann")}, {SegmentType::Record, user_v1(1, "ann")}});
    c.tail(log);

    storage::VecStore store(log.bytes());
    catalog::state::Catalog catalog;
    LatestRows latest;
    index::IndexState indexes;
    const Status s = replay_tail_into(store, LOG_START, FRAMED_MINOR, catalog, latest, indexes);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is_format(FormatError::Kind::InvalidTxnMarkerPayload));
    EXPECT_EQ(s.error().inner_text(), std::string("invalid transaction marker payload: ") + c.text);
    EXPECT_EQ(catalog.size(), 0u);
    EXPECT_TRUE(latest.empty());
    EXPECT_FALSE(name_holder(indexes, "ann"));
  }
}

TEST(ReplayTest, MarkerPayloadFaultIsReturned) {
  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  Bytes bad(txn::TXN_PAYLOAD_V0_LEN, 0);
  log.segment(SegmentType::TxnBegin, bad);
  const auto r = replay(log, FRAMED_MINOR);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().inner_text(), "invalid transaction marker payload: txn payload crc mismatch");
}

TEST(ReplayTest, ScanFaultsAreReturned) {
  LogBuilder torn;
  torn.publish();
  torn.raw(Bytes(5, 1));
  const auto r = replay(torn, FRAMED_MINOR);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DbError(FormatError::truncated(FormatError::Kind::TruncatedSegmentHeader, 5, 32)));

  LogBuilder damaged;
  const uint64_t at = damaged.record(user_v1(1, "ann"));
  damaged.bytes()[at + 40] ^= 1;
  const auto d = replay(damaged, 5);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().inner_text(), "segment payload checksum mismatch");

  // Checksums a caller has tested are not tested again, but only up to
  // where it says: a damaged payload that ends past that point, even by one
  // byte, is still refused.
  storage::VecStore store(damaged.bytes());
  const uint64_t damaged_end = damaged.bytes().size();
  for (const uint64_t checked : {uint64_t{0}, uint64_t{LOG_START}, at, damaged_end - 1}) {
    SCOPED_TRACE(checked);
    const auto c = load_catalog_latest_and_indexes(store, LOG_START, 5, checked);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().inner_text(), "segment payload checksum mismatch");
  }
}

// The scan of the whole log comes before its framing, and its framing before
// anything is applied: a checksum fault after a framing fault, or a framing
// fault after a record that does not apply, is the one reported.
TEST(ReplayTest, FaultsAreReportedScanFirstThenFramingThenApplying) {
  LogBuilder scan_last;
  scan_last.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  scan_last.record(user_v1(3, "cy"));  // unframed: a framing fault
  const uint64_t at = scan_last.record(user_v1(4, "dee"));
  scan_last.bytes()[at + 40] ^= 1;
  const auto first = replay(scan_last, FRAMED_MINOR);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().inner_text(), "segment payload checksum mismatch");

  LogBuilder framing_last;
  framing_last.frame(1, {{SegmentType::Record, user_v1(1, "ann")}});  // no such collection yet
  framing_last.commit(9);
  const auto second = replay(framing_last, FRAMED_MINOR);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().inner_text(), "invalid transaction marker payload: TxnCommit outside transaction in replay");
}

// A log much longer than the buffer the replay reads it through, with
// segments across every buffer boundary and one payload larger than the
// buffer, replays every row.
TEST(ReplayTest, ALogLongerThanTheReadBufferReplaysWhole) {
  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  const std::string long_name(segments::reader::STREAM_CHUNK_LEN + 77, 'n');
  std::vector<std::string> names;
  int64_t id = 0;
  for (uint64_t txn = 2; log.size() < 3 * segments::reader::STREAM_CHUNK_LEN; ++txn) {
    std::vector<std::pair<SegmentType, Bytes>> segs;
    for (int i = 0; i < 40; ++i, ++id) {
      names.push_back(id == 500 ? long_name : concat("name-", id * 7919));
      segs.emplace_back(SegmentType::Index, name_index(id, names.back()));
      segs.emplace_back(SegmentType::Record, user_v1(id, names.back()));
    }
    log.frame(txn, segs);
  }
  for (uint16_t minor : {5, 6}) {
    SCOPED_TRACE(minor);
    const ReplayState s = replay_ok(log, minor);
    ASSERT_EQ(s.latest.size(), names.size());
    for (int64_t i = 0; i < id; ++i) {
      ASSERT_EQ(row_of(s.latest, 1, i), user_row(i, names[static_cast<size_t>(i)])) << i;
      ASSERT_EQ(name_holder(s.indexes, names[static_cast<size_t>(i)]), pk_key(i)) << i;
    }
  }
}

// ---- minors 3 to 5 ----------------------------------------------------------------

TEST(ReplayTest, OldMinorsCountEveryDataSegmentAndPassOverMarkers) {
  for (uint16_t minor : {3, 4, 5}) {
    SCOPED_TRACE(minor);
    LogBuilder log(minor);
    log.publish();
    log.begin(1);
    log.catalog(users_v1());
    log.begin(1);  // nested: meaningless here
    log.segment(SegmentType::TxnCommit, Bytes(txn::TXN_PAYLOAD_V0_LEN, 0xCC));  // not a valid marker
    log.index(index::decode_index_payload(name_index(1, "ann")).value());
    log.record(user_v1(1, "ann"));
    log.abort(4);
    log.record(user_v1(2, "bob"));  // after an abort: still counts
    log.begin(9);                   // left open: still counts
    log.record(user_v1(3, "cy"));

    const ReplayState s = replay_ok(log, minor);
    EXPECT_EQ(s.latest.size(), 3u);
    EXPECT_EQ(row_of(s.latest, 1, 3), user_row(3, "cy"));
    EXPECT_EQ(name_holder(s.indexes, "ann"), pk_key(1));
  }
}

// ---- tail replay ----------------------------------------------------------------

TEST(ReplayTest, TailReplayContinuesAStateBuiltFromThePrefix) {
  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  log.frame(2, {{SegmentType::Index, name_index(1, "ann")}, {SegmentType::Record, user_v1(1, "ann")}});
  const uint64_t split = log.size();
  log.frame(3, {{SegmentType::Catalog, catalog_bytes(users_v2())}, {SegmentType::Record, user_v2(2, "bob", 7)}});
  log.frame(4, {{SegmentType::Index, name_index(1, "ann", IndexOp::Delete)}, {SegmentType::Record, user_delete(1, 2)}});

  LogBuilder prefix = log;
  prefix.bytes().resize(split);
  ReplayState s = replay_ok(prefix, FRAMED_MINOR);
  ASSERT_EQ(s.latest.size(), 1u);

  storage::VecStore store(log.bytes());
  ASSERT_TRUE(replay_tail_into(store, split, FRAMED_MINOR, s.catalog, s.latest, s.indexes));
  EXPECT_EQ(s.catalog.get(1)->schema_version, 2u);
  EXPECT_FALSE(row_of(s.latest, 1, 1));
  EXPECT_FALSE(name_holder(s.indexes, "ann"));
  Row bob = user_row(2, "bob");
  bob.emplace("age", u64(7));
  EXPECT_EQ(row_of(s.latest, 1, 2), bob);

  // A start at the end changes nothing.
  ASSERT_TRUE(replay_tail_into(store, log.size(), FRAMED_MINOR, s.catalog, s.latest, s.indexes));
  EXPECT_EQ(s.latest.size(), 1u);
}

// ---- apply_record_segment ---------------------------------------------------------

catalog::state::Catalog catalog_of(std::vector<catalog::codec::CatalogRecordWire> records) {
  catalog::state::Catalog c;
  for (auto& r : records) EXPECT_TRUE(c.apply_record(std::move(r)));
  return c;
}

TEST(ApplyRecordSegmentTest, Faults) {
  const auto users = catalog_of({users_v1()});
  const auto nested = catalog_of({create_collection(
      1, "odd", {field("id", Type::Kind::Int64), testing::nested_field({"key", "inner"}, Type::Kind::Int64)}, {},
      "id")});

  struct Case {
    const char* name;
    const catalog::state::Catalog* catalog;
    Bytes payload;
    std::string text;
  };
  Bytes wrong_count = user_v1(1, "ann");
  wrong_count[11 + 1 + 8] = 2;  // value count, after the tagged int64 pk
  const std::vector<Case> cases = {
      {"empty", &users, {}, "truncated record payload"},
      {"five bytes", &users, {2, 0, 1, 0, 0}, "truncated record payload"},
      {"unknown collection", &users, {2, 0, 7, 0, 0, 0}, "unknown collection id 7"},
      {"nested field", &nested, user_v1(1, "ann"), "not implemented"},
      {"value count", &users, wrong_count, "record payload type does not match schema"},
      {"trailing byte", &users, [] { Bytes b = user_v1(1, "ann"); b.push_back(0); return b; }(),
       "trailing bytes in record payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatestRows latest;
    expect_error_text(apply_record_segment(c.payload, *c.catalog, latest), c.text);
    EXPECT_TRUE(latest.empty());
  }
}

// A collection that gains a nested field definition can no longer take
// inserts, but it still deletes the rows it held; those deletes must replay,
// or the file would never open again.
TEST(ApplyRecordSegmentTest, DeleteReplaysInACollectionWithNestedFields) {
  auto nested_v2 = new_schema_version(
      1, 2,
      {field("id", Type::Kind::Int64), field("name", Type::Kind::String),
       testing::nested_field({"address", "city"}, Type::Kind::String)},
      {by_name()});

  LogBuilder log;
  log.frame(1, {{SegmentType::Catalog, catalog_bytes(users_v1())}});
  log.frame(2, {{SegmentType::Index, name_index(1, "ann")}, {SegmentType::Record, user_v1(1, "ann")}});
  log.frame(3, {{SegmentType::Index, name_index(2, "bob")}, {SegmentType::Record, user_v1(2, "bob")}});
  log.frame(4, {{SegmentType::Catalog, catalog_bytes(nested_v2)}});
  log.frame(5, {{SegmentType::Index, name_index(1, "ann", IndexOp::Delete)}, {SegmentType::Record, user_delete(1, 2)}});

  const ReplayState s = replay_ok(log, FRAMED_MINOR);
  EXPECT_FALSE(row_of(s.latest, 1, 1));
  EXPECT_EQ(row_of(s.latest, 1, 2), user_row(2, "bob"));

  // A row written under that field list is still refused.
  LatestRows latest;
  const Bytes insert = record_payload(1, 2, RecordOp::Insert, ScalarValue::of_i64(5), I64,
                                      {{field("name", Type::Kind::String), text("eve")}});
  expect_error_text(apply_record_segment(insert, s.catalog, latest), "not implemented");
}

// ---- files raised to minor 6 from an older minor ------------------------------------

// The image an older writer left: a collection with two rows and their index
// entries, all outside any frame.
LogBuilder old_file(uint16_t minor) {
  LogBuilder log(minor);
  log.publish();
  log.catalog(users_v1());
  log.publish();
  log.index(index::decode_index_payload(name_index(1, "ann")).value());
  log.record(user_v1(1, "ann"));
  log.publish();
  log.index(index::decode_index_payload(name_index(2, "bob")).value());
  log.record(user_v1(2, "bob"));
  log.publish();
  return log;
}

catalog::codec::CatalogRecordWire tags_collection() {
  return create_collection(2, "tags", {field("tag", Type::Kind::String)}, {}, "tag");
}

void expect_old_and_new(const Catalog& catalog, const LatestRows& latest, const index::IndexState& indexes) {
  EXPECT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog.lookup_name("users"), 1u);
  EXPECT_EQ(catalog.lookup_name("tags"), 2u);
  EXPECT_EQ(row_of(latest, 1, 1), user_row(1, "ann"));
  EXPECT_EQ(row_of(latest, 1, 2), user_row(2, "bob"));
  EXPECT_EQ(row_of(latest, 1, 3), user_row(3, "cy"));
  EXPECT_EQ(latest.size(), 3u);
  EXPECT_EQ(indexes.unique_lookup(1, "by_name", as_bytes("ann")), pk_key(1));
  EXPECT_EQ(indexes.unique_lookup(1, "by_name", as_bytes("bob")), pk_key(2));
  EXPECT_EQ(indexes.unique_lookup(1, "by_name", as_bytes("cy")), pk_key(3));
}

TEST(RaisedFileTest, OlderSegmentsCountAheadOfTheFirstFrame) {
  for (uint16_t minor : {3, 5}) {
    SCOPED_TRACE(minor);
    LogBuilder log = old_file(minor);
    log.set_format_minor(FRAMED_MINOR);
    log.frame(1, {{SegmentType::Index, name_index(3, "cy")}, {SegmentType::Record, user_v1(3, "cy")}});
    log.frame(2, {{SegmentType::Catalog, catalog_bytes(tags_collection())}});

    storage::VecStore store(log.bytes());
    const auto end = recover::truncate_end_for_recovery(store, LOG_START, FRAMED_MINOR);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->safe_end, log.size());
    EXPECT_EQ(end->reason, nullptr);

    const ReplayState s = replay_ok(log, FRAMED_MINOR);
    expect_old_and_new(s.catalog, s.latest, s.indexes);

    // After the first frame the rule is as strict as ever.
    log.record(user_v1(4, "dan"));
    const auto r = replay(log, FRAMED_MINOR);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().inner_text(), "invalid transaction marker payload: unframed data segment in format minor 6");
  }
}

// The raise as the engine performs it (header steps, then a frame appended
// by the commit routine), followed by a real reopen.
TEST(RaisedFileTest, EngineRaisedFileReopensWithEverything) {
  for (uint16_t minor : {3, 5}) {
    SCOPED_TRACE(minor);
    auto store = old_file(minor).store();
    uint16_t format_minor = minor;

    const Bytes cy_index = name_index(3, "cy");
    const Bytes cy = user_v1(3, "cy");
    const write::SegmentRef frame1[] = {{SegmentType::Index, cy_index}, {SegmentType::Record, cy}};
    ASSERT_TRUE(write::commit_write_txn_v6(*store, LOG_START, format_minor, 1, frame1));
    EXPECT_EQ(format_minor, FRAMED_MINOR);
    const Bytes tags = catalog_bytes(tags_collection());
    const write::SegmentRef frame2[] = {{SegmentType::Catalog, tags}};
    ASSERT_TRUE(write::commit_write_txn_v6(*store, LOG_START, format_minor, 2, frame2));

    auto db = open::open_with_store(std::string(MEMORY_PATH), std::move(store), false);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(db->format_minor(), FRAMED_MINOR);
    expect_old_and_new(db->catalog(), db->latest(), db->indexes());
  }
}

// A raise interrupted after the header step but before its frame was
// finished: recovery cuts the frame and the older segments still replay.
TEST(RaisedFileTest, InterruptedRaiseKeepsTheOlderSegments) {
  LogBuilder log = old_file(3);
  log.set_format_minor(FRAMED_MINOR);
  const uint64_t begin = log.begin(1);
  log.record(user_v1(3, "cy"));

  storage::VecStore store(log.bytes());
  const auto end = recover::truncate_end_for_recovery(store, LOG_START, FRAMED_MINOR);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->safe_end, begin);
  ASSERT_TRUE(store.truncate(end->safe_end));

  auto s = load_catalog_latest_and_indexes(store, LOG_START, FRAMED_MINOR);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->latest.size(), 2u);
  EXPECT_EQ(row_of(s->latest, 1, 2), user_row(2, "bob"));
}

// An older file whose log holds transaction markers (an older writer may
// have left them; they mean nothing below minor 6) is not raised: its first
// commit is refused, nothing of its log changes, and compaction gives a
// clean minor-6 image that takes writes and reopens with everything.
TEST(RaisedFileTest, MarkersInAnOlderLogRefuseTheRaiseUntilCompacted) {
  const Bytes cy_index = name_index(3, "cy");
  const Bytes cy = user_v1(3, "cy");
  struct Shape {
    const char* name;
    void (*add)(LogBuilder&, const Bytes&, const Bytes&);
    std::vector<int64_t> rows;
  };
  const Shape shapes[] = {
      {"unclosed TxnBegin",
       [](LogBuilder& log, const Bytes& idx, const Bytes& rec) {
         log.begin(1);
         log.segment(SegmentType::Index, idx);
         log.segment(SegmentType::Record, rec);
       },
       {1, 2, 3}},
      {"lone TxnCommit",
       [](LogBuilder& log, const Bytes& idx, const Bytes& rec) {
         log.segment(SegmentType::Index, idx);
         log.commit(1);
         log.segment(SegmentType::Record, rec);
       },
       {1, 2, 3}},
      {"frame followed by unframed data",
       [](LogBuilder& log, const Bytes& idx, const Bytes& rec) {
         log.frame(1, {{SegmentType::Index, idx}});
         log.segment(SegmentType::Record, rec);
         log.publish();
       },
       {1, 2, 3}},
      {"frame closed by TxnAbort",
       [](LogBuilder& log, const Bytes& idx, const Bytes& rec) {
         log.begin(1);
         log.segment(SegmentType::Index, idx);
         log.segment(SegmentType::Record, rec);
         log.abort(1);
         log.publish();
       },
       {1, 2, 3}},
  };
  const Row zed{{"id", i64(9)}, {"name", text("zed")}};

  for (uint16_t minor : {3, 4, 5}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(::testing::Message() << "minor " << minor << ", " << shape.name);
      LogBuilder log = old_file(minor);
      shape.add(log, cy_index, cy);

      auto opened = open::open_with_store(std::string(MEMORY_PATH), log.store(), false);
      ASSERT_TRUE(opened) << opened.error().text();
      Database db = std::move(*opened);
      auto expect_rows = [&](const Database& d, std::vector<int64_t> ids) {
        EXPECT_EQ(d.latest().size(), ids.size());
        for (int64_t id : ids) EXPECT_TRUE(row_of(d.latest(), 1, id)) << id;
        EXPECT_EQ(d.indexes().unique_lookup(1, "by_name", as_bytes("cy")), pk_key(3));
      };
      expect_rows(db, shape.rows);

      // Autocommit and a transaction alike: refused before the header
      // reaches 6 and before any segment is appended.
      const std::string refused = concat("format error: the log of this format 0.", std::max<uint16_t>(minor, 5),
                                         " file holds transaction markers, which format 0.6 would misread; "
                                         "compact the file before writing to it");
      Status insert = db.insert(1, zed);
      ASSERT_FALSE(insert);
      EXPECT_EQ(insert.error().text(), refused);
      ASSERT_TRUE(db.begin_transaction());
      ASSERT_TRUE(db.insert(1, zed));
      Status commit = db.commit_txn_staging();
      ASSERT_FALSE(commit);
      EXPECT_EQ(commit.error().text(), refused);
      Bytes expected = log.bytes();
      if (minor < 5) set_u16(expected.data() + 6, 5);  // insert raises the header to 5 first, as always
      const Bytes image = db.snapshot_bytes();
      EXPECT_EQ(image, expected);

      Database again = Database::from_snapshot_bytes(image).value();
      expect_rows(again, shape.rows);

      // Compaction rewrites it as a clean minor-6 image, which takes the write.
      Database compacted = Database::from_snapshot_bytes(db.compacted_image().value()).value();
      EXPECT_EQ(compacted.format_minor(), FRAMED_MINOR);
      ASSERT_TRUE(compacted.insert(1, zed));
      Database reopened = Database::from_snapshot_bytes(compacted.snapshot_bytes()).value();
      std::vector<int64_t> with_zed = shape.rows;
      with_zed.push_back(9);
      expect_rows(reopened, with_zed);
    }
  }
}

}  // namespace
}  // namespace quelm::db::replay
