#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "file_format.h"
#include "segments/reader.h"
#include "support/engine_fixtures.h"
#include "support/log_builder.h"
#include "support/names.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;

constexpr size_t kNewImageLen = 8274;

std::vector<FieldDef> item_fields() {
  return {field("id", Type::Kind::Int64), field("name", Type::Kind::String)};
}
std::vector<IndexDef> item_indexes() {
  return {unique("by_name", "name")};
}
Row item(int64_t id, const std::string& name) { return Row{{"id", i64(id)}, {"name", text(name)}}; }

// A database with one indexed collection and rows `ids`.
Database with_items(std::initializer_list<int64_t> ids) {
  Database db = must(Database::open_in_memory());
  EXPECT_TRUE(db.register_collection_with_indexes("items", item_fields(), item_indexes(), "id").has_value());
  for (int64_t id : ids) EXPECT_TRUE(db.insert(1, item(id, concat("n", id))).has_value());
  return db;
}

TEST(SnapshotTest, NewDatabaseRoundTripsToAnEmptyOne) {
  const Bytes image = must(Database::open_in_memory()).snapshot_bytes();
  EXPECT_EQ(image.size(), kNewImageLen);

  for (const Bytes& given : {image, Bytes{}}) {
    SCOPED_TRACE(given.empty() ? "empty byte string" : "image of a new database");
    Database db = must(Database::from_snapshot_bytes(given));
    EXPECT_TRUE(db.is_memory());
    EXPECT_EQ(db.path(), ":memory:");
    EXPECT_EQ(db.format_minor(), 6);
    EXPECT_EQ(db.catalog().size(), 0u);
    EXPECT_TRUE(db.latest().empty());
    EXPECT_EQ(db.snapshot_bytes(), image);
  }
}

TEST(SnapshotTest, FileBytesOpenAsTheSameStateAsTheFile) {
  const TempDir dir;
  const fs::path path = dir / "items.qdb";
  {
    Database db = must(Database::open(path.string()));
    ASSERT_TRUE(db.register_collection_with_indexes("items", item_fields(), item_indexes(), "id"));
    for (int64_t id = 0; id < 10; ++id) ASSERT_TRUE(db.insert(1, item(id, concat("n", id))));
    ASSERT_TRUE(db.insert(1, item(3, "renamed")));
    ASSERT_TRUE(db.delete_row(1, ScalarValue::of_i64(7)));
  }
  const Bytes file_bytes = read_file(path);
  const Database from_file = must(Database::open(path.string()));

  Database from_bytes = must(Database::from_snapshot_bytes(file_bytes));
  expect_same_state(from_bytes, from_file);
  // A sound image opens without a write, and a snapshot's bytes are a file.
  EXPECT_EQ(from_bytes.snapshot_bytes(), file_bytes);

  ASSERT_TRUE(from_bytes.insert(1, item(42, "more")));
  const fs::path copy = dir / "copy.qdb";
  write_file(copy, from_bytes.snapshot_bytes());
  expect_same_state(must(Database::open(copy.string())), from_bytes);
}

TEST(SnapshotTest, ImagesShorterThanAHeaderAreRefused) {
  for (const size_t len : {size_t{1}, size_t{17}, size_t{31}}) {
    SCOPED_TRACE(len);
    auto db = Database::from_snapshot_bytes(Bytes(len, 0));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(), DbError(FormatError::truncated(FormatError::Kind::TruncatedHeader, len, 32)));
  }
}

TEST(SnapshotTest, HeaderOnlyOldFormatIsUpgradedInMemory) {
  file_format::FileHeader header;
  header.format_minor = 2;
  const auto raw = header.encode();
  Database db = must(Database::from_snapshot_bytes(Bytes(raw.begin(), raw.end())));
  EXPECT_EQ(db.format_minor(), 3);
  const Bytes image = db.snapshot_bytes();
  EXPECT_EQ(image.size(), kNewImageLen);
  EXPECT_EQ(file_format::decode_header(ByteView(image).first(32))->format_minor, 3);
}

TEST(SnapshotTest, DamagedImageFailsAsAFileWould) {
  Bytes image = with_items({1}).snapshot_bytes();
  image[file_format::SUPERBLOCK_A_OFFSET + 40] ^= 0xFF;
  image[file_format::SUPERBLOCK_B_OFFSET + 40] ^= 0xFF;
  auto db = Database::from_snapshot_bytes(image);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is_format(FormatError::Kind::SuperblockChecksumMismatch)) << db.error().text();
}

TEST(SnapshotTest, UnfinishedLastTransactionIsCutOff) {
  Database db = with_items({1, 2});
  const Bytes before = db.snapshot_bytes();
  ASSERT_TRUE(db.insert(1, item(3, "n3")));
  const Bytes after = db.snapshot_bytes();

  storage::VecStore store(after);
  const auto metas = *segments::reader::scan_segments(store, before.size());
  ASSERT_GE(metas.size(), 3u);
  ASSERT_EQ(metas.front().segment_type, SegmentType::TxnBegin);
  const auto commit = std::find_if(metas.begin(), metas.end(),
                                   [](const auto& m) { return m.segment_type == SegmentType::TxnCommit; });
  ASSERT_NE(commit, metas.end());

  // The crash came before the publish: the superblocks are still the ones
  // of `before`, and the log ends somewhere inside the last frame.
  const struct {
    const char* where;
    uint64_t cut;
  } cases[] = {
      {"inside the TxnBegin header", before.size() + 10},
      {"after the TxnBegin", metas[1].offset},
      {"inside a data segment", metas[1].offset + 40},
      {"before the TxnCommit", commit->offset},
      {"inside the TxnCommit", commit->offset + 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Bytes torn(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(c.cut));
    std::copy(before.begin(), before.begin() + file_format::LOG_START, torn.begin());
    Database opened = must(Database::from_snapshot_bytes(torn));
    EXPECT_EQ(opened.latest().size(), 2u);
    EXPECT_FALSE(opened.get(1, ScalarValue::of_i64(3))->has_value());
    EXPECT_EQ(opened.snapshot_bytes(), before) << "the unfinished frame is cut off the image";

    // The row can be written again, and the image then holds it.
    ASSERT_TRUE(opened.insert(1, item(3, "n3")));
    Database again = must(Database::from_snapshot_bytes(opened.snapshot_bytes()));
    EXPECT_TRUE(again.get(1, ScalarValue::of_i64(3))->has_value());
  }
}

TEST(SnapshotTest, StagedChangesReachTheImageOnlyAtCommit) {
  Database db = with_items({1});
  const Bytes committed = db.snapshot_bytes();
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(1, item(2, "n2")));
  ASSERT_TRUE(db.delete_row(1, ScalarValue::of_i64(1)));

  EXPECT_EQ(db.snapshot_bytes(), committed);
  ASSERT_TRUE(db.commit_txn_staging());
  Database reopened = must(Database::from_snapshot_bytes(db.snapshot_bytes()));
  EXPECT_TRUE(reopened.get(1, ScalarValue::of_i64(2))->has_value());
  EXPECT_FALSE(reopened.get(1, ScalarValue::of_i64(1))->has_value());
}

TEST(SnapshotTest, IntoSnapshotBytesTakesTheImageAndDropsTheTransaction) {
  Database db = with_items({1, 2});
  const Bytes committed = db.snapshot_bytes();
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(1, item(3, "n3")));
  const Bytes taken = std::move(db).into_snapshot_bytes();
  EXPECT_EQ(taken, committed);
  Database reopened = must(Database::from_snapshot_bytes(taken));
  EXPECT_EQ(reopened.latest().size(), 2u);
  EXPECT_FALSE(reopened.in_transaction());
}

TEST(SnapshotTest, CompactedImageOfAnInMemoryDatabaseOpensAsTheSameState) {
  Database db = with_items({1, 2, 3});
  for (int round = 0; round < 5; ++round) ASSERT_TRUE(db.insert(1, item(2, concat("r", round))));
  ASSERT_TRUE(db.delete_row(1, ScalarValue::of_i64(3)));
  const Bytes image = *db.compacted_image();
  EXPECT_LT(image.size(), db.snapshot_bytes().size());
  expect_same_state(must(Database::from_snapshot_bytes(image)), db);
}

}  // namespace
}  // namespace quelm
