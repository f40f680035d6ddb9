#include "superblock.h"

#include <gtest/gtest.h>

#include "checksum.h"
#include "support/format_fault.h"
#include "support/names.h"

namespace quelm::superblock {
namespace {

using K = FormatError::Kind;
using Slot = std::array<uint8_t, SUPERBLOCK_LEN>;

const Superblock kSample{0x0102030405060708ull, 0x1112131415161718ull, 0x21222324u, 0,
                         0x3132333435363738ull, 0x41424344u};

void reseal(Slot& s, size_t crc_at) {
  set_u32(&s[crc_at], checksum::crc32c(ByteView(s.data(), crc_at)));
}

// A version-0 slot as older files hold it: no checkpoint fields, checksum of
// bytes 0..31 at 32.
Slot version0(uint64_t generation, uint64_t manifest_offset, uint32_t manifest_len) {
  Slot s{};
  s[0] = 'Q', s[1] = 'S', s[2] = 'B', s[3] = '0';
  set_u64(&s[8], generation);
  set_u64(&s[16], manifest_offset);
  set_u32(&s[24], manifest_len);
  reseal(s, 32);
  return s;
}

TEST(SuperblockEncode, VersionOneLayout) {
  const Slot s = kSample.encode();
  const uint8_t head[48] = {
      'Q',  'S',  'B',  '0',  1,    0,    0,    0,                        // magic, version, zero
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,                     // generation
      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,                     // manifest_offset
      0x24, 0x23, 0x22, 0x21,                                             // manifest_len
      0,    0,    0,    0,    0,    0,    0,    0,                        // flags, zero
      0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31,                     // checkpoint_offset
      0x44, 0x43, 0x42, 0x41,                                             // checkpoint_len
  };
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 48), Bytes(std::begin(head), std::end(head)));
  EXPECT_EQ(get_u32(&s[48]), checksum::crc32c(ByteView(s.data(), 48)));
  for (size_t i = 52; i < SUPERBLOCK_LEN; ++i) ASSERT_EQ(s[i], 0) << "byte " << i;
}

TEST(SuperblockEncode, RoundTrips) {
  const Superblock cases[] = {
      {},
      {1, 0, 0, 0, 0, 0},
      kSample,
      {UINT64_MAX, UINT64_MAX, UINT32_MAX, 0, UINT64_MAX, UINT32_MAX},
  };
  for (const Superblock& sb : cases) {
    auto r = decode_superblock(sb.encode());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, sb);
  }
}

TEST(DecodeSuperblock, VersionZeroHasNoCheckpoint) {
  Slot s = version0(9, 8224, 18);
  // Bytes beyond version 0's checksum are never looked at, even where
  // version 1 keeps its checkpoint fields.
  for (size_t i = 36; i < SUPERBLOCK_LEN; ++i) s[i] = 0x5A;
  auto r = decode_superblock(s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (Superblock{9, 8224, 18, 0, 0, 0}));
}

TEST(DecodeSuperblock, VersionOneIgnoresBytesAfterItsChecksum) {
  Slot s = kSample.encode();
  for (size_t i = 52; i < SUPERBLOCK_LEN; ++i) s[i] = static_cast<uint8_t>(i);
  Bytes longer(s.begin(), s.end());
  longer.resize(5000, 0xFF);
  auto r = decode_superblock(longer);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, kSample);
}

TEST(DecodeSuperblock, ZeroAreasInsideTheChecksumAreOnlyGuardedByIt) {
  // Bytes 6-7 and 29-35 are written as zero; nonzero values under a valid
  // checksum are accepted, under a stale one refused.
  for (size_t i : {6, 7, 29, 30, 35}) {
    SCOPED_TRACE(i);
    Slot s = kSample.encode();
    s[i] = 0x77;
    EXPECT_EQ(format_error_of(decode_superblock(s)), FormatError::simple(K::SuperblockChecksumMismatch));
    reseal(s, 48);
    auto r = decode_superblock(s);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, kSample);
  }
}

TEST(DecodeSuperblock, FaultsInCheckingOrder) {
  auto with = [](auto change) {
    Slot s = kSample.encode();
    change(s);
    return Bytes(s.begin(), s.end());
  };
  const Slot full = kSample.encode();
  const Bytes short_slot(full.begin(), full.end() - 1);
  const struct {
    const char* name;
    Bytes bytes;
    FormatError want;
  } cases[] = {
      {"empty", {}, FormatError::truncated(K::TruncatedSuperblock, 0, 4096)},
      {"a segment header's length", Bytes(32, 0), FormatError::truncated(K::TruncatedSuperblock, 32, 4096)},
      {"one byte short", short_slot, FormatError::truncated(K::TruncatedSuperblock, 4095, 4096)},
      {"all zero", Bytes(4096, 0), FormatError::bad_magic(K::BadSuperblockMagic, {0, 0, 0, 0})},
      {"bad magic before the version", with([](Slot& s) { s[3] = '1', s[4] = 9; }),
       FormatError::bad_magic(K::BadSuperblockMagic, {'Q', 'S', 'B', '1'})},
      {"version 2", with([](Slot& s) { s[4] = 2; }), FormatError::unsupported_version(0, 2)},
      {"version 65535 before the flags", with([](Slot& s) { s[4] = 0xFF, s[5] = 0xFF, s[28] = 1; }),
       FormatError::unsupported_version(0, 0xFFFF)},
      {"flags 3 before the checksum", with([](Slot& s) { s[28] = 3; }),
       FormatError::unsupported_version(0, 3)},
      {"flags 255", with([](Slot& s) { s[28] = 255; }), FormatError::unsupported_version(0, 255)},
      {"generation changed", with([](Slot& s) { s[8] ^= 1; }),
       FormatError::simple(K::SuperblockChecksumMismatch)},
      {"checkpoint_len changed", with([](Slot& s) { s[47] ^= 0x80; }),
       FormatError::simple(K::SuperblockChecksumMismatch)},
      {"checksum changed", with([](Slot& s) { s[51] ^= 0x10; }),
       FormatError::simple(K::SuperblockChecksumMismatch)},
      // A version-1 slot relabelled as version 0 is checked over 0..31.
      {"version 1 read as version 0", with([](Slot& s) { s[4] = 0; }),
       FormatError::simple(K::SuperblockChecksumMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FormatError got = format_error_of(decode_superblock(c.bytes));
    EXPECT_EQ(got, c.want) << got.text() << " / want " << c.want.text();
  }
}

TEST(DecodeSuperblock, EveryCoveredByteFlipIsRefused) {
  const Slot good = kSample.encode();
  for (size_t i = 0; i < 52; ++i) {
    for (uint8_t mask : {0x01, 0x80}) {
      Slot s = good;
      s[i] ^= mask;
      EXPECT_FALSE(decode_superblock(s).has_value()) << "byte " << i << " mask " << int(mask);
    }
  }
  const Slot old = version0(3, 9000, 18);
  for (size_t i = 0; i < 36; ++i) {
    Slot s = old;
    s[i] ^= 0x04;
    EXPECT_FALSE(decode_superblock(s).has_value()) << "version 0, byte " << i;
  }
}

}  // namespace
}  // namespace quelm::superblock
