#include "manifest.h"

#include <gtest/gtest.h>

#include "support/format_fault.h"
#include "support/names.h"

namespace quelm::manifest {
namespace {

using K = FormatError::Kind;

TEST(ManifestEncode, Layout) {
  const auto b = ManifestV0{0x0102030405060708ull, 50}.encode();
  const uint8_t want[18] = {0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 50, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(b.begin(), b.end()), Bytes(std::begin(want), std::end(want)));
  EXPECT_EQ(MANIFEST_SEGMENT_LEN, 50u);
}

TEST(DecodeManifest, RoundTripsAndIgnoresWhatFollows) {
  const ManifestV0 cases[] = {{8224, 50}, {0, 0}, {UINT64_MAX, UINT64_MAX}};
  for (const ManifestV0& m : cases) {
    const auto raw = m.encode();
    auto r = decode_manifest_v0(raw);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, m);
    Bytes longer(raw.begin(), raw.end());
    longer.push_back(0xAB);
    longer.push_back(0xCD);
    r = decode_manifest_v0(longer);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, m);
  }
}

TEST(DecodeManifest, Faults) {
  const auto good = ManifestV0{8224, 50}.encode();
  Bytes v1(good.begin(), good.end());
  v1[0] = 1;
  Bytes v256(good.begin(), good.end());
  v256[1] = 1;
  Bytes short_v1 = v1;
  short_v1.pop_back();
  const struct {
    const char* name;
    Bytes bytes;
    FormatError want;
    std::string text;
  } cases[] = {
      {"empty", {}, FormatError::truncated(K::TruncatedHeader, 0, 18),
       "truncated header: got 0 bytes, expected 18"},
      {"17 bytes, before the version", short_v1, FormatError::truncated(K::TruncatedHeader, 17, 18),
       "truncated header: got 17 bytes, expected 18"},
      {"version 1", v1, FormatError::unsupported_version(0, 1), "unsupported format version 0.1"},
      {"version 256", v256, FormatError::unsupported_version(0, 256), "unsupported format version 0.256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_format_fault(decode_manifest_v0(c.bytes), c.want, c.text);
  }
}

}  // namespace
}  // namespace quelm::manifest
