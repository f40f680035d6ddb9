#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "checksum.h"
#include "segments/header.h"
#include "segments/reader.h"
#include "segments/writer.h"
#include "spill.h"
#include "storage.h"
#include "support/fault_store.h"
#include "support/names.h"
#include "support/temp_file.h"

namespace quelm {
namespace {

using spill::TempSpillFile;

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

TEST(TempSpillFile, AppendsReadsAndCutsTheFileBack) {
  const Bytes original = pattern(10000);
  TempFile file(original);
  storage::FileStore db_store = file.store();
  // The database's own handle caches the page holding the file's end.
  Bytes last(100);
  ASSERT_TRUE(db_store.read_exact_at(9900, last));

  const Bytes payloads[] = {pattern(100, 3), pattern(20000, 5), Bytes{}};
  {
    storage::FileStore spill_store = file.store();
    const uint64_t base_len = *spill_store.len();
    ASSERT_EQ(base_len, 10000u);
    TempSpillFile spill(std::move(spill_store), base_len);
    EXPECT_EQ(spill.base_len(), 10000u);

    std::vector<SegmentMeta> expected;
    uint64_t next = base_len;
    for (const Bytes& p : payloads) {
      auto at = spill.append_temp_segment(p);
      ASSERT_TRUE(at) << at.error().text();
      EXPECT_EQ(*at, next);
      expected.push_back(SegmentMeta{next, p.size(), checksum::crc32c(p), SegmentType::Temp});
      next += 32 + p.size();
    }
    for (size_t i = 0; i < std::size(payloads); ++i) {
      auto got = spill.read_temp_payload(expected[i].offset, payloads[i].size());
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, payloads[i]);
    }

    // The runs are real segments in the file. The database's handle sees the
    // file grow, but not the new bytes through its cache, which is why it
    // must never read past its log while a spill file lives.
    EXPECT_EQ(*db_store.len(), next);
    const storage::FileStore fresh = file.store();
    auto scanned = segments::reader::scan_segments(fresh, base_len);
    ASSERT_TRUE(scanned) << scanned.error().text();
    EXPECT_EQ(*scanned, expected);
  }

  EXPECT_EQ(file.contents(), original);
  EXPECT_EQ(*db_store.len(), 10000u);
}

TEST(TempSpillFile, DestructionCutsBackAndSyncsIgnoringFailures) {
  const Bytes original = pattern(300);
  struct Case {
    const char* name;
    FaultPlan plan;
    uint64_t current_len;  // image length after destruction
    uint64_t durable_len;  // image length after a power loss
  };
  const uint64_t grown = 300 + 32 + 50;
  const Case cases[] = {
      {"no fault", FaultPlan{}, 300, 300},
      {"truncate fails, the sync still runs", FaultPlan::fail_truncate(1), grown, grown},
      {"sync fails", FaultPlan::fail_sync(1), 300, 300 /* initial image was durable */},
      {"crash at the truncate", FaultPlan::crash_at_truncate(1), grown, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultStore observer(original);
    {
      TempSpillFile spill(observer.share(), 300);
      ASSERT_TRUE(spill.append_temp_segment(pattern(50)));
      observer.arm(c.plan);
    }
    EXPECT_EQ(observer.bytes().size(), c.current_len);
    const auto counters = observer.counters();
    EXPECT_EQ(counters.truncates, 1u);
    EXPECT_EQ(counters.syncs, c.plan.op == FaultPlan::Op::Truncate &&
                                      c.plan.effect == FaultPlan::Effect::Crash
                                  ? 0u
                                  : 1u);
    observer.power_loss();
    EXPECT_EQ(observer.bytes().size(), c.durable_len);
  }
}

TEST(TempSpillFile, StoreFailuresAreReturnedAndTheFileIsStillCutBack) {
  const Bytes original = pattern(300);
  struct Case {
    const char* name;
    FaultPlan plan;
  };
  const Case cases[] = {
      {"header write fails", FaultPlan::fail_write(1)},
      {"payload write torn", FaultPlan::tear_write(2, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultStore observer(original);
    {
      TempSpillFile spill(observer.share(), 300);
      observer.arm(c.plan);
      auto at = spill.append_temp_segment(pattern(50));
      ASSERT_FALSE(at);
      ASSERT_EQ(at.error().kind(), DbError::Kind::Io);
      EXPECT_EQ(at.error().io(), IoError::os(EIO));
    }
    EXPECT_EQ(observer.bytes(), original);
  }

  TempSpillFile spill(std::make_unique<storage::VecStore>(original), 300);
  auto past = spill.read_temp_payload(300, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().io(), IoError::eof("read past end of VecStore"));
  // A corrupt run length cannot make the read reserve memory for it.
  auto huge = spill.read_temp_payload(0, uint64_t{1} << 40);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().io(), IoError::eof("read past end of VecStore"));
}

TEST(TempSpillFile, AMovedFromSpillFileHoldsNoStore) {
  FaultStore observer(pattern(300));
  {
    TempSpillFile first(observer.share(), 300);
    ASSERT_TRUE(first.append_temp_segment(pattern(10)));
    TempSpillFile second(std::move(first));

    // The moved-from one is an internal misuse, not an expected failure.
    try {
      (void)first.append_temp_segment(pattern(10));  // NOLINT(bugprone-use-after-move)
      ADD_FAILURE() << "append on a moved-from spill file returned";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "spill store already taken");
    }
    EXPECT_THROW((void)first.read_temp_payload(300, 10), InternalError);

    auto again = second.append_temp_segment(pattern(20));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, 300u + 32 + 10);
  }
  // Released exactly once, by the spill file that held the store.
  EXPECT_EQ(observer.counters().truncates, 1u);
  EXPECT_EQ(observer.bytes().size(), 300u);
}

TEST(TempSpillFile, MoveAssignmentReleasesTheTargetsOwnRunsFirst) {
  FaultStore a(pattern(100));
  FaultStore b(pattern(200));
  {
    TempSpillFile target(a.share(), 100);
    ASSERT_TRUE(target.append_temp_segment(pattern(10)));
    TempSpillFile source(b.share(), 200);
    ASSERT_TRUE(source.append_temp_segment(pattern(10)));

    target = std::move(source);
    EXPECT_EQ(a.bytes().size(), 100u);
    EXPECT_EQ(a.counters().syncs, 1u);
    EXPECT_EQ(b.bytes().size(), 242u);
    EXPECT_EQ(target.base_len(), 200u);
  }
  EXPECT_EQ(b.bytes().size(), 200u);
}

// A run is used only when its header describes it and its checksum holds.
TEST(TempSpillFile, CheckedReadsRefuseARunThatReadsBackWrong) {
  const Bytes original = pattern(300);
  const Bytes payload = pattern(64, 9);
  struct Case {
    const char* name;
    uint64_t damage_at;  // offset from the segment's start; 0 leaves it whole
    uint64_t length;     // asked for
    SegmentType type;    // written
  };
  const Case cases[] = {
      {"whole", 0, 64, SegmentType::Temp},
      {"payload byte changed", 32 + 40, 64, SegmentType::Temp},
      {"stored checksum changed", 20, 64, SegmentType::Temp},
      {"magic changed", 1, 64, SegmentType::Temp},
      {"length asked differs", 0, 63, SegmentType::Temp},
      {"not a Temp segment", 0, 64, SegmentType::Record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_unique<storage::VecStore>(original);
    segments::writer::SegmentWriter writer(*store, 300);
    ASSERT_TRUE(writer.append(segments::header::SegmentHeader{c.type}, payload));
    if (c.damage_at != 0) {
      Bytes byte(1);
      ASSERT_TRUE(store->read_exact_at(300 + c.damage_at, byte));
      byte[0] ^= 0x40;
      ASSERT_TRUE(store->write_all_at(300 + c.damage_at, byte));
    }
    TempSpillFile spill(std::move(store), 300);
    Result<Bytes> got = spill.read_checked_temp_payload(300, c.length);
    if (c.damage_at == 0 && c.length == 64 && c.type == SegmentType::Temp) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, payload);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), DbError::Kind::Io);
    EXPECT_EQ(got.error().text(), "i/o error: spill run read back damaged");
  }

  // A range past the end is the store's own error.
  TempSpillFile spill(std::make_unique<storage::VecStore>(original), 300);
  Result<Bytes> past = spill.read_checked_temp_payload(290, 10);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().io(), IoError::eof("read past end of VecStore"));
}

}  // namespace
}  // namespace quelm
