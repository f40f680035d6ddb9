#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "checksum.h"
#include "file_format.h"
#include "segments/header.h"
#include "segments/reader.h"
#include "storage.h"
#include "support/fault_store.h"
#include "support/names.h"
#include "support/temp_file.h"

namespace quelm {
namespace {

using segments::reader::read_segment_payload;
using segments::reader::scan_segments;

// One segment as the format lays it out, built from the header codec so the
// scan is tested against bytes it did not write itself.
Bytes segment_bytes(SegmentType type, const Bytes& payload) {
  const SegmentHeader h{type, payload.size(), checksum::crc32c(payload)};
  Bytes out;
  put_bytes(out, h.encode());
  put_bytes(out, payload);
  return out;
}

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

// A log image: LOG_START zero bytes (header and slots do not matter to a
// scan) followed by the added segments, with the entries a scan should list.
struct LogImage {
  Bytes bytes = Bytes(LOG_START, 0);
  std::vector<SegmentMeta> metas;

  LogImage& add(SegmentType type, const Bytes& payload) {
    metas.push_back(SegmentMeta{bytes.size(), payload.size(), checksum::crc32c(payload), type});
    put_bytes(bytes, segment_bytes(type, payload));
    return *this;
  }
};

void expect_format(const DbError& e, FormatError expected) {
  ASSERT_EQ(e.kind(), DbError::Kind::Format) << e.text();
  EXPECT_EQ(e.format(), expected) << e.text();
}

// Records the length of every read, so a test can see that a scan streams
// payloads through a bounded buffer.
class RecordingStore final : public storage::Store {
 public:
  explicit RecordingStore(Bytes b) : inner_(std::move(b)) {}
  Status write_all_at(uint64_t offset, ByteView data) override { return inner_.write_all_at(offset, data); }
  Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const override {
    reads.push_back(out.size());
    return inner_.read_exact_at(offset, out);
  }
  Result<uint64_t> len() const override { return inner_.len(); }
  Status sync() override { return {}; }
  Status truncate(uint64_t n) override { return inner_.truncate(n); }

  mutable std::vector<size_t> reads;

 private:
  storage::VecStore inner_;
};

TEST(ScanSegments, ListsEverySegmentInLogOrder) {
  LogImage log;
  log.add(SegmentType::TxnBegin, pattern(24))
      .add(SegmentType::Record, {})  // empty payload: checksum of nothing is 0
      .add(SegmentType::Index, pattern(8192))
      .add(SegmentType::Catalog, pattern(8193))
      .add(SegmentType::Checkpoint, pattern(20000))
      .add(SegmentType::Temp, pattern(5))
      .add(SegmentType::TxnCommit, pattern(24, 7))
      .add(SegmentType::Manifest, pattern(18));
  storage::VecStore store(log.bytes);

  auto got = scan_segments(store, LOG_START);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, log.metas);
  EXPECT_EQ((*got)[1].payload_crc, 0u);
  EXPECT_EQ((*got)[1].offset + 32, (*got)[2].offset);

  // A scan may also start at any segment boundary.
  auto tail = scan_segments(store, log.metas[3].offset);
  ASSERT_TRUE(tail) << tail.error().text();
  EXPECT_EQ(*tail, std::vector<SegmentMeta>(log.metas.begin() + 3, log.metas.end()));
}

TEST(ScanSegments, StartAtOrPastEndReadsNothing) {
  LogImage log;
  log.add(SegmentType::Record, pattern(10));
  const uint64_t end = log.bytes.size();
  for (uint64_t start : {end, end + 1, std::numeric_limits<uint64_t>::max()}) {
    testing::FaultStore store(log.bytes);
    auto got = scan_segments(store, start);
    ASSERT_TRUE(got) << start;
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(store.counters().reads, 0u);
  }
  storage::VecStore empty;
  auto got = scan_segments(empty, LOG_START);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(ScanSegments, PayloadsStreamThroughOneBoundedBuffer) {
  LogImage log;
  log.add(SegmentType::Record, pattern(3 * 8192 + 100)).add(SegmentType::Checkpoint, pattern(8192));
  RecordingStore store(log.bytes);

  auto got = scan_segments(store, LOG_START);
  ASSERT_TRUE(got) << got.error().text();
  // header, 8192 x3, 100, header, 8192: checkpoint payloads are read in full
  // too, even though their checksum is not compared.
  EXPECT_THAT(store.reads, ::testing::ElementsAre(32, 8192, 8192, 8192, 100, 32, 8192));
}

TEST(ScanSegments, StrayBytesAfterTheLastSegmentAreATruncatedHeader) {
  LogImage log;
  log.add(SegmentType::Record, pattern(40));
  for (size_t stray = 1; stray <= 31; ++stray) {
    SCOPED_TRACE(stray);
    Bytes image = log.bytes;
    // Both zero bytes and the start of a real header are refused alike.
    Bytes next = segment_bytes(SegmentType::Record, pattern(3));
    image.insert(image.end(), next.begin(), next.begin() + static_cast<long>(stray));
    storage::VecStore store(image);
    auto got = scan_segments(store, LOG_START);
    ASSERT_FALSE(got);
    expect_format(got.error(),
                  FormatError::truncated(FormatError::Kind::TruncatedSegmentHeader, stray, 32));
    EXPECT_EQ(got.error().text(),
              concat("format error: truncated segment header: got ", stray, " bytes, expected 32"));
  }
}

TEST(ScanSegments, PayloadReachingPastTheEndIsRefused) {
  struct Case {
    const char* name;
    uint64_t stated_len;  // what the header claims
    size_t present;       // payload bytes actually in the store
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"one byte short", 100, 99},
      {"header only", 1, 0},
      // Lengths that would wrap around 2^64 when added to the offset.
      {"near 2^64", max - 10, 16},
      {"2^64 - 1", max, 0},
      {"wraps to just past offset", max - LOG_START - 31, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogImage log;
    log.add(SegmentType::Record, pattern(12));
    const Bytes payload = pattern(c.present);
    const SegmentHeader h{SegmentType::Record, c.stated_len, checksum::crc32c(payload)};
    put_bytes(log.bytes, h.encode());
    put_bytes(log.bytes, payload);
    storage::VecStore store(log.bytes);
    auto got = scan_segments(store, LOG_START);
    ASSERT_FALSE(got);
    expect_format(got.error(), FormatError::simple(FormatError::Kind::SegmentPayloadPastEnd));
  }
}

TEST(ScanSegments, ChangedPayloadByteIsRefusedExceptForCheckpointAndTemp) {
  for (uint16_t code = 1; code <= 9; ++code) {
    const auto type = static_cast<SegmentType>(code);
    SCOPED_TRACE(code);
    for (size_t at : {size_t{0}, size_t{8191}, size_t{8192}, size_t{9999}}) {
      SCOPED_TRACE(at);
      LogImage log;
      log.add(SegmentType::TxnBegin, pattern(24)).add(type, pattern(10000)).add(SegmentType::TxnCommit, pattern(24));
      log.bytes[log.metas[1].offset + 32 + at] ^= 0x01;
      storage::VecStore store(log.bytes);

      auto got = scan_segments(store, LOG_START);
      if (type == SegmentType::Checkpoint || type == SegmentType::Temp) {
        ASSERT_TRUE(got) << got.error().text();
        // Listed with the checksum the header stores, not the one computed.
        EXPECT_EQ(*got, log.metas);
      } else {
        ASSERT_FALSE(got);
        expect_format(got.error(),
                      FormatError::simple(FormatError::Kind::SegmentPayloadChecksumMismatch));
        EXPECT_EQ(got.error().text(), "format error: segment payload checksum mismatch");
      }
    }
  }
}

TEST(ScanSegments, HeaderFaultsComeFromTheHeaderDecoderAndStopTheScan) {
  LogImage log;
  log.add(SegmentType::Record, pattern(10)).add(SegmentType::Index, pattern(10)).add(SegmentType::Record, pattern(10));
  const uint64_t second = log.metas[1].offset;

  {
    Bytes image = log.bytes;
    image[second] = 'X';
    storage::VecStore store(image);
    auto got = scan_segments(store, LOG_START);
    ASSERT_FALSE(got);
    expect_format(got.error(), FormatError::bad_magic(FormatError::Kind::BadSegmentMagic,
                                                      {'X', 'S', 'G', '0'}));
  }
  {
    Bytes image = log.bytes;
    image[second + 12] ^= 0x40;  // payload_len, covered by the header checksum
    storage::VecStore store(image);
    auto got = scan_segments(store, LOG_START);
    ASSERT_FALSE(got);
    expect_format(got.error(),
                  FormatError::simple(FormatError::Kind::SegmentHeaderChecksumMismatch));
  }
  {
    // A start that is not a segment boundary meets garbage, not a segment.
    storage::VecStore store(log.bytes);
    auto got = scan_segments(store, LOG_START + 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_format(FormatError::Kind::BadSegmentMagic));
  }
}

TEST(ScanSegments, StoreFailuresAreReturnedUnchanged) {
  LogImage log;
  log.add(SegmentType::Record, pattern(10));
  testing::FaultStore store(log.bytes);
  store.arm(testing::FaultPlan::crash_at_write(1));
  ASSERT_FALSE(store.write_all_at(0, Bytes{1}));  // the crash: every call now fails

  auto got = scan_segments(store, LOG_START);
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().kind(), DbError::Kind::Io);
  EXPECT_EQ(got.error().io(), IoError::os(EIO));
}

TEST(ScanSegments, ScansAFileStore) {
  LogImage log;
  log.add(SegmentType::Catalog, pattern(70000)).add(SegmentType::Record, pattern(3)).add(SegmentType::Temp, {});
  const testing::TempFile file;
  storage::FileStore store = file.store();
  ASSERT_TRUE(store.write_all_at(0, log.bytes));
  auto got = scan_segments(store, LOG_START);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, log.metas);
  auto payload = read_segment_payload(store, log.metas[0]);
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_EQ(*payload, pattern(70000));
}

// ---------------------------------------------------------------------------

TEST(ReadSegmentPayload, ReturnsThePayloadWithoutJudgingIt) {
  LogImage log;
  log.add(SegmentType::Record, pattern(5000)).add(SegmentType::Record, {}).add(SegmentType::Index, pattern(3));
  log.bytes[log.metas[0].offset + 32 + 17] ^= 0xff;  // no checksum test here
  Bytes expected = pattern(5000);
  expected[17] ^= 0xff;
  storage::VecStore store(log.bytes);

  auto first = read_segment_payload(store, log.metas[0]);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, expected);
  auto empty = read_segment_payload(store, log.metas[1]);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  auto last = read_segment_payload(store, log.metas[2]);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(*last, pattern(3));
}

TEST(ReadSegmentPayload, RangesOutsideTheStoreFailWithTheStoresError) {
  LogImage log;
  log.add(SegmentType::Record, pattern(100));
  storage::VecStore store(log.bytes);
  const uint64_t end = log.bytes.size();
  const IoError past_end = IoError::eof("read past end of VecStore");

  struct Case {
    const char* name;
    SegmentMeta meta;
    IoError error;
  };
  const Case cases[] = {
      {"one byte too long", {log.metas[0].offset, 101, 0, SegmentType::Record}, past_end},
      {"empty payload past the end", {end, 0, 0, SegmentType::Record}, past_end},
      // A damaged length the size of a stored count must not size the
      // buffer: the store refuses the range before memory is spent on it.
      {"terabyte length", {log.metas[0].offset, uint64_t{1} << 40, 0, SegmentType::Checkpoint}, past_end},
      {"length near 2^64", {LOG_START, std::numeric_limits<uint64_t>::max() - 40, 0, SegmentType::Record},
       past_end},
      {"offset near 2^64", {std::numeric_limits<uint64_t>::max() - 8, 1, 0, SegmentType::Record},
       IoError{IoError::Kind::InvalidInput, 0, "overflow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_segment_payload(store, c.meta);
    ASSERT_FALSE(got);
    ASSERT_EQ(got.error().kind(), DbError::Kind::Io) << got.error().text();
    EXPECT_EQ(got.error().io(), c.error);
  }
}

}  // namespace
}  // namespace quelm
