#include "db/recover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "file_format.h"
#include "segments/header.h"
#include "storage.h"
#include "support/log_builder.h"
#include "support/names.h"
#include "txn.h"

namespace quelm::db::recover {
namespace {


constexpr uint16_t FRAMED_MINOR = 6;
const std::vector<uint16_t> OLD_MINORS = {3, 4, 5};

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

Result<RecoveryEnd> recover(const LogBuilder& log, uint16_t minor) {
  storage::VecStore store(log.bytes());
  return truncate_end_for_recovery(store, LOG_START, minor);
}

struct Expected {
  uint64_t safe_end;
  const char* reason;
};

void expect_end(const Result<RecoveryEnd>& got, Expected want) {
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->safe_end, want.safe_end);
  if (want.reason == nullptr) {
    EXPECT_EQ(got->reason, nullptr) << got->reason;
  } else {
    ASSERT_NE(got->reason, nullptr);
    EXPECT_STREQ(got->reason, want.reason);
  }
}

void expect_format_text(const Result<RecoveryEnd>& got, FormatError::Kind kind, const std::string& text) {
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(got.error().is_format(kind)) << got.error().text();
  EXPECT_EQ(got.error().inner_text(), text);
}

const char* torn_reason(uint16_t minor) { return minor >= FRAMED_MINOR ? "torn_tail" : "torn_tail_pre_v6"; }

std::vector<uint16_t> all_minors() { return {3, 4, 5, 6}; }

// ---- complete logs and torn ends ---------------------------------------------

TEST(RecoverTest, CompleteLogsAreLeftWhole) {
  for (uint16_t minor : all_minors()) {
    SCOPED_TRACE(minor);
    LogBuilder empty(minor);
    expect_end(recover(empty, minor), {LOG_START, nullptr});

    LogBuilder published(minor);
    published.publish();
    published.record(filled(100, 7));
    published.segment(SegmentType::Index, {});  // an empty payload is a complete segment
    expect_end(recover(published, minor), {published.size(), nullptr});
  }
}

TEST(RecoverTest, StrayBytesAfterLastSegmentAreCutAtItsEnd) {
  for (uint16_t minor : all_minors()) {
    for (size_t stray : {size_t{1}, size_t{17}, size_t{31}}) {
      SCOPED_TRACE(::testing::Message() << "minor " << minor << ", stray " << stray);
      LogBuilder log(minor);
      log.publish();
      const uint64_t end = log.size();
      log.raw(filled(stray, 0xAB));
      expect_end(recover(log, minor), {end, torn_reason(minor)});
    }
  }
}

TEST(RecoverTest, StrayBytesRightAfterLogStartAreCutToLogStart) {
  for (uint16_t minor : all_minors()) {
    SCOPED_TRACE(minor);
    LogBuilder log(minor);
    log.raw(filled(5, 1));
    expect_end(recover(log, minor), {LOG_START, torn_reason(minor)});
  }
}

TEST(RecoverTest, PayloadRunningPastTheEndIsCutAtItsSegmentStart) {
  const std::vector<uint64_t> claimed_lengths = {
      100,                                          // a payload cut short by the crash
      std::numeric_limits<uint64_t>::max() - 10,    // would wrap if added to the offset
  };
  for (uint16_t minor : all_minors()) {
    for (uint64_t claimed : claimed_lengths) {
      SCOPED_TRACE(::testing::Message() << "minor " << minor << ", claimed " << claimed);
      LogBuilder log(minor);
      log.publish();
      const uint64_t torn_at = log.size();
      log.raw(SegmentHeader{SegmentType::Record, claimed, 0}.encode());
      log.raw(filled(40, 3));
      expect_end(recover(log, minor), {torn_at, torn_reason(minor)});
    }
  }
}

// ---- damage that no interrupted append explains ------------------------------

TEST(RecoverTest, ZerosAfterTheLastSegmentAreRefused) {
  for (uint16_t minor : all_minors()) {
    for (size_t zeros : {size_t{32}, size_t{4096}}) {
      SCOPED_TRACE(::testing::Message() << "minor " << minor << ", zeros " << zeros);
      LogBuilder log(minor);
      log.publish();
      log.raw(filled(zeros, 0));
      const auto got = recover(log, minor);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), DbError(FormatError::bad_magic(FormatError::Kind::BadSegmentMagic, {0, 0, 0, 0})));
    }
  }
}

TEST(RecoverTest, DamagedSegmentHeaderIsRefused) {
  LogBuilder log;
  const uint64_t at = log.record(filled(10, 1));
  log.bytes()[at + 14] ^= 0x01;  // inside payload_len, under the header checksum
  expect_format_text(recover(log, FRAMED_MINOR), FormatError::Kind::SegmentHeaderChecksumMismatch,
                     "segment header checksum mismatch");
}

// Every type but Checkpoint and Temp has its payload checksum verified; those
// two are accepted whatever they hold.
TEST(RecoverTest, AlteredPayloadByteByType) {
  struct Case {
    SegmentType type;
    bool refused;
  };
  const std::vector<Case> cases = {
      {SegmentType::Catalog, true},   {SegmentType::Record, true},     {SegmentType::Manifest, true},
      {SegmentType::Checkpoint, false}, {SegmentType::Index, true},    {SegmentType::TxnBegin, true},
      {SegmentType::TxnCommit, true}, {SegmentType::TxnAbort, true},   {SegmentType::Temp, false},
  };
  for (uint16_t minor : all_minors()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "minor " << minor << ", type " << static_cast<int>(c.type));
      LogBuilder log(minor);
      log.publish();
      const auto payload = txn::encode_txn_payload_v0(9);  // a sound payload for markers too
      const uint64_t at = log.segment(c.type, payload);
      log.bytes()[at + 32 + 5] ^= 0x40;
      const auto got = recover(log, minor);
      if (c.refused) {
        expect_format_text(got, FormatError::Kind::SegmentPayloadChecksumMismatch,
                           "segment payload checksum mismatch");
      } else {
        // Outside a frame it is as final as any other segment.
        expect_end(got, {log.size(), nullptr});
      }
    }
  }
}

TEST(RecoverTest, TempSegmentsLeftByASpillStayAndTornTailIsCutAfterThem) {
  LogBuilder log;
  log.publish();
  log.segment_with_crc(SegmentType::Temp, filled(300, 9), 0xDEADBEEF);
  const uint64_t end = log.size();
  log.raw(filled(3, 1));
  expect_end(recover(log, FRAMED_MINOR), {end, "torn_tail"});
}

// Reads of a large payload go through a bounded buffer.
class ReadSizeStore final : public storage::Store {
 public:
  explicit ReadSizeStore(Bytes b) : inner_(std::move(b)) {}
  Status write_all_at(uint64_t o, ByteView d) override { return inner_.write_all_at(o, d); }
  Status read_exact_at(uint64_t o, std::span<uint8_t> out) const override {
    largest = std::max(largest, out.size());
    return inner_.read_exact_at(o, out);
  }
  Result<uint64_t> len() const override { return inner_.len(); }
  Status sync() override { return {}; }
  Status truncate(uint64_t n) override { return inner_.truncate(n); }
  mutable size_t largest = 0;

 private:
  storage::VecStore inner_;
};

TEST(RecoverTest, LargePayloadsAreStreamedThroughABoundedBuffer) {
  LogBuilder log;
  log.begin(1);
  log.record(filled(3 * segments::reader::STREAM_CHUNK_LEN + 5, 5));
  log.commit(1);
  ReadSizeStore store(log.bytes());
  expect_end(truncate_end_for_recovery(store, LOG_START, FRAMED_MINOR), {log.size(), nullptr});
  EXPECT_LE(store.largest, segments::reader::STREAM_CHUNK_LEN);
}

class FailingReadStore final : public storage::Store {
 public:
  explicit FailingReadStore(Bytes b) : inner_(std::move(b)) {}
  Status write_all_at(uint64_t o, ByteView d) override { return inner_.write_all_at(o, d); }
  Status read_exact_at(uint64_t, std::span<uint8_t>) const override { return fail(IoError::os(5)); }
  Result<uint64_t> len() const override { return inner_.len(); }
  Status sync() override { return {}; }
  Status truncate(uint64_t n) override { return inner_.truncate(n); }

 private:
  storage::VecStore inner_;
};

TEST(RecoverTest, ReadFaultIsReturnedUnchanged) {
  LogBuilder log;
  log.publish();
  FailingReadStore store(log.bytes());
  const auto got = truncate_end_for_recovery(store, LOG_START, FRAMED_MINOR);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DbError(IoError::os(5)));
}

// ---- transaction framing at minor 6 -------------------------------------------

TEST(RecoverTest, OpenFrameAtTheEndIsCutAtItsTxnBegin) {
  LogBuilder log;
  log.frame(1, {{SegmentType::Record, filled(8, 1)}});
  const uint64_t begin = log.begin(7);
  log.index({});
  log.record(filled(12, 2));
  expect_end(recover(log, FRAMED_MINOR), {begin, "uncommitted_transaction"});

  // A torn segment after the open TxnBegin changes nothing.
  log.raw(SegmentHeader{SegmentType::Record, 1000, 0}.encode());
  expect_end(recover(log, FRAMED_MINOR), {begin, "uncommitted_transaction"});
  log.raw(filled(3, 1));
  expect_end(recover(log, FRAMED_MINOR), {begin, "uncommitted_transaction"});
}

TEST(RecoverTest, CommittedFrameFollowedByManifestIsWhole) {
  LogBuilder log;
  log.publish();
  log.begin(5);
  log.index({});
  log.record(filled(12, 2));
  log.commit(5);
  log.publish();
  expect_end(recover(log, FRAMED_MINOR), {log.size(), nullptr});

  const uint64_t end = log.size();
  log.raw(filled(20, 0xEE));
  expect_end(recover(log, FRAMED_MINOR), {end, "torn_tail"});
}

TEST(RecoverTest, FramingFaults) {
  struct Case {
    const char* name;
    void (*build)(LogBuilder&);
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nested begin",
       [](LogBuilder& l) {
         l.begin(1);
         l.begin(2);
       },
       "invalid transaction marker payload: nested TxnBegin before TxnCommit"},
      {"commit without begin", [](LogBuilder& l) { l.commit(1); },
       "invalid transaction marker payload: TxnCommit outside transaction"},
      {"commit after a closed frame",
       [](LogBuilder& l) {
         l.begin(1);
         l.commit(1);
         l.commit(1);
       },
       "invalid transaction marker payload: TxnCommit outside transaction"},
      {"commit of another id",
       [](LogBuilder& l) {
         l.begin(1);
         l.record(filled(4, 4));
         l.commit(2);
       },
       "invalid transaction marker payload: TxnCommit txn_id does not match TxnBegin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuilder log;
    log.publish();
    c.build(log);
    expect_format_text(recover(log, FRAMED_MINOR), FormatError::Kind::InvalidTxnMarkerPayload, c.text);
  }
}

// The walk over the whole log comes before its framing: a bad checksum or a
// damaged header further on is reported ahead of a framing fault before it.
TEST(RecoverTest, WalkFaultsComeBeforeFramingFaults) {
  LogBuilder log;
  log.publish();
  log.commit(1);  // a framing fault
  const uint64_t at = log.record(filled(10, 4));
  log.bytes()[at + 35] ^= 1;
  expect_format_text(recover(log, FRAMED_MINOR), FormatError::Kind::SegmentPayloadChecksumMismatch,
                     "segment payload checksum mismatch");
  log.bytes()[at + 35] ^= 1;
  log.bytes()[at] ^= 1;  // the header's magic
  const auto damaged = recover(log, FRAMED_MINOR);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().is_format(FormatError::Kind::BadSegmentMagic)) << damaged.error().text();
}

TEST(RecoverTest, MarkerPayloadFaults) {
  Bytes long_marker(25, 0);
  const auto sound = txn::encode_txn_payload_v0(1);
  Bytes bad_version(sound.begin(), sound.end());
  bad_version[0] = 1;
  Bytes bad_crc(sound.begin(), sound.end());
  bad_crc[5] ^= 0xFF;
  struct Case {
    SegmentType type;
    Bytes payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SegmentType::TxnBegin, long_marker, "expected 24 bytes, got 25"},
      {SegmentType::TxnCommit, Bytes(100'000, 0), "expected 24 bytes, got 100000"},
      {SegmentType::TxnAbort, bad_version, "unsupported txn payload version 1"},
      {SegmentType::TxnBegin, bad_crc, "txn payload crc mismatch"},
      // A commit's payload is judged before whether a frame is open.
      {SegmentType::TxnCommit, bad_crc, "txn payload crc mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogBuilder log;
    log.segment(c.type, c.payload);  // the segment checksum is sound
    expect_format_text(recover(log, FRAMED_MINOR), FormatError::Kind::InvalidTxnMarkerPayload,
                       "invalid transaction marker payload: " + c.text);
  }
}

TEST(RecoverTest, TxnAbortClosesAFrameOrStandsAlone) {
  LogBuilder alone;
  alone.publish();
  alone.abort(3);
  const uint64_t alone_end = alone.size();
  alone.raw(filled(4, 4));
  expect_end(recover(alone, FRAMED_MINOR), {alone_end, "torn_tail"});

  // An abort closes the open frame without comparing ids.
  LogBuilder closing;
  closing.begin(1);
  closing.record(filled(4, 4));
  closing.abort(99);
  const uint64_t closing_end = closing.size();
  closing.record(filled(4, 5));  // outside any frame again
  expect_end(recover(closing, FRAMED_MINOR), {closing.size(), nullptr});
  closing.raw(filled(2, 2));
  expect_end(recover(closing, FRAMED_MINOR), {closing.size() - 2, "torn_tail"});
  EXPECT_GT(closing.size() - 2, closing_end);
}

// A file raised to minor 6 keeps the data segments it was written with outside
// any frame, ahead of its first frame.
TEST(RecoverTest, UnframedDataBeforeTheFirstFrameIsKept) {
  LogBuilder log(5);
  log.publish();
  log.catalog(testing::create_collection(1, "c", {testing::field("id", schema::Type::Kind::Int64)}, {}, "id"));
  log.index({});
  log.record(filled(9, 9));
  log.set_format_minor(FRAMED_MINOR);
  log.frame(1, {{SegmentType::Record, filled(3, 3)}});
  expect_end(recover(log, FRAMED_MINOR), {log.size(), nullptr});

  const uint64_t begin = log.begin(2);
  log.record(filled(3, 3));
  expect_end(recover(log, FRAMED_MINOR), {begin, "uncommitted_transaction"});
}

// ---- minors 3 to 5: frames mean nothing ---------------------------------------

TEST(RecoverTest, OldMinorsIgnoreFraming) {
  for (uint16_t minor : OLD_MINORS) {
    SCOPED_TRACE(minor);
    LogBuilder open_frame(minor);
    open_frame.publish();
    open_frame.begin(7);
    open_frame.index({});
    open_frame.record(filled(12, 2));
    expect_end(recover(open_frame, minor), {open_frame.size(), nullptr});

    // Markers are not even read: broken framing and a marker whose own
    // checksum fails pass, as long as the segment checksums hold.
    LogBuilder broken(minor);
    broken.begin(1);
    broken.begin(2);
    broken.commit(9);
    Bytes bad_marker(txn::TXN_PAYLOAD_V0_LEN, 0xCC);
    broken.segment(SegmentType::TxnCommit, bad_marker);
    expect_end(recover(broken, minor), {broken.size(), nullptr});
  }
}

}  // namespace
}  // namespace quelm::db::recover
