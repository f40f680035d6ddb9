// Opening a database: the layout of a new image, the 0.2 upgrade, header and
// superblock faults, the manifest check, tail recovery at open and the
// checkpoint fallbacks.
#include "db/open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/codec.h"
#include "checksum.h"
#include "db/database.h"
#include "file_format.h"
#include "index.h"
#include "record/payload_v2.h"
#include "segments/reader.h"
#include "segments/writer.h"
#include "superblock.h"
#include "support/fault_store.h"
#include "support/log_builder.h"
#include "support/names.h"
#include "txn.h"

namespace quelm {
namespace {

using db::LatestKey;

constexpr uint64_t kNewImageLen = 8274;

// ---------------------------------------------------------------------------
// Byte fixtures, written out by hand so that the layout is checked against
// the format itself rather than against the encoders.

Bytes hand_header(uint16_t minor, uint32_t header_len = 32, uint64_t reserved = 0) {
  Bytes h = {'Q', 'D', 'B', '0'};
  put_u16(h, 0);
  put_u16(h, minor);
  put_u32(h, header_len);
  put_u64(h, reserved);
  h.resize(32, 0);
  return h;
}

Bytes hand_superblock(uint64_t generation, uint64_t manifest_offset, uint32_t manifest_len) {
  Bytes sb = {'Q', 'S', 'B', '0'};
  put_u16(sb, 1);
  put_u16(sb, 0);
  put_u64(sb, generation);
  put_u64(sb, manifest_offset);
  put_u32(sb, manifest_len);
  put_u8(sb, 0);
  sb.resize(36, 0);
  put_u64(sb, 0);
  put_u32(sb, 0);
  put_u32(sb, checksum::crc32c(sb));
  sb.resize(4096, 0);
  return sb;
}

Bytes hand_segment(uint16_t type, ByteView payload) {
  Bytes s = {'Q', 'S', 'G', '0'};
  put_u16(s, 0);
  put_u16(s, type);
  put_u32(s, 32);
  put_u64(s, payload.size());
  put_u32(s, checksum::crc32c(payload));
  put_u8(s, 0);
  s.resize(28, 0);
  put_u32(s, checksum::crc32c(s));
  put_bytes(s, payload);
  return s;
}

Bytes hand_new_image(uint16_t minor) {
  Bytes img = hand_header(minor);
  put_bytes(img, hand_superblock(1, 0, 0));
  put_bytes(img, hand_superblock(2, 8224, 18));
  Bytes manifest;
  put_u16(manifest, 0);
  put_u64(manifest, 8224);
  put_u64(manifest, 50);
  put_bytes(img, hand_segment(3, manifest));
  return img;
}

// ---------------------------------------------------------------------------
// A small collection written as raw payloads: items {id: Int64 (primary),
// name: String}, unique index by_name on name.


Bytes create_items_payload() {
  return testing::create_items_payload({IndexDef{"by_name", FieldPath::single("name"), IndexKind::Unique}});
}

Bytes index_payload(int64_t id, const std::string& name) {
  return index::encode_index_payload(
      {IndexEntry{1, "by_name", IndexKind::Unique, IndexOp::Insert, ScalarValue::of_string(name).canonical_key_bytes(),
                  ScalarValue::of_i64(id).canonical_key_bytes()}});
}

std::vector<PendingSegment> insert_item(int64_t id, const std::string& name) {
  return {{SegmentType::Record, insert_item_payload(id, name)}, {SegmentType::Index, index_payload(id, name)}};
}

bool has_item(const Database& db, int64_t id) {
  return db.latest().contains(LatestKey{1, ScalarValue::of_i64(id).canonical_key_bytes()});
}

// ---------------------------------------------------------------------------
// Images and opening.

Result<Database> open_image(Bytes image, bool strict = false) {
  return db::open::open_with_store(std::string(db::MEMORY_PATH), std::make_unique<storage::VecStore>(std::move(image)),
                                   strict);
}

Bytes image_of(const Database& db) { return db.snapshot_bytes(); }

// An image holding the items collection and the given rows, one frame each.
Bytes image_with_items(std::initializer_list<int64_t> ids) {
  Database db = open_image({}).value();
  EXPECT_TRUE(db::WriteAccess(db).autocommit(std::vector<PendingSegment>{{SegmentType::Catalog, create_items_payload()}}));
  for (int64_t id : ids) EXPECT_TRUE(db::WriteAccess(db).autocommit(insert_item(id, concat("n", id))));
  return image_of(db);
}

uint64_t append_segment(Bytes& image, SegmentType type, ByteView payload) {
  storage::VecStore store(std::move(image));
  segments::writer::SegmentWriter writer(store, store.bytes().size());
  const uint64_t at = writer.append(SegmentHeader{type, 0, 0}, payload).value();
  image = store.take_bytes();
  return at;
}

// Writes `sb` into slot A (0) or B (1) of `image`.
void put_slot(Bytes& image, int slot, const Superblock& sb) {
  const auto raw = sb.encode();
  std::copy(raw.begin(), raw.end(), image.begin() + (slot == 0 ? 32 : 4128));
}

Superblock slot(const Bytes& image, int which) {
  const size_t at = which == 0 ? 32 : 4128;
  return superblock::decode_superblock(ByteView(image).subspan(at, 4096)).value();
}

struct OpenedThroughFaultStore {
  Result<Database> db;
  FaultCounters counters;
  Bytes after;
};

// Opens `image` through a FaultStore to count what the open wrote and synced.
OpenedThroughFaultStore open_counting(Bytes image, bool strict = false) {
  auto store = std::make_unique<FaultStore>(std::move(image));
  std::unique_ptr<FaultStore> view = store->share();
  Result<Database> db = db::open::open_with_store("x.qdb", std::move(store), strict);
  return {std::move(db), view->counters(), view->bytes()};
}

// ---------------------------------------------------------------------------
// Laying out a new image.

TEST(NewImage, EmptyStoreIsLaidOutByteForByte) {
  auto opened = open_counting({});
  ASSERT_TRUE(opened.db) << opened.db.error().text();
  ASSERT_EQ(opened.after.size(), kNewImageLen);
  EXPECT_EQ(opened.after, hand_new_image(6));

  const Database& db = *opened.db;
  EXPECT_EQ(db.format_minor(), 6);
  EXPECT_EQ(db.next_txn_id(), 0u);
  EXPECT_EQ(db.log_start(), 8224u);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.catalog().size(), 0u);
  EXPECT_TRUE(db.latest().empty());
  EXPECT_EQ(db.path(), "x.qdb");
  // The publish's sync and one more.
  EXPECT_EQ(opened.counters.syncs, 2u);
}

TEST(NewImage, LayoutFailureEndsTheOpenAndKeepsWhatWasWritten) {
  // The second write is the first of init_superblocks: the header stays.
  auto store = std::make_unique<FaultStore>();
  std::unique_ptr<FaultStore> view = store->share();
  view->arm(testing::FaultPlan::fail_write(2));
  Result<Database> db = db::open::open_with_store("x", std::move(store), false);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(view->bytes(), hand_header(6));
  // What is left is a header without superblocks, refused from then on.
  Result<Database> again = open_image(view->bytes());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().inner_text(), "truncated superblock: got 32 bytes, expected 8224");
}

TEST(NewImage, InitSuperblocksWritesBothSlotsAndTheLastPreLogByte) {
  storage::VecStore store;
  ASSERT_TRUE(db::open::init_superblocks(store));
  const Bytes& img = store.bytes();
  ASSERT_EQ(img.size(), 8224u);
  EXPECT_TRUE(std::all_of(img.begin(), img.begin() + 32, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Bytes(img.begin() + 32, img.begin() + 4128), hand_superblock(1, 0, 0));
  EXPECT_EQ(Bytes(img.begin() + 4128, img.end()), hand_superblock(0, 0, 0));
}

// ---------------------------------------------------------------------------
// Files on disk.

class FileOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "quelm-open-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  static Bytes read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
};

TEST_F(FileOpen, MissingFileIsCreatedWithTheNewLayout) {
  const std::string p = path("new.qdb");
  const mode_t old_mask = ::umask(022);
  Result<Database> db = Database::open(p);
  ::umask(old_mask);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(db->path(), p);
  EXPECT_FALSE(db->is_memory());
  EXPECT_EQ(read_file(p), hand_new_image(6));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileOpen, EmptyExistingFileIsLaidOutAndASoundFileIsLeftAlone) {
  const std::string p = path("empty.qdb");
  { std::ofstream touch(p); }
  {
    Result<Database> db = Database::open(p);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db::WriteAccess(*db).autocommit(std::vector<PendingSegment>{{SegmentType::Catalog, create_items_payload()}}));
    ASSERT_TRUE(db::WriteAccess(*db).autocommit(insert_item(5, "five")));
  }
  const Bytes before = read_file(p);
  ASSERT_GT(before.size(), kNewImageLen);
  Result<Database> db = Database::open(p);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_TRUE(db->catalog().lookup_name("items").has_value());
  EXPECT_TRUE(has_item(*db, 5));
  EXPECT_EQ(read_file(p), before);
}

TEST_F(FileOpen, OperatingSystemFailureIsAnIoError) {
  Result<Database> db = Database::open(path("no-such-dir/x.qdb"));
  ASSERT_FALSE(db);
  ASSERT_EQ(db.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(db.error().io().code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(path("no-such-dir")));
}

// ---------------------------------------------------------------------------
// Header faults: the open fails and writes nothing.

struct HeaderCase {
  const char* name;
  Bytes image;
  std::string text;  // inner text of the error
};

Bytes sized(Bytes head, size_t len) {
  head.resize(len, 0);
  return head;
}

TEST(OpenHeader, FaultsAreReportedAndNothingIsWritten) {
  Bytes bad_magic = hand_header(6);
  bad_magic[0] = 'X';
  const std::vector<HeaderCase> cases = {
      {"one byte", Bytes{0x51}, "truncated header: got 1 bytes, expected 32"},
      {"31 bytes", sized(hand_header(6), 31), "truncated header: got 31 bytes, expected 32"},
      {"bad magic", sized(bad_magic, 8274),
       DbError(FormatError::bad_magic(FormatError::Kind::BadMagic, {'X', 'D', 'B', '0'})).inner_text()},
      {"minor 7", sized(hand_header(7), 8274), "unsupported format version 0.7"},
      {"minor 1", sized(hand_header(1), 32), "unsupported format version 0.1"},
      {"minor 6, header only", hand_header(6), "truncated superblock: got 32 bytes, expected 8224"},
      {"minor 3, one byte short", sized(hand_header(3), 8223), "truncated superblock: got 8223 bytes, expected 8224"},
      {"minor 2, 33 bytes", sized(hand_header(2), 33), "unsupported format version 0.2"},
      {"minor 2, full image", sized(hand_header(2), 8274), "unsupported format version 0.2"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_counting(c.image);
    ASSERT_FALSE(opened.db);
    EXPECT_EQ(opened.db.error().kind(), DbError::Kind::Format);
    EXPECT_EQ(opened.db.error().inner_text(), c.text);
    EXPECT_EQ(opened.counters.writes, 0u);
    EXPECT_EQ(opened.counters.truncates, 0u);
    EXPECT_EQ(opened.after, c.image);
  }
}

TEST(OpenHeader, HeaderOnly02FileIsUpgradedTo03) {
  // The upgrade writes a fresh header: odd header_len and reserved go.
  auto opened = open_counting(hand_header(2, 77, 9));
  ASSERT_TRUE(opened.db) << opened.db.error().text();
  EXPECT_EQ(opened.db->format_minor(), 3);
  EXPECT_EQ(opened.after, hand_new_image(3));
  EXPECT_EQ(opened.counters.syncs, 2u);

  // It opens again as a minor-3 file without writing.
  auto again = open_counting(opened.after);
  ASSERT_TRUE(again.db) << again.db.error().text();
  EXPECT_EQ(again.db->format_minor(), 3);
  EXPECT_EQ(again.counters.writes, 0u);
  EXPECT_EQ(again.counters.syncs, 0u);
}

TEST(OpenHeader, OddHeaderFieldsOfAnExistingFileAreKept) {
  Bytes image = hand_new_image(5);
  const Bytes odd = hand_header(5, 0, 0xdeadbeef);
  std::copy(odd.begin(), odd.end(), image.begin());
  auto opened = open_counting(image);
  ASSERT_TRUE(opened.db) << opened.db.error().text();
  EXPECT_EQ(opened.db->format_minor(), 5);
  EXPECT_EQ(opened.after, image);
}

// ---------------------------------------------------------------------------
// Superblocks.

struct SlotCase {
  const char* name;
  std::optional<uint64_t> a;  // generation, or nullopt for a damaged slot
  std::optional<uint64_t> b;
  char live;  // 'A', 'B', or 0 when the open fails
};

TEST(Superblocks, LiveSlotSelection) {
  const std::vector<SlotCase> cases = {
      {"B newer", 1, 2, 'B'},
      {"A newer", 7, 3, 'A'},
      {"equal generations choose A", 5, 5, 'A'},
      {"A damaged, B older", std::nullopt, 1, 'B'},
      {"B damaged", 9, std::nullopt, 'A'},
      {"both damaged", std::nullopt, std::nullopt, 0},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = hand_new_image(6);
    // The slots are told apart by the manifest length each carries.
    auto fill = [&](int which, std::optional<uint64_t> generation) {
      Superblock sb;
      sb.generation = generation.value_or(100);
      sb.manifest_offset = 8224;
      sb.manifest_len = which == 0 ? 100 : 200;
      put_slot(image, which, sb);
      if (!generation) image[(which == 0 ? 32 : 4128) + 9] ^= 0x01;  // the checksum no longer matches
    };
    fill(0, c.a);
    fill(1, c.b);
    storage::VecStore store(image);
    Result<Superblock> live = db::open::read_and_select_superblock(store);
    Result<Database> db = open_image(image);
    if (c.live != 0) {
      ASSERT_TRUE(live) << live.error().text();
      EXPECT_EQ(live->manifest_len, c.live == 'A' ? 100u : 200u);
      EXPECT_EQ(live->generation, c.live == 'A' ? *c.a : *c.b);
      EXPECT_TRUE(db) << db.error().text();
    } else {
      ASSERT_FALSE(live);
      EXPECT_EQ(live.error().inner_text(), "superblock checksum mismatch");
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().inner_text(), "superblock checksum mismatch");
    }
  }
}

TEST(Superblocks, ShapeFaultsOfBothSlotsStillReadAsChecksumMismatch) {
  Bytes image = hand_new_image(6);
  image[32] = 'X';      // slot A: bad magic
  image[4128 + 4] = 7;  // slot B: version 7
  Result<Database> db = open_image(image);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is_format(FormatError::Kind::SuperblockChecksumMismatch));
}

// ---------------------------------------------------------------------------
// The manifest the live superblock names.

TEST(Manifest, FaultsAreIgnoredUnlessStrict) {
  const Bytes base = image_with_items({1});
  struct Case {
    const char* name;
    uint64_t offset;
    DbError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"at the end of the file", base.size(), DbError::Kind::Io, "read past end of VecStore"},
      {"past the end", base.size() + 4096, DbError::Kind::Io, "read past end of VecStore"},
      {"a TxnBegin segment", 8274, DbError::Kind::Format, "unsupported format version 0.0"},
      {"inside a payload", 8274 + 40, DbError::Kind::Format, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = base;
    Superblock sb = slot(image, 0).generation > slot(image, 1).generation ? slot(image, 0) : slot(image, 1);
    sb.generation += 1;
    sb.manifest_offset = c.offset;
    put_slot(image, slot(image, 0).generation < slot(image, 1).generation ? 0 : 1, sb);

    storage::VecStore store(image);
    Status direct = db::open::read_manifest(store, c.offset);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(direct.error().inner_text(), c.text);
    }

    auto lenient = open_counting(image);
    ASSERT_TRUE(lenient.db) << lenient.db.error().text();
    EXPECT_TRUE(has_item(*lenient.db, 1));
    EXPECT_EQ(lenient.counters.writes, 0u);

    Result<Database> strict = open_image(image, true);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), direct.error());
  }
}

TEST(Manifest, PayloadChecks) {
  Bytes image = hand_new_image(6);
  Bytes short_payload = {0, 0, 1, 2, 3};
  const uint64_t short_at = append_segment(image, SegmentType::Manifest, short_payload);
  Bytes v1;
  put_u16(v1, 1);
  v1.resize(18, 0);
  const uint64_t v1_at = append_segment(image, SegmentType::Manifest, v1);
  // A damaged length must not size a buffer: the claim of 2^60 bytes is
  // refused by the store, not allocated.
  Bytes huge = hand_segment(3, Bytes(18, 0));
  set_u64(huge.data() + 12, uint64_t{1} << 60);
  set_u32(huge.data() + 28, checksum::crc32c(ByteView(huge).first(28)));
  const uint64_t huge_at = image.size();
  put_bytes(image, huge);

  storage::VecStore store(image);
  EXPECT_TRUE(db::open::read_manifest(store, 8224));
  EXPECT_EQ(db::open::read_manifest(store, short_at).error().inner_text(),
            "truncated header: got 5 bytes, expected 18");
  EXPECT_EQ(db::open::read_manifest(store, v1_at).error().inner_text(), "unsupported format version 0.1");
  Status h = db::open::read_manifest(store, huge_at);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), DbError::Kind::Io);
}

// ---------------------------------------------------------------------------
// Tail recovery at open.

TEST(TailAtOpen, UnfinishedTailIsCutAndSynced) {
  const Bytes sound = image_with_items({1, 2});
  Bytes stray = sound;
  stray.insert(stray.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

  Bytes open_frame = sound;
  append_segment(open_frame, SegmentType::TxnBegin, txn::encode_txn_payload_v0(9));
  append_segment(open_frame, SegmentType::Record, insert_item_payload(3, "n3"));

  Bytes torn_segment = sound;
  const Bytes whole = hand_segment(2, insert_item_payload(3, "n3"));
  torn_segment.insert(torn_segment.end(), whole.begin(), whole.end() - 3);

  for (const Bytes* image : {&stray, &open_frame, &torn_segment}) {
    auto opened = open_counting(*image);
    ASSERT_TRUE(opened.db) << opened.db.error().text();
    EXPECT_EQ(opened.after, sound);
    EXPECT_EQ(opened.counters.truncates, 1u);
    EXPECT_EQ(opened.counters.syncs, 1u);
    EXPECT_EQ(opened.counters.writes, 0u);
    EXPECT_TRUE(has_item(*opened.db, 2));
    EXPECT_FALSE(has_item(*opened.db, 3));
  }
}

TEST(TailAtOpen, StrictOpenRefusesToCut) {
  const Bytes sound = image_with_items({1});
  Bytes stray = sound;
  stray.insert(stray.end(), {1, 2, 3});
  Bytes open_frame = sound;
  append_segment(open_frame, SegmentType::TxnBegin, txn::encode_txn_payload_v0(9));

  struct Case {
    const Bytes* image;
    std::string text;
  };
  for (const Case& c :
       {Case{&stray, concat("unclean log tail (strict open): torn_tail; safe truncate end offset ", sound.size())},
        Case{&open_frame, concat("unclean log tail (strict open): uncommitted_transaction; "
                                 "safe truncate end offset ",
                                 sound.size())}}) {
    auto opened = open_counting(*c.image, true);
    ASSERT_FALSE(opened.db);
    EXPECT_EQ(opened.db.error().inner_text(), c.text);
    EXPECT_EQ(opened.after, *c.image);
    EXPECT_EQ(opened.counters.truncates, 0u);
  }
  auto clean = open_counting(sound, true);
  EXPECT_TRUE(clean.db) << clean.db.error().text();
}

TEST(TailAtOpen, DamageInsideTheLogIsNotRepaired) {
  Bytes image = image_with_items({1, 2});
  // One bit of the first record's payload, in the middle of the log.
  storage::VecStore scan_store(image);
  auto metas = segments::reader::scan_segments(scan_store, 8224).value();
  auto record =
      std::find_if(metas.begin(), metas.end(), [](const auto& m) { return m.segment_type == SegmentType::Record; });
  ASSERT_NE(record, metas.end());
  image[record->offset + 32] ^= 0x40;

  auto opened = open_counting(image);
  ASSERT_FALSE(opened.db);
  EXPECT_EQ(opened.db.error().inner_text(), "segment payload checksum mismatch");
  EXPECT_EQ(opened.after, image);
  EXPECT_EQ(opened.counters.writes + opened.counters.truncates + opened.counters.syncs, 0u);
}

TEST(TailAtOpen, SoundFileOpensWithoutWritingAndHoldsItsState) {
  const Bytes image = image_with_items({1, 2, 3});
  auto opened = open_counting(image);
  ASSERT_TRUE(opened.db) << opened.db.error().text();
  EXPECT_EQ(opened.counters.writes + opened.counters.truncates + opened.counters.syncs, 0u);
  EXPECT_EQ(opened.db->catalog().lookup_name("items"), std::optional<catalog::CollectionId>(1));
  EXPECT_EQ(opened.db->latest().size(), 3u);
  EXPECT_EQ(opened.db->indexes().unique_lookup(1, "by_name", ScalarValue::of_string("n2").canonical_key_bytes()),
            std::optional<Bytes>(ScalarValue::of_i64(2).canonical_key_bytes()));
  EXPECT_EQ(opened.db->next_txn_id(), 0u);
}

// ---------------------------------------------------------------------------
// Checkpoints.

// The log: the items collection in frame 1; then a checkpoint that holds the
// collection and row 7 (which no frame holds), replaying from the frame of
// row 8 that follows it. Row 7 shows the checkpoint was used, row 8 that
// the tail after it was replayed.
struct CheckpointImage {
  Bytes image;
  uint64_t checkpoint_at = 0;
  uint32_t checkpoint_len = 0;
};

CheckpointImage image_with_checkpoint() {
  CheckpointImage out;
  Bytes image = image_with_items({});
  // The checkpoint's replay_from is where the next frame starts: right after
  // the checkpoint segment, whose length does not depend on replay_from.
  Bytes payload =
      testing::checkpoint_payload(0, {create_items_payload()}, {insert_item_payload(7, "n7")}, index_payload(7, "n7"));
  const uint64_t replay_from = image.size() + 32 + payload.size();
  payload = testing::checkpoint_payload(replay_from, {create_items_payload()}, {insert_item_payload(7, "n7")},
                                        index_payload(7, "n7"));
  out.checkpoint_at = append_segment(image, SegmentType::Checkpoint, payload);
  out.checkpoint_len = static_cast<uint32_t>(payload.size());
  EXPECT_EQ(image.size(), replay_from);

  Database db = open_image(image).value();
  EXPECT_TRUE(db::WriteAccess(db).autocommit(insert_item(8, "n8")));
  image = image_of(db);

  // Name the checkpoint in a superblock newer than both slots.
  const Superblock a = slot(image, 0);
  const Superblock b = slot(image, 1);
  Superblock sb = a.generation > b.generation ? a : b;
  sb.generation += 1;
  sb.checkpoint_offset = out.checkpoint_at;
  sb.checkpoint_len = out.checkpoint_len;
  put_slot(image, a.generation < b.generation ? 0 : 1, sb);
  out.image = std::move(image);
  return out;
}

TEST(Checkpoint, LoadedAndTheTailReplayedOnTop) {
  const CheckpointImage ck = image_with_checkpoint();
  auto opened = open_counting(ck.image);
  ASSERT_TRUE(opened.db) << opened.db.error().text();
  EXPECT_TRUE(has_item(*opened.db, 7));
  EXPECT_TRUE(has_item(*opened.db, 8));
  EXPECT_EQ(opened.counters.writes + opened.counters.truncates + opened.counters.syncs, 0u);
}

TEST(Checkpoint, FallbacksToTheFullReplay) {
  const CheckpointImage ck = image_with_checkpoint();
  storage::VecStore good(ck.image);
  ASSERT_TRUE(db::open::try_load_checkpoint_state(good, ck.checkpoint_at, ck.checkpoint_len).value().has_value());

  Bytes bad_crc = ck.image;
  bad_crc[ck.checkpoint_at + 32 + 3] ^= 0x01;

  struct Case {
    const char* name;
    const Bytes* image;
    uint64_t offset;
    uint32_t len;
    std::optional<std::string> fault;  // nullopt: no state and no fault
  };
  const std::vector<Case> cases = {
      {"offset 0", &ck.image, 0, ck.checkpoint_len, std::nullopt},
      {"length 0", &ck.image, ck.checkpoint_at, 0, std::nullopt},
      {"below the log", &ck.image, 4128, ck.checkpoint_len, std::nullopt},
      {"at the end", &ck.image, ck.image.size(), ck.checkpoint_len, std::nullopt},
      {"not a checkpoint", &ck.image, 8224, ck.checkpoint_len, std::nullopt},
      {"bad payload checksum", &bad_crc, ck.checkpoint_at, ck.checkpoint_len, "segment payload checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::VecStore store(*c.image);
    auto loaded = db::open::try_load_checkpoint_state(store, c.offset, c.len);
    if (c.fault) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().inner_text(), *c.fault);
    } else {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_FALSE(loaded->has_value());
    }

    // Through the open: the superblock names the same place, and the state
    // comes from the log alone (no row 7).
    Bytes image = *c.image;
    Superblock sb = slot(image, 0).generation > slot(image, 1).generation ? slot(image, 0) : slot(image, 1);
    sb.checkpoint_offset = c.offset;
    sb.checkpoint_len = c.len;
    put_slot(image, slot(image, 0).generation > slot(image, 1).generation ? 0 : 1, sb);
    Result<Database> db = open_image(image);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_FALSE(has_item(*db, 7));
    EXPECT_TRUE(has_item(*db, 8));
    Result<Database> strict = open_image(image, true);
    EXPECT_EQ(strict.has_value(), !c.fault.has_value());
  }
}

// The image with the checkpoint's replay offset changed, checksums kept sound.
Bytes with_replay_from(const CheckpointImage& ck, uint64_t replay_from) {
  Bytes image = ck.image;
  uint8_t* segment = image.data() + ck.checkpoint_at;
  set_u64(segment + 32 + 2, replay_from);
  set_u32(segment + 20, checksum::crc32c(ByteView(segment + 32, ck.checkpoint_len)));
  set_u32(segment + 28, checksum::crc32c(ByteView(segment, 28)));
  return image;
}

// An image whose log ends in a Temp segment (scratch data a spill left
// behind, which recovery keeps and replay passes over) holding `payload`;
// gives the offset of that payload.
uint64_t append_temp(Bytes& image, ByteView payload) {
  return append_segment(image, SegmentType::Temp, payload) + 32;
}

// A replay offset inside the log that is no segment boundary fails as the
// tail replay fails on what it finds there, strict or not.
TEST(Checkpoint, ReplayOffsetInsideASegmentFailsAsTheTailReplayDoes) {
  const CheckpointImage ck = image_with_checkpoint();
  // A Temp payload that is a segment header announcing 1000 payload bytes
  // the file does not hold.
  CheckpointImage past_end = ck;
  const Bytes announcing = hand_segment(2, Bytes(1000, 0x5a));
  const uint64_t fake_header_at = append_temp(past_end.image, ByteView(announcing).first(32));

  struct Case {
    const char* name;
    const CheckpointImage* image;
    uint64_t replay_from;
    std::string fault;
  };
  const Case cases[] = {
      {"inside the checkpoint's header", &ck, ck.checkpoint_at + 1,
       "format error: bad segment magic bytes: expected \"QSG0\", got [53, 47, 30, 00]"},
      {"ten bytes before the end", &ck, ck.image.size() - 10,
       "format error: truncated segment header: got 10 bytes, expected 32"},
      {"a header inside a payload announcing bytes past the end", &past_end, fake_header_at,
       "format error: segment payload extends past end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool strict : {false, true}) {
      Result<Database> db = open_image(with_replay_from(*c.image, c.replay_from), strict);
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().text(), c.fault);
    }
  }
}

// An offset the tail replay would pass over (below the log or past its end),
// or one inside a segment whose bytes happen to replay, would have every
// later open skip or misread the commits after it: such an image is refused,
// strict or not. The end of the log itself is a boundary.
TEST(Checkpoint, ReplayOffsetTheReplayAcceptsButNoBoundaryIsRefused) {
  const CheckpointImage ck = image_with_checkpoint();
  // A Temp payload that is itself a whole Temp segment, ending the log: a
  // replay from inside the outer one meets a sound segment, then the end.
  CheckpointImage nested = ck;
  const uint64_t inner_at = append_temp(nested.image, hand_segment(9, Bytes{1, 2, 3}));

  struct Case {
    const char* name;
    const CheckpointImage* image;
    uint64_t replay_from;
  };
  const Case refused[] = {
      {"zero", &ck, 0},
      {"below the log", &ck, file_format::LOG_START - 1},
      {"one past the end", &ck, ck.image.size() + 1},
      {"far past the end", &ck, uint64_t{1} << 62},
      {"a segment inside a payload", &nested, inner_at},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    for (bool strict : {false, true}) {
      Result<Database> db = open_image(with_replay_from(*c.image, c.replay_from), strict);
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().text(), concat("format error: checkpoint replay offset ", c.replay_from,
                                          " is not a segment boundary of the log (which ends at ",
                                          c.image->image.size(), ")"));
    }
  }

  // At the end of the log: nothing to replay now (row 8 is not in the
  // checkpoint), and what is committed afterwards is replayed next time.
  const uint64_t end = ck.image.size();
  Database at_end = open_image(with_replay_from(ck, end)).value();
  EXPECT_TRUE(has_item(at_end, 7));
  EXPECT_FALSE(has_item(at_end, 8));
  ASSERT_TRUE(db::WriteAccess(at_end).autocommit(insert_item(9, "n9")));
  Database again = open_image(image_of(at_end)).value();
  EXPECT_TRUE(has_item(again, 7));
  EXPECT_TRUE(has_item(again, 9));
}

TEST(Checkpoint, DamagedLengthIsRefusedWithoutAllocatingIt) {
  CheckpointImage ck = image_with_checkpoint();
  Bytes image = ck.image;
  set_u64(image.data() + ck.checkpoint_at + 12, uint64_t{1} << 62);
  set_u32(image.data() + ck.checkpoint_at + 28, checksum::crc32c(ByteView(image).subspan(ck.checkpoint_at, 28)));
  storage::VecStore store(image);
  auto loaded = db::open::try_load_checkpoint_state(store, ck.checkpoint_at, ck.checkpoint_len);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), DbError::Kind::Io);
}

// ---------------------------------------------------------------------------
// Reopening.

TEST(Reopen, StateSurvivesAndTransactionIdsStartAgain) {
  Bytes image = image_with_items({1, 2});
  Database db = open_image(image).value();
  EXPECT_EQ(db.next_txn_id(), 0u);
  ASSERT_TRUE(db::WriteAccess(db).autocommit(insert_item(3, "n3")));
  EXPECT_EQ(db.next_txn_id(), 1u);

  Database again = open_image(image_of(db)).value();
  EXPECT_EQ(again.next_txn_id(), 0u);
  EXPECT_FALSE(again.in_transaction());
  for (int64_t id : {1, 2, 3}) EXPECT_TRUE(has_item(again, id)) << id;
}

}  // namespace
}  // namespace quelm
