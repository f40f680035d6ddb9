#include "txn.h"

#include <gtest/gtest.h>

#include "checksum.h"

namespace quelm::txn {
namespace {

using Raw = std::array<uint8_t, TXN_PAYLOAD_V0_LEN>;

void reseal(Raw& m) { set_u32(&m[18], checksum::crc32c(ByteView(m.data(), 18))); }

// The detail text of an InvalidTxnMarkerPayload fault.
std::string marker_fault(ByteView bytes) {
  auto r = decode_txn_payload_v0(bytes);
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return concat("decoded ", *r);
  EXPECT_TRUE(r.error().is_format(FormatError::Kind::InvalidTxnMarkerPayload)) << r.error().text();
  return r.error().format().detail;
}

TEST(TxnMarkerEncode, Layout) {
  const Raw m = encode_txn_payload_v0(0x0102030405060708ull);
  const uint8_t head[18] = {0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 18), Bytes(std::begin(head), std::end(head)));
  EXPECT_EQ(get_u32(&m[18]), checksum::crc32c(ByteView(m.data(), 18)));
  EXPECT_EQ(m[22], 0);
  EXPECT_EQ(m[23], 0);
}

TEST(DecodeTxnMarker, RoundTrips) {
  for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{0x8000000000000000ull}, UINT64_MAX}) {
    auto r = decode_txn_payload_v0(encode_txn_payload_v0(id));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, id);
  }
}

TEST(DecodeTxnMarker, ZeroAreas) {
  // Bytes 10-17 are covered by the checksum, otherwise ignored.
  Raw m = encode_txn_payload_v0(42);
  m[10] = 0xFF, m[17] = 0x01;
  EXPECT_EQ(marker_fault(m), "txn payload crc mismatch");
  reseal(m);
  auto r = decode_txn_payload_v0(m);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 42u);
  // Bytes 22-23 are ignored altogether.
  m = encode_txn_payload_v0(43);
  m[22] = 0xAA, m[23] = 0x55;
  r = decode_txn_payload_v0(m);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 43u);
}

TEST(DecodeTxnMarker, FaultsInCheckingOrder) {
  const Raw good = encode_txn_payload_v0(7);
  auto changed = [&](auto change) {
    Raw m = good;
    change(m);
    return Bytes(m.begin(), m.end());
  };
  Bytes v1_long = changed([](Raw& m) { m[0] = 1; });
  v1_long.push_back(0);
  const struct {
    const char* name;
    Bytes bytes;
    std::string detail;
  } cases[] = {
      {"empty", {}, "expected 24 bytes, got 0"},
      {"23 bytes", Bytes(good.begin(), good.end() - 1), "expected 24 bytes, got 23"},
      {"25 bytes with a bad version: the length first", v1_long, "expected 24 bytes, got 25"},
      {"a manifest's length", Bytes(18, 0), "expected 24 bytes, got 18"},
      {"version 1 before the checksum", changed([](Raw& m) { m[0] = 1; }),
       "unsupported txn payload version 1"},
      {"version 65535", changed([](Raw& m) { m[0] = 0xFF, m[1] = 0xFF; }),
       "unsupported txn payload version 65535"},
      {"txn id changed", changed([](Raw& m) { m[2] ^= 1; }), "txn payload crc mismatch"},
      {"checksum changed", changed([](Raw& m) { m[21] ^= 0x80; }), "txn payload crc mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marker_fault(c.bytes), c.detail);
  }
}

TEST(DecodeTxnMarker, EveryCoveredByteFlipIsRefused) {
  const Raw good = encode_txn_payload_v0(0x1234);
  for (size_t i = 0; i < 22; ++i) {
    Raw m = good;
    m[i] ^= 0x08;
    EXPECT_FALSE(decode_txn_payload_v0(m).has_value()) << "byte " << i;
  }
}

TEST(DecodeTxnMarker, MessageText) {
  auto r = decode_txn_payload_v0(Bytes(25, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().format().text(), "invalid transaction marker payload: expected 24 bytes, got 25");
}

}  // namespace
}  // namespace quelm::txn
