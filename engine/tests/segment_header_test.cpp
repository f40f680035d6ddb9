#include "segments/header.h"

#include <gtest/gtest.h>

#include "checksum.h"
#include "support/format_fault.h"
#include "support/names.h"

namespace quelm::segments::header {
namespace {

using K = FormatError::Kind;
using Raw = std::array<uint8_t, SEGMENT_HEADER_LEN>;

const SegmentHeader kSample{SegmentType::Record, 0x0102030405060708ull, 0xA1B2C3D4u};

void reseal(Raw& h) { set_u32(&h[28], checksum::crc32c(ByteView(h.data(), 28))); }

TEST(SegmentHeaderEncode, Layout) {
  const Raw h = kSample.encode();
  const uint8_t head[28] = {
      'Q',  'S',  'G',  '0',  0,    0,    2,    0,     // magic, version 0, type 2
      32,   0,    0,    0,                             // header length
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // payload_len
      0xD4, 0xC3, 0xB2, 0xA1,                          // payload_crc
      0,    0,    0,    0,                             // flags, zero
  };
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 28), Bytes(std::begin(head), std::end(head)));
  EXPECT_EQ(get_u32(&h[28]), checksum::crc32c(ByteView(h.data(), 28)));
}

TEST(SegmentHeaderEncode, TypeCodes) {
  const struct {
    SegmentType type;
    uint16_t code;
  } cases[] = {{SegmentType::Catalog, 1},  {SegmentType::Record, 2},    {SegmentType::Manifest, 3},
               {SegmentType::Checkpoint, 4}, {SegmentType::Index, 5},   {SegmentType::TxnBegin, 6},
               {SegmentType::TxnCommit, 7}, {SegmentType::TxnAbort, 8}, {SegmentType::Temp, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const SegmentHeader h{c.type, 50, 0xFFFFFFFFu};
    const Raw raw = h.encode();
    EXPECT_EQ(get_u16(&raw[6]), c.code);
    auto r = decode_segment_header(raw);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, h);
  }
}

TEST(DecodeSegmentHeader, ExtremeLengthsRoundTrip) {
  for (uint64_t len : {uint64_t{0}, uint64_t{UINT32_MAX} + 1, UINT64_MAX}) {
    const SegmentHeader h{SegmentType::Temp, len, 0};
    auto r = decode_segment_header(h.encode());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, h);
  }
}

TEST(DecodeSegmentHeader, ReadsOnlyTheFirst32Bytes) {
  const Raw h = kSample.encode();
  Bytes with_payload(h.begin(), h.end());
  with_payload.resize(200, 0xCC);
  auto r = decode_segment_header(with_payload);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kSample);
}

TEST(DecodeSegmentHeader, ZeroBytesAfterFlagsAreIgnoredUnderAValidChecksum) {
  Raw h = kSample.encode();
  h[25] = 1, h[26] = 2, h[27] = 3;
  EXPECT_EQ(format_error_of(decode_segment_header(h)),
            FormatError::simple(K::SegmentHeaderChecksumMismatch));
  reseal(h);
  auto r = decode_segment_header(h);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kSample);
}

TEST(DecodeSegmentHeader, FaultsInCheckingOrder) {
  // Each structural fault is built with a valid checksum and, where it
  // matters, with a later fault too, to pin which one is reported.
  auto sealed = [](auto change) {
    Raw h = kSample.encode();
    change(h);
    reseal(h);
    return Bytes(h.begin(), h.end());
  };
  auto unsealed = [](auto change) {
    Raw h = kSample.encode();
    change(h);
    return Bytes(h.begin(), h.end());
  };
  const Raw full = kSample.encode();
  const struct {
    const char* name;
    Bytes bytes;
    FormatError want;
  } cases[] = {
      {"empty", {}, FormatError::truncated(K::TruncatedSegmentHeader, 0, 32)},
      {"31 bytes", Bytes(full.begin(), full.end() - 1),
       FormatError::truncated(K::TruncatedSegmentHeader, 31, 32)},
      {"zeros, as past a torn write", Bytes(32, 0),
       FormatError::bad_magic(K::BadSegmentMagic, {0, 0, 0, 0})},
      {"bad magic before the version", unsealed([](Raw& h) { h[0] = 'q', h[4] = 1; }),
       FormatError::bad_magic(K::BadSegmentMagic, {'q', 'S', 'G', '0'})},
      {"version 1 before the type", sealed([](Raw& h) { h[4] = 1, h[6] = 0; }),
       FormatError::unsupported_version(0, 1)},
      {"type 0", sealed([](Raw& h) { h[6] = 0; }), FormatError::unsupported_version(0, 0)},
      {"type 10 before the header length", sealed([](Raw& h) { h[6] = 10, h[8] = 33; }),
       FormatError::unsupported_version(0, 10)},
      {"type 0x0102", sealed([](Raw& h) { h[6] = 2, h[7] = 1; }),
       FormatError::unsupported_version(0, 0x0102)},
      {"header length 33", sealed([](Raw& h) { h[8] = 33; }), FormatError::unsupported_version(0, 33)},
      {"header length 2^16 + 32 shows its low 16 bits", sealed([](Raw& h) { h[10] = 1; }),
       FormatError::unsupported_version(0, 32)},
      {"header length 0 before the flags", sealed([](Raw& h) { h[8] = 0, h[24] = 1; }),
       FormatError::unsupported_version(0, 0)},
      {"flags 1", sealed([](Raw& h) { h[24] = 1; }), FormatError::unsupported_version(0, 1)},
      {"flags 0x80 before the checksum", unsealed([](Raw& h) { h[24] = 0x80; }),
       FormatError::unsupported_version(0, 0x80)},
      {"type 0 with a stale checksum", unsealed([](Raw& h) { h[6] = 0; }),
       FormatError::unsupported_version(0, 0)},
      {"payload length changed", unsealed([](Raw& h) { h[12] ^= 1; }),
       FormatError::simple(K::SegmentHeaderChecksumMismatch)},
      {"payload crc changed", unsealed([](Raw& h) { h[23] ^= 0x40; }),
       FormatError::simple(K::SegmentHeaderChecksumMismatch)},
      {"header checksum changed", unsealed([](Raw& h) { h[31] ^= 0x01; }),
       FormatError::simple(K::SegmentHeaderChecksumMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FormatError got = format_error_of(decode_segment_header(c.bytes));
    EXPECT_EQ(got, c.want) << got.text() << " / want " << c.want.text();
  }
}

TEST(DecodeSegmentHeader, EveryByteFlipOutsideTheIgnoredZerosIsRefused) {
  const Raw good = kSample.encode();
  for (size_t i = 0; i < SEGMENT_HEADER_LEN; ++i) {
    for (uint8_t mask : {0x01, 0x20, 0x80}) {
      Raw h = good;
      h[i] ^= mask;
      EXPECT_FALSE(decode_segment_header(h).has_value()) << "byte " << i << " mask " << int(mask);
    }
  }
}

TEST(DecodeSegmentHeader, MessageTexts) {
  EXPECT_EQ(FormatError::truncated(K::TruncatedSegmentHeader, 5, 32).text(),
            "truncated segment header: got 5 bytes, expected 32");
  Raw h = kSample.encode();
  h[0] = 0xFF;
  EXPECT_EQ(format_error_of(decode_segment_header(h)).text(),
            "bad segment magic bytes: expected \"QSG0\", got [ff, 53, 47, 30]");
  h = kSample.encode();
  h[20] ^= 1;
  EXPECT_EQ(format_error_of(decode_segment_header(h)).text(), "segment header checksum mismatch");
}

}  // namespace
}  // namespace quelm::segments::header
