#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "checksum.h"
#include "file_format.h"
#include "segments/header.h"
#include "segments/reader.h"
#include "segments/writer.h"
#include "storage.h"
#include "support/fault_store.h"
#include "support/names.h"

namespace quelm {
namespace {

using segments::writer::SegmentWriter;

Bytes tail_from(const Bytes& image, uint64_t from) {
  return Bytes(image.begin() + static_cast<long>(from), image.end());
}

TEST(SegmentWriter, WritesTheExactSegmentBytes) {
  storage::VecStore store(Bytes(LOG_START, 0));
  SegmentWriter writer(store, LOG_START);

  // The header's own length and checksum fields are recomputed from the payload.
  const SegmentHeader ignored{SegmentType::Record, 999, 0xdeadbeef};
  auto at = writer.append(ignored, as_bytes("abc"));
  ASSERT_TRUE(at) << at.error().text();
  EXPECT_EQ(*at, LOG_START);
  EXPECT_EQ(writer.pos(), LOG_START + 35);

  const Bytes expected = {
      'Q',  'S',  'G',  '0',                           // magic
      0x00, 0x00,                                      // version 0
      0x02, 0x00,                                      // Record
      0x20, 0x00, 0x00, 0x00,                          // header length 32
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // payload length
      0xb7, 0x3f, 0x4b, 0x36,                          // CRC-32C of "abc"
      0x00, 0x00, 0x00, 0x00,                          // flags, zero
      0xcf, 0x05, 0x3f, 0x9e,                          // CRC-32C of bytes 0..27
      'a',  'b',  'c'};
  EXPECT_EQ(tail_from(store.bytes(), LOG_START), expected);
}

TEST(SegmentWriter, AppendsBackToBackAndScansBack) {
  storage::VecStore store(Bytes(LOG_START, 0));
  SegmentWriter writer(store, LOG_START);
  const std::vector<std::pair<SegmentType, Bytes>> segments = {
      {SegmentType::TxnBegin, Bytes(24, 1)},
      {SegmentType::Record, Bytes{}},
      {SegmentType::Index, Bytes(20000, 0xab)},
      {SegmentType::TxnCommit, Bytes(24, 2)},
  };

  std::vector<SegmentMeta> expected;
  uint64_t next = LOG_START;
  for (const auto& [type, payload] : segments) {
    auto at = writer.append(SegmentHeader{type}, payload);
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_EQ(*at, next);
    expected.push_back(SegmentMeta{next, payload.size(), checksum::crc32c(payload), type});
    next += 32 + payload.size();
    EXPECT_EQ(writer.pos(), next);
  }
  EXPECT_EQ(store.bytes().size(), next);
  EXPECT_EQ(expected[1].payload_crc, 0u);

  auto scanned = segments::reader::scan_segments(store, LOG_START);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(*scanned, expected);
  for (size_t i = 0; i < segments.size(); ++i) {
    auto payload = segments::reader::read_segment_payload(store, expected[i]);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(*payload, segments[i].second);
  }
}

TEST(SegmentWriter, WritesTwoStoreWritesPerSegmentAndNeverSyncs) {
  FaultStore store(Bytes(LOG_START, 0));
  SegmentWriter writer(store, LOG_START);
  ASSERT_TRUE(writer.append(SegmentHeader{SegmentType::Record}, Bytes(10, 1)));
  ASSERT_TRUE(writer.append(SegmentHeader{SegmentType::Index}, Bytes(10, 2)));
  const auto c = store.counters();
  EXPECT_EQ(c.writes, 4u);
  EXPECT_EQ(c.syncs, 0u);
  // Nothing of it is durable until someone syncs.
  EXPECT_EQ(store.durable_bytes().size(), LOG_START);
}

// More segments than one batch of headers: the store sees the writes that
// one append per segment makes, in order, and the same bytes.
TEST(SegmentWriter, AppendAllMakesTheWritesOfOneAppendEach) {
  std::vector<Bytes> payloads;
  std::vector<std::pair<SegmentType, ByteView>> segments;
  for (size_t i = 0; i < 1100; ++i) payloads.push_back(Bytes(i % 5 == 0 ? 0 : i % 90, static_cast<uint8_t>(i)));
  for (size_t i = 0; i < payloads.size(); ++i) {
    segments.emplace_back(i % 2 ? SegmentType::Index : SegmentType::Record, payloads[i]);
  }

  FaultStore one_by_one(Bytes(LOG_START, 0));
  SegmentWriter single(one_by_one, LOG_START);
  for (const auto& [type, payload] : segments) ASSERT_TRUE(single.append(SegmentHeader{type}, payload));

  FaultStore together(Bytes(LOG_START, 0));
  SegmentWriter all(together, LOG_START);
  ASSERT_TRUE(all.append_all(segments));
  EXPECT_EQ(all.pos(), single.pos());
  EXPECT_EQ(together.bytes(), one_by_one.bytes());
  EXPECT_EQ(together.counters(), one_by_one.counters());
  EXPECT_EQ(together.counters().writes, 2 * segments.size());

  // The first failure ends the run: nothing after it is written.
  FaultStore failing(Bytes(LOG_START, 0));
  failing.arm(FaultPlan::fail_write(1030));
  SegmentWriter cut(failing, LOG_START);
  Status r = cut.append_all(segments);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io(), IoError::os(EIO));
  EXPECT_EQ(failing.counters().writes, 1030u);
}

TEST(SegmentWriter, FailedWritesAreReturnedAndLeaveWhatGotWritten) {
  const Bytes payload(100, 0x5a);
  struct Case {
    const char* name;
    FaultPlan plan;
    uint64_t image_len;  // store length after the failed append
    uint64_t pos;        // writer position after it
  };
  const Case cases[] = {
      {"header write fails", FaultPlan::fail_write(1), LOG_START, LOG_START},
      {"header torn", FaultPlan::tear_write(1, 10), LOG_START + 10, LOG_START},
      {"payload write fails", FaultPlan::fail_write(2), LOG_START + 32, LOG_START + 32},
      {"payload torn", FaultPlan::tear_write(2, 60), LOG_START + 92, LOG_START + 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultStore store(Bytes(LOG_START, 0));
    store.arm(c.plan);
    SegmentWriter writer(store, LOG_START);
    auto at = writer.append(SegmentHeader{SegmentType::Record}, payload);
    ASSERT_FALSE(at);
    ASSERT_EQ(at.error().kind(), DbError::Kind::Io);
    EXPECT_EQ(at.error().io(), IoError::os(EIO));
    EXPECT_EQ(store.bytes().size(), c.image_len);
    EXPECT_EQ(writer.pos(), c.pos);
    // Whatever was left behind is an unfinished tail, never a valid segment.
    auto scanned = segments::reader::scan_segments(store, LOG_START);
    if (c.image_len > LOG_START) {
      EXPECT_FALSE(scanned);
    }
  }
}

}  // namespace
}  // namespace quelm
