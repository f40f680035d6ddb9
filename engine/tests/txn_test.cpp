// Transactions, autocommit, the frame a commit writes and the header steps
// that raise older files, with the order of their writes and syncs.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/codec.h"
#include "db/database.h"
#include "db/open.h"
#include "db/write.h"
#include "file_format.h"
#include "index.h"
#include "manifest.h"
#include "publish.h"
#include "record/payload_v2.h"
#include "segments/reader.h"
#include "superblock.h"
#include "support/fault_store.h"
#include "support/log_builder.h"
#include "support/names.h"
#include "txn.h"

namespace quelm {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// A store that logs every mutating call and can be told to fail some.
//
// The log is a list of short words: "header N" for a 32-byte write at offset
// 0 (N is the minor it writes), "write OFFSET LEN" for any other write,
// "sync" and "truncate LEN".

class ScriptedStore final : public storage::Store {
 public:
  struct Shared {
    storage::VecStore image;
    std::vector<std::string> log;
    // Consulted before each mutating call with the word it would log; true
    // fails the call with EIO and changes nothing.
    std::function<bool(const std::string&)> fail_if;
  };

  explicit ScriptedStore(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  Status write_all_at(uint64_t offset, ByteView data) override {
    std::string word = offset == 0 && data.size() == 32 ? concat("header ", get_u16(data.data() + 6))
                                                        : concat("write ", offset, " ", data.size());
    QUELM_TRY_VOID(note(std::move(word)));
    return s_->image.write_all_at(offset, data);
  }
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const override {
    return s_->image.read_exact_at(offset, out);
  }
  Result<uint64_t> len() const override { return s_->image.len(); }
  Status sync() override { return note("sync"); }
  Status truncate(uint64_t new_len) override {
    QUELM_TRY_VOID(note(concat("truncate ", new_len)));
    return s_->image.truncate(new_len);
  }

 private:
  Status note(std::string word) {
    const bool failed = s_->fail_if && s_->fail_if(word);
    s_->log.push_back(failed ? word + " (failed)" : word);
    if (failed) return fail(IoError::os(EIO));
    return {};
  }
  std::shared_ptr<Shared> s_;
};

// ---------------------------------------------------------------------------
// Raw payloads of a small collection: items {id: Int64 primary, name: String}.

using testing::create_items_payload;
using testing::item_fields;

bool has_item(const Database& db, int64_t id) {
  return db.latest().contains(db::LatestKey{1, record::scalar::ScalarValue::of_i64(id).canonical_key_bytes()});
}

std::vector<PendingSegment> one(SegmentType type, Bytes payload) { return {PendingSegment{type, std::move(payload)}}; }

const std::vector<PendingSegment>& create_items() {
  static const std::vector<PendingSegment> segs = {{SegmentType::Catalog, create_items_payload()}};
  return segs;
}

// ---------------------------------------------------------------------------
// Fixtures.

Bytes layout(uint16_t minor, uint32_t header_len = 32, uint64_t reserved = 0) {
  storage::VecStore store;
  file_format::FileHeader h;
  h.format_minor = minor;
  h.header_len = header_len;
  h.reserved = reserved;
  EXPECT_TRUE(store.write_all_at(0, h.encode()));
  EXPECT_TRUE(db::open::init_superblocks(store));
  EXPECT_TRUE(publish::append_manifest_and_publish_with_checkpoint(store, file_format::LOG_START, std::nullopt));
  return store.take_bytes();
}

struct Scripted {
  std::shared_ptr<ScriptedStore::Shared> shared;
  Database db;

  const Bytes& bytes() const { return shared->image.bytes(); }
  std::vector<std::string>& log() { return shared->log; }
};

Scripted open_scripted(Bytes image) {
  auto shared = std::make_shared<ScriptedStore::Shared>();
  shared->image = storage::VecStore(std::move(image));
  Result<Database> db = db::open::open_with_store("t.qdb", std::make_unique<ScriptedStore>(shared), false);
  EXPECT_TRUE(db) << db.error().text();
  shared->log.clear();
  return Scripted{shared, std::move(db).value()};
}

Scripted open_new() { return open_scripted({}); }

Result<Database> reopen(const Bytes& image) {
  return db::open::open_with_store(":memory:", std::make_unique<storage::VecStore>(image), false);
}

std::vector<SegmentMeta> segments_from(const Bytes& image, uint64_t start) {
  storage::VecStore store(image);
  return segments::reader::scan_segments(store, start).value();
}

Bytes payload_of(const Bytes& image, const SegmentMeta& m) {
  return Bytes(image.begin() + static_cast<ptrdiff_t>(m.offset + 32),
               image.begin() + static_cast<ptrdiff_t>(m.offset + 32 + m.payload_len));
}

std::vector<SegmentType> types_of(const std::vector<SegmentMeta>& metas) {
  std::vector<SegmentType> out;
  for (const SegmentMeta& m : metas) out.push_back(m.segment_type);
  return out;
}

// Where the live superblock sits: the slot the last publish wrote.
uint64_t live_slot_offset(const Bytes& image) {
  auto a = superblock::decode_superblock(ByteView(image).subspan(32, 4096));
  auto b = superblock::decode_superblock(ByteView(image).subspan(4128, 4096));
  return a && (!b || a->generation >= b->generation) ? 32 : 4128;
}

uint64_t marker_id(const Bytes& image, const SegmentMeta& m) {
  return txn::decode_txn_payload_v0(payload_of(image, m)).value();
}

// ---------------------------------------------------------------------------
// Beginning, committing and discarding.

TEST(Transaction, NestedBeginIsRefusedAndLeavesTheOpenOneAlone) {
  Scripted t = open_new();
  ASSERT_TRUE(t.db.begin_transaction());
  EXPECT_TRUE(t.db.in_transaction());
  EXPECT_EQ(t.db.next_txn_id(), 1u);
  EXPECT_EQ(t.db.txn_staging()->txn_id, 1u);

  Status again = t.db.begin_transaction();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), DbError::Kind::Transaction);
  EXPECT_EQ(again.error().text(), "transaction error: nested transactions are not supported");
  EXPECT_EQ(t.db.next_txn_id(), 1u);
  ASSERT_TRUE(t.db.in_transaction());
  EXPECT_EQ(t.db.txn_staging()->txn_id, 1u);

  EXPECT_TRUE(t.db.commit_txn_staging());
  EXPECT_FALSE(t.db.in_transaction());
}

TEST(Transaction, CommitsThatWriteNothing) {
  Scripted t = open_new();
  const Bytes before = t.bytes();

  // No transaction open: nothing happens.
  EXPECT_TRUE(t.db.commit_txn_staging());
  // A transaction without writes: nothing written, but its id is used.
  ASSERT_TRUE(t.db.begin_transaction());
  EXPECT_TRUE(t.db.commit_txn_staging());
  // A discarded one: nothing written, its id not reused either.
  ASSERT_TRUE(t.db.begin_transaction());
  t.db.rollback();
  EXPECT_FALSE(t.db.in_transaction());

  EXPECT_THAT(t.log(), IsEmpty());
  EXPECT_EQ(t.bytes(), before);
  EXPECT_EQ(t.db.next_txn_id(), 2u);

  ASSERT_TRUE(db::WriteAccess(t.db).autocommit(create_items()));
  const auto metas = segments_from(t.bytes(), before.size());
  ASSERT_GE(metas.size(), 1u);
  EXPECT_EQ(marker_id(t.bytes(), metas.front()), 3u);
}

// ---------------------------------------------------------------------------
// The frame.

TEST(Frame, LayoutOfAnAutocommitFrame) {
  Scripted t = open_new();
  ASSERT_TRUE(db::WriteAccess(t.db).autocommit(create_items()));
  const uint64_t old_end = t.bytes().size();
  t.log().clear();

  const std::vector<PendingSegment> segs = {
      {SegmentType::Record, insert_item_payload(1, "one")},
      {SegmentType::Index, Bytes{2, 0, 0, 0, 0, 0}},
      {SegmentType::Record, insert_item_payload(2, "two")},
  };
  ASSERT_TRUE(db::WriteAccess(t.db).autocommit(segs));
  const Bytes& img = t.bytes();
  const auto metas = segments_from(img, old_end);
  ASSERT_THAT(types_of(metas), ElementsAre(SegmentType::TxnBegin, SegmentType::Record, SegmentType::Index,
                                           SegmentType::Record, SegmentType::TxnCommit, SegmentType::Manifest));
  EXPECT_EQ(metas.front().offset, old_end);
  for (size_t i = 0; i < segs.size(); ++i) EXPECT_EQ(payload_of(img, metas[i + 1]), segs[i].payload);

  // Both markers carry the frame's id in byte-identical payloads.
  const auto begin = txn::encode_txn_payload_v0(2);
  EXPECT_EQ(payload_of(img, metas[0]), Bytes(begin.begin(), begin.end()));
  EXPECT_EQ(payload_of(img, metas[4]), payload_of(img, metas[0]));

  // The manifest names its own segment, and so does the new live superblock.
  const SegmentMeta& manifest = metas[5];
  EXPECT_EQ(manifest::decode_manifest_v0(payload_of(img, manifest)).value(),
            (manifest::ManifestV0{manifest.offset, 50}));
  storage::VecStore store(img);
  EXPECT_EQ(db::open::read_and_select_superblock(store).value().manifest_offset, manifest.offset);
  EXPECT_EQ(img.size(), manifest.offset + 50);

  // Two writes per segment, the superblock, then two syncs; the header of a
  // minor-6 file is never touched.
  std::vector<std::string> expected;
  uint64_t at = old_end;
  for (const SegmentMeta& m : metas) {
    expected.push_back(concat("write ", at, " 32"));
    expected.push_back(concat("write ", at + 32, " ", m.payload_len));
    at += 32 + m.payload_len;
  }
  expected.push_back(concat("write ", live_slot_offset(img), " 4096"));
  expected.push_back("sync");
  expected.push_back("sync");
  EXPECT_THAT(t.log(), ElementsAreArray(expected));
}

TEST(Frame, IdsCountFromOneAfterEveryOpen) {
  Scripted t = open_new();
  const uint64_t start = t.bytes().size();
  ASSERT_TRUE(db::WriteAccess(t.db).autocommit(create_items()));
  ASSERT_TRUE(db::WriteAccess(t.db).autocommit(one(SegmentType::Record, insert_item_payload(1, "one"))));
  std::vector<uint64_t> ids;
  for (const SegmentMeta& m : segments_from(t.bytes(), start)) {
    if (m.segment_type == SegmentType::TxnBegin || m.segment_type == SegmentType::TxnCommit) {
      ids.push_back(marker_id(t.bytes(), m));
    }
  }
  EXPECT_THAT(ids, ElementsAre(1, 1, 2, 2));

  Scripted again = open_scripted(t.bytes());
  EXPECT_EQ(again.db.next_txn_id(), 0u);
  const uint64_t end = again.bytes().size();
  ASSERT_TRUE(db::WriteAccess(again.db).autocommit(one(SegmentType::Record, insert_item_payload(2, "two"))));
  EXPECT_EQ(marker_id(again.bytes(), segments_from(again.bytes(), end).front()), 1u);
}

TEST(Frame, StartsAtTheMinimumOffsetWhenTheStoreIsShorter) {
  storage::VecStore store;
  ASSERT_TRUE(store.write_all_at(0, file_format::FileHeader{}.encode()));
  uint16_t minor = 6;
  ASSERT_TRUE(db::write::commit_write_txn_v6(store, 8224, minor, 4, {}));
  const auto metas = segments_from(store.bytes(), 8224);
  ASSERT_THAT(types_of(metas), ElementsAre(SegmentType::TxnBegin, SegmentType::TxnCommit, SegmentType::Manifest));
  EXPECT_EQ(metas.front().offset, 8224u);
  EXPECT_EQ(marker_id(store.bytes(), metas.front()), 4u);
  // The gap reads as zeros; neither slot was valid, so slot B got generation 1.
  EXPECT_TRUE(std::all_of(store.bytes().begin() + 32, store.bytes().begin() + 4128, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(live_slot_offset(store.bytes()), 4128u);
}

TEST(Frame, OnlyDataSegmentsGoInsideAFrame) {
  Scripted t = open_new();
  EXPECT_THROW((void)db::WriteAccess(t.db).autocommit(one(SegmentType::TxnCommit, Bytes(24, 0))), InternalError);
  EXPECT_THAT(t.log(), IsEmpty());
}

TEST(Frame, FileAndMemoryDatabasesWriteTheSameBytes) {
  const std::string path = concat(::testing::TempDir(), "quelm-txn-same-bytes-", ::getpid(), ".qdb");
  std::remove(path.c_str());
  Database file = Database::open(path).value();
  Database memory = Database::open_in_memory().value();
  for (Database* db : {&file, &memory}) {
    ASSERT_TRUE(db::WriteAccess(*db).autocommit(create_items()));
    ASSERT_TRUE(db->begin_transaction());
    ASSERT_TRUE(db->commit_txn_staging());
    ASSERT_TRUE(db::WriteAccess(*db).autocommit(one(SegmentType::Record, insert_item_payload(9, "nine"))));
  }
  const Bytes expected = memory.snapshot_bytes();
  ASSERT_EQ(file.store().len().value(), expected.size());
  Bytes on_disk(expected.size());
  ASSERT_TRUE(file.store().read_exact_at(0, on_disk));
  EXPECT_EQ(on_disk, expected);
  std::remove(path.c_str());
}

// ---------------------------------------------------------------------------
// Header steps.

std::vector<std::string> header_words(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& w : log) {
    if (w.rfind("write ", 0) == 0) break;
    out.push_back(w);
  }
  return out;
}

TEST(HeaderSteps, FirstCommitRaisesTheFileToMinor6StepByStep) {
  struct Case {
    uint16_t minor;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {3, {"header 4", "sync", "header 5", "sync", "header 6", "sync"}},
      {4, {"header 5", "sync", "header 6", "sync"}},
      {5, {"header 6", "sync"}},
      {6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minor);
    // Odd header fields survive every step.
    Scripted t = open_scripted(layout(c.minor, 0, 0xabcdef));
    ASSERT_EQ(t.db.format_minor(), c.minor);
    ASSERT_TRUE(db::WriteAccess(t.db).autocommit(create_items()));
    EXPECT_THAT(header_words(t.log()), ElementsAreArray(c.steps));
    EXPECT_EQ(t.db.format_minor(), 6);
    const file_format::FileHeader h = file_format::decode_header(t.bytes()).value();
    EXPECT_EQ(h.format_minor, 6);
    EXPECT_EQ(h.header_len, 0u);
    EXPECT_EQ(h.reserved, 0xabcdefu);

    // A second commit touches the header no more.
    t.log().clear();
    ASSERT_TRUE(db::WriteAccess(t.db).autocommit(one(SegmentType::Record, insert_item_payload(1, "one"))));
    EXPECT_THAT(header_words(t.log()), IsEmpty());

    Result<Database> again = reopen(t.bytes());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->format_minor(), 6);
    EXPECT_TRUE(has_item(*again, 1));
  }
}

TEST(HeaderSteps, EnsureV05RaisesOnceInsideATransactionThatIsThenDiscarded) {
  Scripted t = open_scripted(layout(3));
  ASSERT_TRUE(t.db.begin_transaction());
  ASSERT_TRUE(db::WriteAccess(t.db).ensure_header_v0_5());
  ASSERT_TRUE(db::WriteAccess(t.db).ensure_header_v0_5());
  t.db.rollback();
  EXPECT_THAT(t.log(), ElementsAre("header 5", "sync"));
  EXPECT_EQ(t.db.format_minor(), 5);
  EXPECT_EQ(file_format::decode_header(t.bytes()).value().format_minor, 5);

  t.log().clear();
  ASSERT_TRUE(db::WriteAccess(t.db).autocommit(create_items()));
  EXPECT_THAT(header_words(t.log()), ElementsAre("header 6", "sync"));

  Scripted six = open_new();
  ASSERT_TRUE(db::WriteAccess(six.db).ensure_header_v0_5());
  EXPECT_THAT(six.log(), IsEmpty());
}

TEST(HeaderSteps, FailedSyncLeavesTheMinorRaisedAndTheFrameUnwritten) {
  Scripted t = open_scripted(layout(3));
  const uint64_t end = t.bytes().size();
  int syncs = 0;
  t.shared->fail_if = [&](const std::string& w) { return w == "sync" && ++syncs == 2; };
  Status r = db::WriteAccess(t.db).autocommit(create_items());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Io);
  // 3 -> 4 held; 4 -> 5 was written, its sync failed: the header says 5.
  EXPECT_EQ(t.db.format_minor(), 5);
  EXPECT_EQ(file_format::decode_header(t.bytes()).value().format_minor, 5);
  EXPECT_EQ(t.bytes().size(), end);
  EXPECT_FALSE(t.db.write_block());

  t.shared->fail_if = nullptr;
  ASSERT_TRUE(db::WriteAccess(t.db).autocommit(create_items()));
  EXPECT_EQ(t.db.format_minor(), 6);
  ASSERT_TRUE(reopen(t.bytes()));
}

TEST(HeaderSteps, UnreadableHeaderFailsTheCommitBeforeAnythingIsAppended) {
  Scripted t = open_scripted(layout(5));
  const uint64_t end = t.bytes().size();
  ASSERT_TRUE(t.shared->image.write_all_at(0, Bytes{'X'}));
  Status r = db::WriteAccess(t.db).autocommit(create_items());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_format(FormatError::Kind::BadMagic));
  EXPECT_EQ(t.db.format_minor(), 5);
  EXPECT_EQ(t.bytes().size(), end);
}

// ---------------------------------------------------------------------------
// A commit that fails.

TEST(FailedCommit, StoreIsCutBackAndTheNextCommitLandsCleanly) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> fail_if;
  };
  // Offsets of the second frame are not known up front: fail by position in
  // the sequence of its words instead.
  auto nth = [](std::string prefix, int n) {
    auto count = std::make_shared<int>(0);
    return [prefix, n, count](const std::string& w) { return w.rfind(prefix, 0) == 0 && ++*count == n; };
  };
  const std::vector<Case> cases = {
      {"TxnBegin header", nth("write", 1)}, {"data payload", nth("write", 4)}, {"TxnCommit payload", nth("write", 6)},
      {"manifest", nth("write", 7)},        {"superblock", nth("write", 9)},   {"publish sync", nth("sync", 1)},
      {"final sync", nth("sync", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted t = open_new();
    ASSERT_TRUE(db::WriteAccess(t.db).autocommit(create_items()));
    const Bytes before = t.bytes();
    t.log().clear();

    t.shared->fail_if = c.fail_if;
    Status r = db::WriteAccess(t.db).autocommit(one(SegmentType::Record, insert_item_payload(1, "one")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io(), IoError::os(EIO));
    // Cut back to the length before the frame, and synced.
    ASSERT_GE(t.log().size(), 2u);
    EXPECT_THAT(std::vector<std::string>(t.log().end() - 2, t.log().end()),
                ElementsAre(concat("truncate ", before.size()), "sync"));
    // The header and the log are as before; only a superblock slot may have
    // been rewritten, naming a manifest that is gone again.
    ASSERT_EQ(t.bytes().size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 32, t.bytes().begin()));
    EXPECT_TRUE(std::equal(before.begin() + 8224, before.end(), t.bytes().begin() + 8224));
    EXPECT_FALSE(t.db.write_block());
    EXPECT_EQ(t.db.next_txn_id(), 2u);  // the failed write used its id

    t.shared->fail_if = nullptr;
    ASSERT_TRUE(db::WriteAccess(t.db).autocommit(one(SegmentType::Record, insert_item_payload(2, "two"))));
    Result<Database> again = reopen(t.bytes());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(has_item(*again, 1));
    EXPECT_TRUE(has_item(*again, 2));
  }
}

TEST(FailedCommit, WritesAreRefusedUntilReopenWhenTheCutCannotBeMade) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> fail_if;
  };
  // The frame's first write fails, the cut works, the sync after it fails.
  auto failing_sync_after_cut = [] {
    auto cut = std::make_shared<bool>(false);
    return [cut](const std::string& w) {
      if (w.rfind("truncate", 0) == 0) *cut = true;
      return *cut ? w == "sync" : w.rfind("write", 0) == 0;
    };
  };
  const std::vector<Case> cases = {
      {"cut fails", [](const std::string& w) { return w.rfind("write", 0) == 0 || w.rfind("truncate", 0) == 0; }},
      {"sync after the cut fails", failing_sync_after_cut()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted t = open_new();
    ASSERT_TRUE(db::WriteAccess(t.db).autocommit(create_items()));
    t.shared->fail_if = c.fail_if;
    Status r = db::WriteAccess(t.db).autocommit(one(SegmentType::Record, insert_item_payload(1, "one")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io(), IoError::os(EIO));
    ASSERT_TRUE(t.db.write_block());
    EXPECT_EQ(t.db.next_txn_id(), 2u);

    // The store works again, yet the database refuses to write.
    t.shared->fail_if = nullptr;
    t.log().clear();
    Status refused = db::WriteAccess(t.db).autocommit(one(SegmentType::Record, insert_item_payload(2, "two")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().io().kind, IoError::Kind::Other);
    EXPECT_THAT(refused.error().text(), ::testing::StartsWith("i/o error: database must be reopened: "));
    EXPECT_EQ(t.db.next_txn_id(), 2u);  // refused before an id was taken
    EXPECT_FALSE(db::WriteAccess(t.db).ensure_header_v0_5());
    ASSERT_TRUE(t.db.begin_transaction());
    EXPECT_TRUE(t.db.commit_txn_staging());  // nothing queued, nothing to write
    EXPECT_THAT(t.log(), IsEmpty());

    // Reopening drops whatever the failed frame left and writes again.
    Result<Database> again = reopen(t.bytes());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(has_item(*again, 1));
    ASSERT_TRUE(db::WriteAccess(*again).autocommit(one(SegmentType::Record, insert_item_payload(3, "three"))));
    Result<Database> third = reopen(again->snapshot_bytes());
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_TRUE(has_item(*third, 3));
  }
}

// ---------------------------------------------------------------------------
// Transactions of row writes.

record::row_value::Row item(int64_t id, const std::string& name) {
  using record::row_value::RowValue;
  using record::scalar::ScalarValue;
  record::row_value::Row row;
  row.emplace("id", RowValue::from_scalar(ScalarValue::of_i64(id)));
  row.emplace("name", RowValue::from_scalar(ScalarValue::of_string(name)));
  return row;
}

catalog::CollectionId register_items(Database& db) {
  auto registered = db.register_collection_with_indexes(
      "items", item_fields(),
      {schema::IndexDef{"by_name", schema::FieldPath::single("name"), schema::IndexKind::Unique}}, "id");
  EXPECT_TRUE(registered) << registered.error().text();
  return registered->first;
}

std::optional<std::string> name_of(const Database& db, catalog::CollectionId id, int64_t pk) {
  auto row = db.get(id, record::scalar::ScalarValue::of_i64(pk)).value();
  if (!row) return std::nullopt;
  return std::get<std::string>(row->at("name").v);
}

TEST(RowTransaction, CommitWritesOneFrameOfTheQueuedSegmentsInOrder) {
  Scripted t = open_new();
  const auto items = register_items(t.db);
  ASSERT_TRUE(t.db.insert(items, item(1, "one")));
  const uint64_t end = t.bytes().size();

  ASSERT_TRUE(t.db.begin_transaction());
  ASSERT_TRUE(t.db.insert(items, item(2, "two")));
  ASSERT_TRUE(t.db.delete_row(items, record::scalar::ScalarValue::of_i64(1)));
  // Reads inside see the staged state; the live state is untouched until
  // the commit, and nothing reaches the store.
  EXPECT_EQ(name_of(t.db, items, 2), "two");
  EXPECT_EQ(t.bytes().size(), end);
  std::vector<SegmentType> queued;
  for (const auto& p : t.db.txn_staging()->pending.records()) queued.push_back(p.head);
  ASSERT_TRUE(t.db.commit_txn_staging());

  const auto metas = segments_from(t.bytes(), end);
  std::vector<SegmentType> expected = {SegmentType::TxnBegin};
  expected.insert(expected.end(), queued.begin(), queued.end());
  expected.push_back(SegmentType::TxnCommit);
  expected.push_back(SegmentType::Manifest);
  EXPECT_EQ(types_of(metas), expected);
  EXPECT_EQ(marker_id(t.bytes(), metas.front()), 3u);  // register 1, insert 2, transaction 3

  Result<Database> again = reopen(t.bytes());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(name_of(*again, items, 1), std::nullopt);
  EXPECT_EQ(name_of(*again, items, 2), "two");
}

TEST(RowTransaction, FailedCommitDiscardsTheStagingAndKeepsTheLiveState) {
  Scripted t = open_new();
  const auto items = register_items(t.db);
  ASSERT_TRUE(t.db.insert(items, item(1, "one")));
  ASSERT_TRUE(t.db.begin_transaction());
  ASSERT_TRUE(t.db.insert(items, item(1, "uno")));
  ASSERT_TRUE(t.db.insert(items, item(2, "two")));

  int syncs = 0;
  t.shared->fail_if = [&](const std::string& w) { return w == "sync" && ++syncs == 1; };
  Status r = t.db.commit_txn_staging();
  ASSERT_FALSE(r);
  EXPECT_FALSE(t.db.in_transaction());
  EXPECT_EQ(name_of(t.db, items, 1), "one");
  EXPECT_EQ(name_of(t.db, items, 2), std::nullopt);

  t.shared->fail_if = nullptr;
  ASSERT_TRUE(t.db.insert(items, item(3, "three")));
  Result<Database> again = reopen(t.bytes());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(name_of(*again, items, 1), "one");
  EXPECT_EQ(name_of(*again, items, 2), std::nullopt);
  EXPECT_EQ(name_of(*again, items, 3), "three");
}

TEST(RowTransaction, RefusedWritesTakeNoIdFailedOnesDo) {
  Scripted t = open_new();
  const auto items = register_items(t.db);
  ASSERT_TRUE(t.db.insert(items, item(1, "one")));
  ASSERT_EQ(t.db.next_txn_id(), 2u);

  // The unique check refuses before an id is taken.
  EXPECT_FALSE(t.db.insert(items, item(2, "one")));
  EXPECT_EQ(t.db.next_txn_id(), 2u);

  // A write that fails at the store has used its id.
  t.shared->fail_if = [](const std::string& w) { return w.rfind("write", 0) == 0; };
  EXPECT_FALSE(t.db.insert(items, item(2, "two")));
  EXPECT_EQ(t.db.next_txn_id(), 3u);
  EXPECT_EQ(name_of(t.db, items, 2), std::nullopt);
  t.shared->fail_if = nullptr;

  const uint64_t end = t.bytes().size();
  ASSERT_TRUE(t.db.insert(items, item(2, "two")));
  EXPECT_EQ(marker_id(t.bytes(), segments_from(t.bytes(), end).front()), 4u);
}

TEST(RowTransaction, InsertOnAMinor3FileRaisesTheHeaderAtOnceEvenIfDiscarded) {
  Scripted old = open_scripted(layout(3));
  // A catalog change is not an insert: inside a transaction it writes nothing.
  ASSERT_TRUE(old.db.begin_transaction());
  const auto staged_items = register_items(old.db);
  EXPECT_THAT(old.log(), IsEmpty());
  ASSERT_TRUE(old.db.insert(staged_items, item(1, "one")));
  EXPECT_THAT(old.log(), ElementsAre("header 5", "sync"));
  old.db.rollback();
  EXPECT_EQ(old.db.format_minor(), 5);
  EXPECT_EQ(file_format::decode_header(old.bytes()).value().format_minor, 5);

  // The next commit raises it the rest of the way.
  old.log().clear();
  register_items(old.db);
  EXPECT_THAT(header_words(old.log()), ElementsAre("header 6", "sync"));
}

}  // namespace
}  // namespace quelm
