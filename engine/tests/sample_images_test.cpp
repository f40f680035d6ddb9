// The sample images seed the fuzz targets; one that no longer opens, or
// opens empty, would leave whole paths of the engine unfuzzed.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/database.h"
#include "support/sample_images.h"

namespace quelm {
namespace {

TEST(SampleImages, EveryImageOpensWithTheRowsItWasBuiltWith) {
  const std::set<std::string> empty = {"new", "header_only_0_2"};
  std::set<std::string> names;
  for (const testing::SampleImage& sample : testing::sample_images()) {
    SCOPED_TRACE(sample.name);
    EXPECT_TRUE(names.insert(sample.name).second) << "two images share the name";
    auto db = db::Database::from_snapshot_bytes(sample.image);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(db->latest().empty(), empty.contains(sample.name));
  }
}

}  // namespace
}  // namespace quelm
