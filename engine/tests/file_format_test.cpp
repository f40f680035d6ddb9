#include "file_format.h"

#include <gtest/gtest.h>

#include <string>

#include "support/format_fault.h"
#include "support/names.h"

namespace quelm::file_format {
namespace {


Bytes header_bytes(std::string_view magic, uint16_t major, uint16_t minor, uint32_t header_len = 32,
                   uint64_t reserved = 0) {
  Bytes b(as_bytes(magic).begin(), as_bytes(magic).end());
  put_u16(b, major);
  put_u16(b, minor);
  put_u32(b, header_len);
  put_u64(b, reserved);
  b.resize(32, 0);
  return b;
}

TEST(FileLayout, OffsetsOfHeaderSlotsAndLog) {
  EXPECT_EQ(FILE_HEADER_LEN, 32u);
  EXPECT_EQ(SUPERBLOCK_A_OFFSET, 32u);
  EXPECT_EQ(SUPERBLOCK_B_OFFSET, 4128u);
  EXPECT_EQ(LOG_START, 8224u);
  EXPECT_EQ(quelm::LOG_START, 8224u);
}

TEST(FileHeaderEncode, NewFileHeaderBytes) {
  const auto bytes = FileHeader{}.encode();
  const uint8_t want[32] = {'Q', 'D', 'B', '0', 0, 0, 6, 0, 32, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Bytes(std::begin(want), std::end(want)));
}

TEST(FileHeaderEncode, EveryFieldLittleEndianAtItsOffset) {
  const FileHeader h{0x0102, 0x0304, 0xA1B2C3D4u, 0x1122334455667788ull};
  const auto b = h.encode();
  const uint8_t want[32] = {'Q',  'D',  'B',  '0',  0x02, 0x01, 0x04, 0x03, 0xD4, 0xC3, 0xB2,
                            0xA1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(Bytes(b.begin(), b.end()), Bytes(std::begin(want), std::end(want)));
}

TEST(DecodeHeader, AcceptsEveryMinorFromTwoToSix) {
  for (uint16_t minor = 2; minor <= 6; ++minor) {
    SCOPED_TRACE(minor);
    FileHeader h;
    h.format_minor = minor;
    auto r = decode_header(h.encode());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, h);
  }
}

TEST(DecodeHeader, KeepsHeaderLenAndReservedUnjudged) {
  const struct {
    uint32_t header_len;
    uint64_t reserved;
  } cases[] = {{0, 0}, {32, 0xFFFFFFFFFFFFFFFFull}, {0xFFFFFFFFu, 1}, {7, 0x8000000000000000ull}};
  for (const auto& c : cases) {
    auto r = decode_header(header_bytes("QDB0", 0, 5, c.header_len, c.reserved));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, (FileHeader{0, 5, c.header_len, c.reserved}));
  }
}

TEST(DecodeHeader, IgnoresTrailingZeroAreaAndAnythingAfterThe32Bytes) {
  Bytes b = header_bytes("QDB0", 0, 6);
  for (size_t i = 20; i < 32; ++i) b[i] = 0xEE;
  b.resize(100, 0xAB);
  auto r = decode_header(b);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, FileHeader{});
}

TEST(DecodeHeader, FaultsInCheckingOrder) {
  using K = FormatError::Kind;
  Bytes short_bad = header_bytes("XXXX", 9, 9);
  short_bad.resize(31);
  const struct {
    const char* name;
    Bytes bytes;
    FormatError want;
    std::string text;
  } cases[] = {
      {"empty", {}, FormatError::truncated(K::TruncatedHeader, 0, 32),
       "truncated header: got 0 bytes, expected 32"},
      {"one short, checked before the magic", short_bad,
       FormatError::truncated(K::TruncatedHeader, 31, 32),
       "truncated header: got 31 bytes, expected 32"},
      {"bad magic, checked before the version", header_bytes("QDB1", 7, 99),
       FormatError::bad_magic(K::BadMagic, {'Q', 'D', 'B', '1'}),
       "bad magic bytes: expected \"QDB0\", got [51, 44, 42, 31]"},
      {"superblock magic", header_bytes("QSB0", 0, 6),
       FormatError::bad_magic(K::BadMagic, {'Q', 'S', 'B', '0'}),
       "bad magic bytes: expected \"QDB0\", got [51, 53, 42, 30]"},
      {"minor 0", header_bytes("QDB0", 0, 0), FormatError::unsupported_version(0, 0),
       "unsupported format version 0.0"},
      {"minor 1", header_bytes("QDB0", 0, 1), FormatError::unsupported_version(0, 1),
       "unsupported format version 0.1"},
      {"minor 7", header_bytes("QDB0", 0, 7), FormatError::unsupported_version(0, 7),
       "unsupported format version 0.7"},
      {"minor 65535", header_bytes("QDB0", 0, 0xFFFF), FormatError::unsupported_version(0, 0xFFFF),
       "unsupported format version 0.65535"},
      {"major 1 with a good minor", header_bytes("QDB0", 1, 6),
       FormatError::unsupported_version(1, 6), "unsupported format version 1.6"},
      {"major 65535", header_bytes("QDB0", 0xFFFF, 3), FormatError::unsupported_version(0xFFFF, 3),
       "unsupported format version 65535.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_format_fault(decode_header(c.bytes), c.want, c.text);
  }
}

}  // namespace
}  // namespace quelm::file_format
