#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/codec.h"
#include "db/compact_steps.h"
#include "db/database.h"
#include "file_format.h"
#include "record/payload_v2.h"
#include "segments/reader.h"
#include "support/engine_fixtures.h"
#include "support/log_builder.h"
#include "support/names.h"
#include "txn.h"

namespace quelm {
namespace {

namespace fs = std::filesystem;
using record::payload_v2::RecordOp;
using ::testing::HasSubstr;

// ---- fixtures ---------------------------------------------------------------

std::vector<FieldDef> user_fields() {
  return {field("id", Type::Kind::Int64), field("name", Type::Kind::String), field("team", Type::Kind::String)};
}
std::vector<IndexDef> user_indexes() {
  return {unique("by_name", "name"), non_unique("by_team", "team")};
}
Row user(int64_t id, const std::string& name, const std::string& team) {
  return Row{{"id", i64(id)}, {"name", text(name)}, {"team", text(team)}};
}

// Users with ann (1) committed and bob (2) staged in an open transaction.
void stage_bob_over_ann(Database& db) {
  EXPECT_TRUE(db.register_collection_with_indexes("users", user_fields(), user_indexes(), "id"));
  EXPECT_TRUE(db.insert(1, user(1, "ann", "red")));
  EXPECT_TRUE(db.begin_transaction());
  EXPECT_TRUE(db.insert(1, user(2, "bob", "blue")));
}

std::vector<FieldDef> tag_fields() { return {field("tag", Type::Kind::String), field("uses", Type::Kind::Int64)}; }
Row tag(const std::string& name, int64_t uses) { return Row{{"tag", text(name)}, {"uses", i64(uses)}}; }

// Two collections whose rows were replaced and deleted over and over, one of
// them at schema version 3.
struct Churned {
  std::map<int64_t, Row> users;  // the live users
  size_t rows = 0;               // live rows of both collections
};

Churned churn(Database& db) {
  auto users = db.register_collection_with_indexes("users", user_fields(), user_indexes(), "id");
  EXPECT_TRUE(users.has_value());
  EXPECT_EQ(users->first, 1u);
  auto tags = db.register_collection_with_indexes("tags", tag_fields(), {}, "tag");
  EXPECT_TRUE(tags.has_value());
  EXPECT_EQ(tags->first, 2u);

  Churned out;
  for (int round = 0; round < 3; ++round) {
    for (int64_t id = 0; id < 24; ++id) {
      Row row = user(id, concat("user-", id, "-r", round),
                     concat("team-", (id + round) % 3));
      EXPECT_TRUE(db.insert(1, row).has_value());
      out.users[id] = row;
    }
  }
  for (int64_t id = 0; id < 24; id += 4) {
    EXPECT_TRUE(db.delete_row(1, ScalarValue::of_i64(id)).has_value());
    out.users.erase(id);
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(db.insert(2, tag(concat("t", i), i)).has_value());
  EXPECT_TRUE(db.delete_row(2, ScalarValue::of_string("t0")).has_value());
  // Two bumps of the tags collection, the second with an index it did not
  // have at first.
  EXPECT_TRUE(db.register_schema_version_with_indexes(2, tag_fields(), {}).has_value());
  EXPECT_TRUE(
      db.register_schema_version_with_indexes(2, tag_fields(), {non_unique("by_uses", "uses")})
          .has_value());
  EXPECT_TRUE(db.rebuild_indexes_for_collection(2).has_value());
  out.rows = out.users.size() + 4;
  return out;
}

struct LogCensus {
  std::vector<uint64_t> txn_ids;  // of the TxnBegin markers, in log order
  size_t catalog = 0;
  size_t index = 0;
  std::vector<uint8_t> record_ops;
};

LogCensus census(const storage::Store& store) {
  LogCensus c;
  auto metas = segments::reader::scan_segments(store, file_format::LOG_START);
  EXPECT_TRUE(metas.has_value());
  if (!metas) return c;
  for (const auto& meta : *metas) {
    const Bytes payload = *segments::reader::read_segment_payload(store, meta);
    switch (meta.segment_type) {
      case SegmentType::TxnBegin: c.txn_ids.push_back(*txn::decode_txn_payload_v0(payload)); break;
      case SegmentType::Catalog: ++c.catalog; break;
      case SegmentType::Index: ++c.index; break;
      case SegmentType::Record:
        c.record_ops.push_back(record::payload_v2::peek_record_head(payload).value().op.value());
        break;
      default: break;
    }
  }
  return c;
}

class CompactTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path db_path_ = dir_ / "main.qdb";
  fs::path dest_path_ = dir_ / "compacted.qdb";

  // Churns a database at db_path_ and closes it; returns its live rows.
  size_t churned_file() {
    Database db = open_db(db_path_);
    return churn(db).rows;
  }
};

// ---- building the image -----------------------------------------------------

TEST_F(CompactTest, EmptyDatabaseCompactsToTheBytesOfANewOne) {
  const Bytes fresh = Database::open_in_memory()->snapshot_bytes();
  Database db = open_db(db_path_);
  auto image = db.compacted_image();
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(*image, fresh);

  ASSERT_TRUE(db.compact_to(dest_path_.string()).has_value());
  EXPECT_EQ(read_file(dest_path_), fresh);
}

TEST_F(CompactTest, RewritesHistoryAsOneInsertPerLatestRow) {
  Database db = open_db(db_path_);
  const Churned live = churn(db);
  const Bytes source_before = read_file(db_path_);

  auto compacted = db.compact_to(dest_path_.string());
  ASSERT_TRUE(compacted.has_value()) << compacted.error().text();
  EXPECT_EQ(read_file(db_path_), source_before) << "the source file must stay as it was";

  const Bytes image = read_file(dest_path_);
  EXPECT_LT(image.size(), source_before.size());
  EXPECT_EQ(image, *db.compacted_image());

  Database reopened = open_db(dest_path_);
  expect_same_state(reopened, db);
  EXPECT_EQ(reopened.format_minor(), 6);
  EXPECT_EQ(reopened.catalog().get(2)->schema_version, 3u);
  for (const auto& [id, row] : live.users) {
    auto got = reopened.get(1, ScalarValue::of_i64(id));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, row);
    // The unique index answers for every surviving name, with its row's key.
    auto pk = reopened.indexes().unique_lookup(1, "by_name", row.at("name").as_scalar()->canonical_key_bytes());
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(*pk, ScalarValue::of_i64(id).canonical_key_bytes());
  }

  // Two registrations, two forced bumps, then one fresh insert per row, each
  // its own frame with ids counting from 1.
  storage::VecStore store(image);
  const LogCensus c = census(store);
  const size_t rows = db.latest().size();
  EXPECT_EQ(rows, live.rows);
  EXPECT_EQ(c.catalog, 4u);
  ASSERT_EQ(c.record_ops.size(), rows);
  EXPECT_TRUE(std::all_of(c.record_ops.begin(), c.record_ops.end(),
                          [](uint8_t op) { return op == static_cast<uint8_t>(RecordOp::Insert); }));
  ASSERT_EQ(c.txn_ids.size(), 4 + rows);
  for (size_t i = 0; i < c.txn_ids.size(); ++i) EXPECT_EQ(c.txn_ids[i], i + 1);
}

TEST_F(CompactTest, VersionsAreForcedBumpsOfTheCurrentSchema) {
  Database db = open_db(db_path_);
  ASSERT_TRUE(db.register_collection_with_indexes("tags", {field("tag", Type::Kind::String)}, {}, "tag"));
  const std::vector<FieldDef> v2 = {field("tag", Type::Kind::String), field("note", Type::optional(Type(Type::Kind::String)))};
  ASSERT_TRUE(db.register_schema_version_with_indexes(1, v2, {}));
  const std::vector<IndexDef> v3_indexes = {non_unique("by_note", "note")};
  ASSERT_TRUE(db.register_schema_version_with_indexes(1, v2, v3_indexes));

  const Bytes image = *db.compacted_image();
  storage::VecStore store(image);
  auto metas = *segments::reader::scan_segments(store, file_format::LOG_START);
  std::vector<catalog::codec::CatalogRecordWire> records;
  for (const auto& meta : metas) {
    if (meta.segment_type != SegmentType::Catalog) continue;
    records.push_back(*catalog::codec::decode_catalog_payload(*segments::reader::read_segment_payload(store, meta)));
  }
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].schema_version(), i + 1);
    EXPECT_EQ(records[i].fields(), v2);
    EXPECT_EQ(records[i].indexes(), v3_indexes);
  }

  auto reopened = Database::from_snapshot_bytes(image);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->catalog().get(1)->schema_version, 3u);
  auto bumped = reopened->register_schema_version_with_indexes(1, v2, v3_indexes);
  ASSERT_TRUE(bumped.has_value()) << bumped.error().text();
  EXPECT_EQ(*bumped, 4u);
}

TEST_F(CompactTest, RowThatFailsItsCurrentSchemaStopsCompactionBeforeAnyWrite) {
  Database db = open_db(db_path_);
  ASSERT_TRUE(db.register_collection_with_indexes("users", user_fields(), user_indexes(), "id"));
  ASSERT_TRUE(db.insert(1, user(1, "ann", "red")));
  ASSERT_TRUE(db.insert(1, user(2, "bob", "red")));
  std::vector<FieldDef> with_email = user_fields();
  with_email.push_back(field("email", Type::Kind::String));
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(1, with_email, user_indexes()));

  const DbError expected = db.insert(1, user(3, "cy", "red")).error();
  const Bytes source_before = read_file(db_path_);
  const fs::path existing = dir_ / "existing.qdb";
  write_file(existing, Bytes{'k', 'e', 'e', 'p'});

  auto image = db.compacted_image();
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), expected);

  auto to_new = db.compact_to(dest_path_.string());
  ASSERT_FALSE(to_new.has_value());
  EXPECT_EQ(to_new.error(), expected);
  EXPECT_FALSE(fs::exists(dest_path_)) << "a failed compaction must not create its destination";

  auto to_existing = db.compact_to(existing.string());
  ASSERT_FALSE(to_existing.has_value());
  EXPECT_EQ(read_file(existing), (Bytes{'k', 'e', 'e', 'p'}));

  auto in_place = db.compact_in_place();
  ASSERT_FALSE(in_place.has_value());
  EXPECT_EQ(in_place.error(), expected);
  EXPECT_EQ(read_file(db_path_), source_before);
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"existing.qdb", "main.qdb"}));

  // Once every row holds the field, the same compaction goes through.
  ASSERT_TRUE(db.backfill_top_level_field_with_value(1, "email", text("x@example.org")));
  auto compacted = db.compact_in_place();
  ASSERT_TRUE(compacted.has_value()) << compacted.error().text();
  EXPECT_EQ(db.latest().size(), 2u);
}

TEST_F(CompactTest, UniqueIndexAddedOverDuplicatesStopsCompaction) {
  Database db = open_db(db_path_);
  ASSERT_TRUE(db.register_collection_with_indexes("users", user_fields(), {}, "id"));
  ASSERT_TRUE(db.insert(1, user(1, "ann", "red")));
  ASSERT_TRUE(db.insert(1, user(2, "ann", "blue")));
  // The forced bump defines the index but never fills it, so the stored
  // index state holds no conflict; the image would have to.
  ASSERT_TRUE(db.register_schema_version_with_indexes_force(1, user_fields(), user_indexes()));
  auto compacted = db.compact_to(dest_path_.string());
  ASSERT_FALSE(compacted.has_value());
  EXPECT_TRUE(compacted.error().is_schema(SchemaError::Kind::UniqueIndexViolation)) << compacted.error().text();
  EXPECT_FALSE(fs::exists(dest_path_));
}

TEST_F(CompactTest, CollectionWithoutPrimaryFieldRefusesCompaction) {
  testing::LogBuilder log(3);
  log.catalog(testing::create_collection(1, "legacy", {field("id", Type::Kind::Int64)}, {}, std::nullopt));
  write_file(db_path_, log.bytes());
  Database db = open_db(db_path_);
  const Bytes before = read_file(db_path_);

  auto compacted = db.compact_in_place();
  ASSERT_FALSE(compacted.has_value());
  EXPECT_TRUE(compacted.error().is_schema(SchemaError::Kind::NoPrimaryKey));
  EXPECT_EQ(compacted.error().schema().id, 1u);
  EXPECT_EQ(read_file(db_path_), before);
}

// ---- compact_to ---------------------------------------------------------------

TEST_F(CompactTest, CompactToCarriesStagedRowsAndLeavesTheTransactionOpen) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit afterwards" : "roll back afterwards");
    const fs::path src = dir_ / (commit ? "c.qdb" : "r.qdb");
    const fs::path dst = dir_ / (commit ? "c-dst.qdb" : "r-dst.qdb");
    Database db = open_db(src);
    stage_bob_over_ann(db);
    ASSERT_TRUE(db.delete_row(1, ScalarValue::of_i64(1)));
    const Bytes src_before = read_file(src);

    ASSERT_TRUE(db.compact_to(dst.string()));
    EXPECT_EQ(read_file(src), src_before);
    ASSERT_TRUE(db.in_transaction());

    Database copy = open_db(dst);
    EXPECT_EQ(copy.latest().size(), 1u);
    EXPECT_TRUE(copy.get(1, ScalarValue::of_i64(2))->has_value());
    EXPECT_FALSE(copy.get(1, ScalarValue::of_i64(1))->has_value());

    if (commit) {
      ASSERT_TRUE(db.commit_txn_staging());
    } else {
      db.rollback();
    }
    Database again = open_db(src);
    EXPECT_EQ(again.get(1, ScalarValue::of_i64(2))->has_value(), commit);
    EXPECT_EQ(again.get(1, ScalarValue::of_i64(1))->has_value(), !commit);
  }
}

TEST_F(CompactTest, CompactToOverwritesAnExistingFile) {
  Database db = open_db(db_path_);
  ASSERT_TRUE(db.register_collection_with_indexes("users", user_fields(), {}, "id"));
  write_file(dest_path_, Bytes(100000, 0xAB));
  ASSERT_TRUE(db.compact_to(dest_path_.string()));
  EXPECT_EQ(read_file(dest_path_), *db.compacted_image());
}

TEST_F(CompactTest, CompactToRefusesTheDatabasesOwnFileUnderAnyName) {
  Database db = open_db(db_path_);
  ASSERT_TRUE(db.register_collection_with_indexes("users", user_fields(), user_indexes(), "id"));
  ASSERT_TRUE(db.insert(1, user(1, "ann", "red")));
  ASSERT_TRUE(db.insert(1, user(1, "ann", "blue")));
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(db_path_, dir_ / "link.qdb");
  fs::create_hard_link(db_path_, dir_ / "hard.qdb");
  const Bytes before = read_file(db_path_);

  const std::vector<std::string> names = {
      db_path_.string(),
      (dir_.path() / "sub" / ".." / "main.qdb").string(),
      (dir_ / "link.qdb").string(),
      (dir_ / "hard.qdb").string(),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto refused = db.compact_to(name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DbError::Kind::Io);
    EXPECT_EQ(refused.error().inner_text(), "compaction destination is the database's own file");
    EXPECT_EQ(read_file(db_path_), before);
  }
  // The database is still whole and writable.
  ASSERT_TRUE(db.insert(1, user(2, "bob", "red")));
  Database again = open_db(db_path_);
  EXPECT_EQ(again.latest().size(), 2u);
}

TEST_F(CompactTest, CompactToReportsAnUnopenableDestination) {
  Database db = open_db(db_path_);
  auto failed = db.compact_to((dir_ / "missing-dir" / "x.qdb").string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DbError::Kind::Io);
}

// ---- compact_in_place -------------------------------------------------------

TEST_F(CompactTest, InPlaceRaisesAnOldFileToTheNewestFormatWithTheSameRows) {
  // A minor-3 file: unframed segments, a replace and a delete among them.
  testing::LogBuilder log(3);
  const std::vector<FieldDef> fields = {field("id", Type::Kind::Int64), field("name", Type::Kind::String)};
  log.catalog(testing::create_collection(1, "people", fields, {}, std::string("id")));
  const Type pk_type(Type::Kind::Int64);
  auto put = [&](RecordOp op, int64_t id, const std::string& name) {
    log.record(testing::record_payload(1, 1, op, ScalarValue::of_i64(id), pk_type, {{fields[1], text(name)}}));
  };
  put(RecordOp::Insert, 1, "ann");
  put(RecordOp::Insert, 2, "bob");
  put(RecordOp::Replace, 1, "anne");
  put(RecordOp::Insert, 3, "cy");
  put(RecordOp::Delete, 2, "");
  log.publish();
  write_file(db_path_, log.bytes());

  Database db = open_db(db_path_);
  ASSERT_EQ(db.format_minor(), 3);
  const auto rows_before = db.latest();
  const auto catalog_before = db.catalog().collections();

  auto compacted = db.compact_in_place();
  ASSERT_TRUE(compacted.has_value()) << compacted.error().text();
  EXPECT_EQ(db.format_minor(), 6);
  EXPECT_EQ(db.next_txn_id(), 0u);
  EXPECT_EQ(db.path(), db_path_.string());
  EXPECT_TRUE(db.latest() == rows_before);
  EXPECT_EQ(db.catalog().collections(), catalog_before);

  const Bytes on_disk = read_file(db_path_);
  EXPECT_EQ(file_format::decode_header(ByteView(on_disk).first(32))->format_minor, 6);
  Database again = open_db(db_path_);
  EXPECT_EQ(again.format_minor(), 6);
  expect_same_state(again, db);
  EXPECT_EQ((*again.get(1, ScalarValue::of_i64(1)))->at("name"), text("anne"));

  // The reopened handle writes to the file that is now under the name.
  ASSERT_TRUE(db.insert(1, Row{{"id", i64(9)}, {"name", text("dee")}}));
  EXPECT_TRUE(open_db(db_path_).get(1, ScalarValue::of_i64(9))->has_value());
}

TEST_F(CompactTest, InPlaceMakesStagedChangesDurableAndEndsTheTransaction) {
  Database db = open_db(db_path_);
  stage_bob_over_ann(db);

  ASSERT_TRUE(db.compact_in_place());
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(db.commit_txn_staging().has_value()) << "no transaction is left to commit";
  db.rollback();
  EXPECT_TRUE(db.get(1, ScalarValue::of_i64(2))->has_value());
  Database again = open_db(db_path_);
  EXPECT_EQ(again.latest().size(), 2u);
}

TEST_F(CompactTest, InPlaceKeepsPermissionsAndLeavesNoStrayFile) {
  Database db = open_db(db_path_);
  const Churned live = churn(db);
  ASSERT_EQ(::chmod(db_path_.c_str(), 0640), 0);
  const auto size_before = fs::file_size(db_path_);

  ASSERT_TRUE(db.compact_in_place());
  EXPECT_LT(fs::file_size(db_path_), size_before);
  EXPECT_EQ(fs::status(db_path_).permissions() & fs::perms::mask, fs::perms(0640));
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"main.qdb"});
  EXPECT_EQ(db.latest().size(), live.rows);
}

// The file the image is written to first lies beside the database under a
// name of its own; a database name near the file system's limit must leave
// room for it.
TEST_F(CompactTest, InPlaceWorksForANameOfTheLongestLength) {
  const fs::path long_path = dir_ / (std::string(251, 'n') + ".qdb");
  Database db = open_db(long_path);
  const Churned live = churn(db);
  const auto size_before = fs::file_size(long_path);

  Status compacted = db.compact_in_place();
  ASSERT_TRUE(compacted.has_value()) << compacted.error().text();
  EXPECT_LT(fs::file_size(long_path), size_before);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{long_path.filename().string()});
  EXPECT_EQ(open_db(long_path).latest().size(), live.rows);
}

TEST_F(CompactTest, InPlaceThroughASymlinkReplacesTheFileItNames) {
  const fs::path link = dir_ / "link.qdb";
  {
    Database db = open_db(db_path_);
    churn(db);
  }
  fs::create_symlink(db_path_, link);
  Database db = open_db(link);
  const Bytes image = *db.compacted_image();
  ASSERT_TRUE(db.compact_in_place());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(db_path_), image);
  ASSERT_TRUE(db.insert(1, user(100, "new", "red")));
  EXPECT_TRUE(open_db(db_path_).get(1, ScalarValue::of_i64(100))->has_value());
}

TEST_F(CompactTest, InPlaceRefusesWhenTheFileNoLongerLiesAtItsPath) {
  Database db = open_db(db_path_);
  ASSERT_TRUE(db.register_collection_with_indexes("users", user_fields(), {}, "id"));
  const fs::path moved = dir_ / "moved.qdb";
  fs::rename(db_path_, moved);
  const Bytes before = read_file(moved);

  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "another file under the name" : "nothing under the name");
    if (replaced) write_file(db_path_, Bytes{'o', 't', 'h', 'e', 'r'});
    auto refused = db.compact_in_place();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().inner_text(), "database file is no longer at its path");
    EXPECT_EQ(read_file(moved), before);
  }
  EXPECT_EQ(read_file(db_path_), (Bytes{'o', 't', 'h', 'e', 'r'}));
  // The handle still works on the file it holds.
  ASSERT_TRUE(db.insert(1, user(1, "ann", "red")));
  EXPECT_EQ(open_db(moved).latest().size(), 1u);
}

// The reopen fails when something rewrites the file between the rename and
// the open; the handle then no longer names the file under its path.
std::string g_sabotage_path;
void sabotage_after_rename(db::compact_steps::Step step) {
  if (step != db::compact_steps::Step::DirectorySynced) return;
  int fd = ::open(g_sabotage_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  if (::pwrite(fd, "XXXX", 4, 0) != 4) std::abort();
  ::close(fd);
}

TEST_F(CompactTest, FailedReopenRefusesWritesButKeepsReads) {
  Database db = open_db(db_path_);
  stage_bob_over_ann(db);

  g_sabotage_path = db_path_.string();
  db::compact_steps::set_observer(&sabotage_after_rename);
  Status compacted = db.compact_in_place();
  db::compact_steps::set_observer(nullptr);
  ASSERT_FALSE(compacted.has_value());
  EXPECT_TRUE(compacted.error().is_format(FormatError::Kind::BadMagic)) << compacted.error().text();

  // Reads see the former state, staged row included.
  ASSERT_TRUE(db.in_transaction());
  EXPECT_TRUE(db.get(1, ScalarValue::of_i64(2))->has_value());
  EXPECT_EQ(db.catalog().size(), 1u);

  // Every write and the commit are refused with an I/O error asking for a
  // reopen; a write that went through would land in the unlinked old file.
  const Bytes on_disk = read_file(db_path_);
  auto expect_refused = [](const auto& result, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DbError::Kind::Io);
    EXPECT_THAT(result.error().text(), HasSubstr("database must be reopened"));
  };
  expect_refused(db.insert(1, user(3, "cy", "red")), "insert");
  expect_refused(db.delete_row(1, ScalarValue::of_i64(1)), "delete");
  expect_refused(db.commit_txn_staging(), "commit");
  expect_refused(db.register_collection_with_indexes("more", tag_fields(), {}, "tag"), "registration");
  EXPECT_EQ(read_file(db_path_), on_disk);

  // Nor can this handle compact again: a compaction writes, and the file
  // under its name is not the one it holds. Only a reopen recovers.
  expect_refused(db.compact_in_place(), "compaction");
  EXPECT_EQ(read_file(db_path_), on_disk);
}

// ---- stopping midway --------------------------------------------------------

db::compact_steps::Step g_stop_at;
void stop_process(db::compact_steps::Step step) {
  if (step == g_stop_at) ::_exit(0);
}

struct ChildEnd {
  pid_t pid = -1;
  int status = -1;  // neither an exit nor a signal, until the wait
};

// Forks a child that opens `path` and compacts it in place with `stop`
// watching for `step`, and waits for it to end. A child that ends by itself
// exits with 3 when the open failed, with 4 when the step never came.
ChildEnd compact_in_child(const fs::path& path, db::compact_steps::Step step, db::compact_steps::Observer stop) {
  ChildEnd end;
  end.pid = ::fork();
  if (end.pid == 0) {
    g_stop_at = step;
    db::compact_steps::set_observer(stop);
    Result<Database> db = Database::open(path.string());
    if (!db) ::_exit(3);
    (void)db->compact_in_place();
    ::_exit(4);
  }
  EXPECT_GT(end.pid, 0);
  if (end.pid > 0) {
    EXPECT_EQ(::waitpid(end.pid, &end.status, 0), end.pid);
  }
  return end;
}

TEST_F(CompactTest, ProcessStoppedAfterAnyStepLeavesTheOldOrTheNewImage) {
  using Step = db::compact_steps::Step;
  const size_t rows = churned_file();
  const Bytes old_image = read_file(db_path_);
  const Bytes new_image = *open_db(db_path_).compacted_image();
  ASSERT_NE(old_image, new_image);

  const struct {
    Step step;
    bool renamed;
  } cases[] = {
      {Step::FileCreated, false}, {Step::ImageWritten, false}, {Step::ImageSynced, false},
      {Step::Renamed, true},      {Step::DirectorySynced, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    write_file(db_path_, old_image);
    const ChildEnd end = compact_in_child(db_path_, c.step, &stop_process);
    ASSERT_TRUE(WIFEXITED(end.status)) << end.status;
    ASSERT_EQ(WEXITSTATUS(end.status), 0);

    EXPECT_EQ(read_file(db_path_), c.renamed ? new_image : old_image);
    Database db = open_db(db_path_);
    EXPECT_EQ(db.latest().size(), rows);
    // A leftover file beside the database does not disturb it; clear it for
    // the next case.
    for (const std::string& name : dir_.entries()) {
      if (name != "main.qdb") fs::remove(dir_ / name);
    }
  }
}

// ---- leftovers of a stopped compaction ---------------------------------------

void kill_process(db::compact_steps::Step step) {
  if (step == g_stop_at) ::kill(::getpid(), SIGKILL);
}

std::vector<std::string> leftovers_in(const TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& name : dir.entries()) {
    if (name.starts_with("main.qdb.compact-")) out.push_back(name);
  }
  return out;
}

TEST_F(CompactTest, FilesOfKilledCompactionsGoWithTheNextCompaction) {
  using Step = db::compact_steps::Step;
  const size_t rows = churned_file();
  // Each child is killed with its new file beside the database, after it
  // cleared the one the child before it left.
  for (const Step step : {Step::FileCreated, Step::ImageWritten, Step::ImageSynced}) {
    SCOPED_TRACE(static_cast<int>(step));
    const ChildEnd end = compact_in_child(db_path_, step, &kill_process);
    ASSERT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL) << end.status;
    const std::vector<std::string> left = leftovers_in(dir_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(concat("main.qdb.compact-", static_cast<int64_t>(end.pid), '-'))) << left[0];
  }

  // Opening leaves it; the compaction clears it.
  Database db = open_db(db_path_);
  EXPECT_EQ(leftovers_in(dir_).size(), 1u);
  Status compacted = db.compact_in_place();
  ASSERT_TRUE(compacted.has_value()) << compacted.error().text();
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"main.qdb"});
  EXPECT_EQ(open_db(db_path_).latest().size(), rows);
}

TEST_F(CompactTest, InPlaceRemovesNothingButItsOwnLeftovers) {
  churned_file();
  enum class Kind { File, Directory, Symlink, Fifo, LinkToDatabase };
  const struct {
    const char* name;
    Kind kind;
  } kept[] = {
      {"main.qdb.compact-12", Kind::File},
      {"main.qdb.compact-1-2.bak", Kind::File},
      {"main.qdb.compact-1-2-3", Kind::File},
      {"main.qdb.compact-x-1", Kind::File},
      {"main.qdb.compact-1-x", Kind::File},
      {"main.qdb.compact--1-2", Kind::File},
      {"main.qdb.compact-+1-2", Kind::File},
      {"main.qdb.compact-01-2", Kind::File},
      {"main.qdb.compact-1-", Kind::File},
      {"main.qdb.compact-1-18446744073709551616", Kind::File},
      {"main.qdb.Compact-1-2", Kind::File},
      {"main.qdbcompact-1-2", Kind::File},
      {"main.compact-1-2", Kind::File},
      {"xmain.qdb.compact-1-2", Kind::File},
      {"other.qdb.compact-1-2", Kind::File},
      {"main.qdb.compact-3-4", Kind::Directory},
      {"main.qdb.compact-5-6", Kind::Symlink},
      {"main.qdb.compact-7-8", Kind::Fifo},
      {"main.qdb.compact-9-10", Kind::LinkToDatabase},
  };
  const std::vector<std::string> removed = {"main.qdb.compact-123-0",
                                            "main.qdb.compact-4294967296-18446744073709551615"};
  const Bytes content{'m', 'i', 'n', 'e'};
  write_file(dir_ / "target", content);
  for (const auto& k : kept) {
    const fs::path path = dir_ / k.name;
    switch (k.kind) {
      case Kind::File: write_file(path, content); break;
      case Kind::Directory:
        fs::create_directory(path);
        write_file(path / "inside", content);
        break;
      case Kind::Symlink: fs::create_symlink(dir_ / "target", path); break;
      case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Kind::LinkToDatabase: fs::create_hard_link(db_path_, path); break;
    }
  }
  for (const std::string& name : removed) write_file(dir_ / name, content);

  Database db = open_db(db_path_);
  const Bytes old_image = read_file(db_path_);
  const Bytes new_image = *db.compacted_image();
  ASSERT_TRUE(db.compact_in_place());
  EXPECT_EQ(read_file(db_path_), new_image);

  for (const auto& k : kept) {
    SCOPED_TRACE(k.name);
    const fs::path path = dir_ / k.name;
    switch (k.kind) {
      case Kind::File: EXPECT_EQ(read_file(path), content); break;
      case Kind::Directory: EXPECT_EQ(read_file(path / "inside"), content); break;
      case Kind::Symlink: EXPECT_EQ(fs::read_symlink(path), dir_ / "target"); break;
      case Kind::Fifo: EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path))); break;
      // The old database file, whose first name the rename gave away.
      case Kind::LinkToDatabase: EXPECT_EQ(read_file(path), old_image); break;
    }
  }
  EXPECT_EQ(read_file(dir_ / "target"), content);
  for (const std::string& name : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name;
}

// A name is cut to its first 200 bytes to make the name of the file beside
// it, so one of 200 bytes or more shares that name with every longer one
// that starts alike, which compacts under a lock of its own: such a name
// clears nothing.
TEST_F(CompactTest, InPlaceLeavesFilesBesideALongNameThatOthersShare) {
  const struct {
    size_t length;
    bool removed;
  } cases[] = {{199, true}, {200, false}, {201, false}, {251, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const fs::path sub = dir_ / concat("len-", c.length);
    fs::create_directory(sub);
    const std::string name = std::string(c.length - 4, 'n') + ".qdb";
    const std::string beside = name.substr(0, 200) + ".compact-1-2";
    {
      Database db = open_db(sub / name);
      churn(db);
    }
    write_file(sub / beside, Bytes{'x'});
    Database db = open_db(sub / name);
    Status compacted = db.compact_in_place();
    ASSERT_TRUE(compacted.has_value()) << compacted.error().text();
    EXPECT_EQ(fs::exists(sub / beside), !c.removed);
  }
}

}  // namespace
}  // namespace quelm
