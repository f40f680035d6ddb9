#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "checksum.h"
#include "file_format.h"
#include "manifest.h"
#include "publish.h"
#include "segments/header.h"
#include "segments/reader.h"
#include "storage.h"
#include "superblock.h"
#include "support/fault_store.h"
#include "support/names.h"

namespace quelm {
namespace {

using file_format::SUPERBLOCK_A_OFFSET;
using file_format::SUPERBLOCK_B_OFFSET;
using file_format::SUPERBLOCK_SLOT_LEN;
using publish::append_manifest_and_publish_with_checkpoint;
using publish::CheckpointLocation;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

enum class Slot { A, B };

uint64_t slot_offset(Slot s) { return s == Slot::A ? SUPERBLOCK_A_OFFSET : SUPERBLOCK_B_OFFSET; }

Bytes slot_bytes(const Bytes& image, Slot s) {
  const auto from = image.begin() + static_cast<long>(slot_offset(s));
  return Bytes(from, from + SUPERBLOCK_SLOT_LEN);
}

// How a slot of a test image is filled.
struct SlotFill {
  enum class Kind { Valid, Zeros, BadChecksum, Version0 } kind = Kind::Valid;
  Superblock sb{};

  static SlotFill valid(Superblock sb) { return {Kind::Valid, sb}; }
  static SlotFill zeros() { return {Kind::Zeros, {}}; }
  static SlotFill bad_checksum(Superblock sb) { return {Kind::BadChecksum, sb}; }
  static SlotFill version0(Superblock sb) { return {Kind::Version0, sb}; }
};

Superblock sb_gen(uint64_t generation, uint64_t ckpt_offset = 0, uint32_t ckpt_len = 0) {
  Superblock sb{};
  sb.generation = generation;
  sb.manifest_offset = LOG_START;
  sb.manifest_len = 18;
  sb.checkpoint_offset = ckpt_offset;
  sb.checkpoint_len = ckpt_len;
  return sb;
}

void fill_slot(Bytes& image, Slot s, const SlotFill& fill) {
  uint8_t* p = image.data() + slot_offset(s);
  switch (fill.kind) {
    case SlotFill::Kind::Zeros:
      std::fill(p, p + SUPERBLOCK_SLOT_LEN, 0);
      break;
    case SlotFill::Kind::Valid:
    case SlotFill::Kind::BadChecksum: {
      const auto enc = fill.sb.encode();
      std::copy(enc.begin(), enc.end(), p);
      if (fill.kind == SlotFill::Kind::BadChecksum) p[8] ^= 0x01;
      break;
    }
    case SlotFill::Kind::Version0: {
      // The older layout: no checkpoint fields, checksum of bytes 0..31 at 32.
      std::fill(p, p + SUPERBLOCK_SLOT_LEN, 0);
      std::copy(superblock::SUPERBLOCK_MAGIC.begin(), superblock::SUPERBLOCK_MAGIC.end(), p);
      set_u64(p + 8, fill.sb.generation);
      set_u64(p + 16, fill.sb.manifest_offset);
      set_u32(p + 24, fill.sb.manifest_len);
      set_u32(p + 32, checksum::crc32c(ByteView(p, 32)));
      break;
    }
  }
}

// File header and both slots; the log is empty.
Bytes image_with(const SlotFill& a, const SlotFill& b) {
  Bytes image(LOG_START, 0);
  const auto header = file_format::FileHeader{}.encode();
  std::copy(header.begin(), header.end(), image.begin());
  fill_slot(image, Slot::A, a);
  fill_slot(image, Slot::B, b);
  return image;
}

// A freshly laid-out image: generation 1 in A, 0 in B.
Bytes new_image() { return image_with(SlotFill::valid(sb_gen(1)), SlotFill::valid(sb_gen(0))); }

std::optional<Superblock> decode_slot(const Bytes& image, Slot s) {
  if (image.size() < slot_offset(s) + SUPERBLOCK_SLOT_LEN) return std::nullopt;
  auto sb = superblock::decode_superblock(slot_bytes(image, s));
  if (!sb) return std::nullopt;
  return *sb;
}

// The superblock a reader opening `image` takes as live: the higher
// generation, A on a tie, whichever decodes when only one does.
std::optional<Superblock> live_superblock(const Bytes& image) {
  auto a = decode_slot(image, Slot::A);
  auto b = decode_slot(image, Slot::B);
  if (a && b) return a->generation < b->generation ? b : a;
  return a ? a : b;
}

Superblock expected_superblock(uint64_t generation, uint64_t manifest_offset,
                               uint64_t ckpt_offset = 0, uint32_t ckpt_len = 0) {
  Superblock sb = sb_gen(generation, ckpt_offset, ckpt_len);
  sb.manifest_offset = manifest_offset;
  return sb;
}

void expect_manifest_segment_at(const Bytes& image, uint64_t offset) {
  storage::VecStore view(image);
  auto metas = segments::reader::scan_segments(view, offset);
  ASSERT_TRUE(metas) << metas.error().text();
  ASSERT_EQ(metas->size(), 1u);
  EXPECT_EQ((*metas)[0].segment_type, segments::header::SegmentType::Manifest);
  EXPECT_EQ((*metas)[0].payload_len, 18u);
  auto payload = segments::reader::read_segment_payload(view, (*metas)[0]);
  ASSERT_TRUE(payload);
  auto m = manifest::decode_manifest_v0(*payload);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (manifest::ManifestV0{offset, 50}));
}

TEST(Publish, FirstPublishOnANewImageWritesBThenAlternates) {
  storage::VecStore store(new_image());

  auto first = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, expected_superblock(2, LOG_START));
  ASSERT_EQ(store.bytes().size(), LOG_START + 50);

  // The whole 50-byte manifest segment, byte for byte.
  const Bytes manifest_segment = {
      'Q',  'S',  'G',  '0',  0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x00, 0x12,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55, 0xc6, 0x6a, 0x37, 0x00, 0x00,
      0x00, 0x00, 0x8d, 0xbf, 0x5b, 0xcd,  // header, checksum of bytes 0..27 last
      0x00, 0x00,                          // manifest version 0
      0x20, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // segment_offset 8224
      0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // segment_len 50
  };
  EXPECT_EQ(Bytes(store.bytes().begin() + LOG_START, store.bytes().end()), manifest_segment);

  const auto b_written = first->encode();
  EXPECT_EQ(slot_bytes(store.bytes(), Slot::B), Bytes(b_written.begin(), b_written.end()));
  EXPECT_EQ(slot_bytes(store.bytes(), Slot::A), slot_bytes(new_image(), Slot::A));

  auto second = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, expected_superblock(3, LOG_START + 50));
  EXPECT_EQ(decode_slot(store.bytes(), Slot::A), *second);
  EXPECT_EQ(decode_slot(store.bytes(), Slot::B), *first);
  expect_manifest_segment_at(store.bytes(), LOG_START + 50);

  auto third = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(*third, expected_superblock(4, LOG_START + 100));
  EXPECT_EQ(decode_slot(store.bytes(), Slot::B), *third);
  EXPECT_EQ(decode_slot(store.bytes(), Slot::A), *second);
}

TEST(Publish, WritesTheOlderOrInvalidSlotAndCarriesTheNewersFields) {
  struct Case {
    const char* name;
    SlotFill a, b;
    Slot written;
    uint64_t generation;
    uint64_t ckpt_offset;
    uint32_t ckpt_len;
  };
  const Case cases[] = {
      {"equal generations write B, carry A", SlotFill::valid(sb_gen(5, 100, 7)),
       SlotFill::valid(sb_gen(5, 200, 9)), Slot::B, 6, 100, 7},
      {"A older", SlotFill::valid(sb_gen(3, 100, 7)), SlotFill::valid(sb_gen(7, 200, 9)), Slot::A, 8,
       200, 9},
      {"B older", SlotFill::valid(sb_gen(7, 100, 7)), SlotFill::valid(sb_gen(3, 200, 9)), Slot::B, 8,
       100, 7},
      {"only A valid, even when older", SlotFill::valid(sb_gen(2, 100, 7)),
       SlotFill::bad_checksum(sb_gen(9, 200, 9)), Slot::B, 3, 100, 7},
      {"only B valid", SlotFill::zeros(), SlotFill::valid(sb_gen(4, 200, 9)), Slot::A, 5, 200, 9},
      {"neither valid", SlotFill::bad_checksum(sb_gen(8, 100, 7)), SlotFill::zeros(), Slot::B, 1, 0, 0},
      {"version 0 slot carries no checkpoint", SlotFill::version0(sb_gen(4)),
       SlotFill::valid(sb_gen(2, 200, 9)), Slot::B, 5, 0, 0},
      {"generation saturates", SlotFill::valid(sb_gen(kMax, 100, 7)), SlotFill::valid(sb_gen(1)),
       Slot::B, kMax, 100, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = image_with(c.a, c.b);
    storage::VecStore store(before);
    auto sb = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
    ASSERT_TRUE(sb) << sb.error().text();
    EXPECT_EQ(*sb, expected_superblock(c.generation, LOG_START, c.ckpt_offset, c.ckpt_len));

    const Slot other = c.written == Slot::A ? Slot::B : Slot::A;
    EXPECT_EQ(decode_slot(store.bytes(), c.written), *sb);
    EXPECT_EQ(slot_bytes(store.bytes(), other), slot_bytes(before, other));
    expect_manifest_segment_at(store.bytes(), LOG_START);
  }
}

TEST(Publish, AGivenCheckpointReplacesTheCarriedOne) {
  storage::VecStore store(
      image_with(SlotFill::valid(sb_gen(1, 100, 7)), SlotFill::valid(sb_gen(0, 200, 9))));
  auto sb = append_manifest_and_publish_with_checkpoint(store, LOG_START,
                                                        CheckpointLocation{9000, 33});
  ASSERT_TRUE(sb) << sb.error().text();
  EXPECT_EQ(*sb, expected_superblock(2, LOG_START, 9000, 33));
  EXPECT_EQ(decode_slot(store.bytes(), Slot::B), *sb);
}

TEST(Publish, ManifestGoesAtTheStoreEndOrTheMinimumOffsetWhicheverIsLater) {
  {
    // A store ending inside slot B's unused tail: the gap up to the minimum
    // offset becomes zero bytes and the manifest names 8224.
    Bytes image = new_image();
    image.resize(8000);
    storage::VecStore store(image);
    auto sb = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
    ASSERT_TRUE(sb) << sb.error().text();
    EXPECT_EQ(sb->manifest_offset, LOG_START);
    EXPECT_EQ(sb->generation, 2u);
    ASSERT_EQ(store.bytes().size(), LOG_START + 50);
    EXPECT_EQ(Bytes(store.bytes().begin() + 8000, store.bytes().begin() + LOG_START),
              Bytes(LOG_START - 8000, 0));
    expect_manifest_segment_at(store.bytes(), LOG_START);
  }
  {
    Bytes image = new_image();
    image.resize(9000, 0xee);
    storage::VecStore store(image);
    auto sb = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
    ASSERT_TRUE(sb) << sb.error().text();
    EXPECT_EQ(sb->manifest_offset, 9000u);
    expect_manifest_segment_at(store.bytes(), 9000);
  }
  {
    // An empty store: no slot decodes, so B gets generation 1.
    storage::VecStore store;
    auto sb = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
    ASSERT_TRUE(sb) << sb.error().text();
    EXPECT_EQ(*sb, expected_superblock(1, LOG_START));
    EXPECT_EQ(decode_slot(store.bytes(), Slot::B), *sb);
    EXPECT_EQ(decode_slot(store.bytes(), Slot::A), std::nullopt);
  }
}

TEST(Publish, CostsThreeWritesTwoReadsAndOneSync) {
  FaultStore store(new_image());
  ASSERT_TRUE(append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt));
  EXPECT_EQ(store.counters(), (testing::FaultCounters{3, 1, 0, 2}));
  // The sync made all of it durable.
  EXPECT_EQ(store.durable_bytes(), store.bytes());
}

TEST(Publish, AFailureBeforeTheSyncLeavesThePreviousStateReadable) {
  // The state before the failing publish: B holds generation 2, the live one.
  Bytes published;
  Superblock previous;
  {
    storage::VecStore store(new_image());
    auto sb = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
    ASSERT_TRUE(sb);
    previous = *sb;
    published = store.bytes();
  }
  ASSERT_EQ(live_superblock(published), previous);

  struct Case {
    const char* name;
    FaultPlan plan;
    // The new superblock's checksummed bytes reached the running image, so a
    // reader of that image (no power loss) already sees the new state.
    bool new_state_visible;
  };
  const Case cases[] = {
      {"manifest header fails", FaultPlan::fail_write(1), false},
      {"manifest payload torn", FaultPlan::tear_write(2, 5), false},
      {"superblock write fails", FaultPlan::fail_write(3), false},
      {"superblock torn inside its checksummed bytes", FaultPlan::tear_write(3, 30), false},
      {"crash after the superblock's first 2048 bytes", FaultPlan::crash_at_write(3, 2048), true},
      {"sync fails", FaultPlan::fail_sync(1), true},
      {"crash at the sync", FaultPlan::crash_at_sync(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultStore store(published);
    store.arm(c.plan);
    auto sb = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
    ASSERT_FALSE(sb);
    ASSERT_EQ(sb.error().kind(), DbError::Kind::Io);
    EXPECT_EQ(sb.error().io(), IoError::os(EIO));

    // The live slot was never touched, in the running image or after a
    // power loss.
    const Bytes current = store.bytes();
    EXPECT_EQ(slot_bytes(current, Slot::B), slot_bytes(published, Slot::B));
    if (c.new_state_visible) {
      EXPECT_EQ(live_superblock(current)->generation, previous.generation + 1);
    } else {
      EXPECT_EQ(live_superblock(current), previous);
    }
    store.power_loss();
    EXPECT_EQ(live_superblock(store.bytes()), previous);
    EXPECT_EQ(slot_bytes(store.bytes(), Slot::B), slot_bytes(published, Slot::B));
  }
}

TEST(Publish, StoreFailuresBeforeWritingAreReturned) {
  FaultStore store(new_image());
  store.arm(FaultPlan::crash_at_write(1));
  ASSERT_FALSE(store.write_all_at(0, Bytes{1}));
  auto sb = append_manifest_and_publish_with_checkpoint(store, LOG_START, std::nullopt);
  ASSERT_FALSE(sb);
  ASSERT_EQ(sb.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(sb.error().io(), IoError::os(EIO));
}

}  // namespace
}  // namespace quelm
