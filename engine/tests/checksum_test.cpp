#include "checksum.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string_view>

namespace quelm::checksum {
namespace {

// Bit-at-a-time CRC-32C straight from its definition, to check the library
// call's conventions (initial value, reflection, final inversion).
uint32_t reference_crc32c(ByteView data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

Bytes filled(size_t n, uint8_t (*f)(size_t)) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = f(i);
  return b;
}

TEST(Crc32c, KnownValues) {
  struct Case {
    const char* name;
    Bytes data;
    uint32_t want;
  };
  const Bytes check_text(as_bytes("123456789").begin(), as_bytes("123456789").end());
  // The iSCSI standard's own test vectors are the first four 32-byte cases.
  const Case cases[] = {
      {"empty", {}, 0x00000000u},
      {"check string", check_text, 0xE3069283u},
      {"32 zeros", Bytes(32, 0x00), 0x8A9136AAu},
      {"32 ones", Bytes(32, 0xFF), 0x62A8AB43u},
      {"ascending", filled(32, [](size_t i) { return static_cast<uint8_t>(i); }), 0x46DD794Eu},
      {"descending", filled(32, [](size_t i) { return static_cast<uint8_t>(31 - i); }), 0x113FDB5Cu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crc32c(c.data), c.want);
    EXPECT_EQ(reference_crc32c(c.data), c.want);
  }
}

TEST(Crc32c, MatchesDefinitionOnEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  Bytes buf(300);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t start = 0; start < 9; ++start) {
    for (size_t len = 0; start + len <= buf.size(); ++len) {
      ByteView v(buf.data() + start, len);
      ASSERT_EQ(crc32c(v), reference_crc32c(v)) << "start " << start << " len " << len;
    }
  }
}

TEST(Crc32c, AppendContinuesAFinishedChecksum) {
  const std::string_view text = "The quick brown fox jumps over the lazy dog, twice over.";
  const ByteView all = as_bytes(text);
  const uint32_t whole = crc32c(all);
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    EXPECT_EQ(crc32c_append(crc32c(all.first(cut)), all.subspan(cut)), whole) << "cut " << cut;
  }
  EXPECT_EQ(crc32c_append(0, all), whole);
  // Appending nothing leaves the checksum as it was.
  EXPECT_EQ(crc32c_append(whole, {}), whole);
  EXPECT_EQ(crc32c_append(0xDEADBEEFu, {}), 0xDEADBEEFu);
}

// Inputs longer than the library's int length must be fed in pieces, not have
// their length cut. Anonymous pages cost no memory until written; only the
// last one, which holds a marker past INT_MAX, is.
TEST(Crc32c, InputLongerThanIntMax) {
  const size_t len = static_cast<size_t>(INT_MAX) + 4097;
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot map " << len << " bytes";
  uint8_t* bytes = static_cast<uint8_t*>(p);
  const ByteView all(bytes, len);
  const size_t half = len / 2;  // both halves fit one library call
  const uint32_t before_marker = crc32c(all);
  EXPECT_EQ(before_marker, crc32c_append(crc32c(all.first(half)), all.subspan(half)));
  bytes[len - 10] = 0x5A;
  const uint32_t with_marker = crc32c(all);
  EXPECT_NE(with_marker, before_marker);
  EXPECT_EQ(with_marker, crc32c_append(crc32c(all.first(half)), all.subspan(half)));
  munmap(p, len);
}

}  // namespace
}  // namespace quelm::checksum
