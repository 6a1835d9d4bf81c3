// Writing a whole property list file.
#include <filesystem>

#include <gtest/gtest.h>

#include "NLUtility/NLUtility.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

TEST(NLPlistWrite, RoundTripsThroughLibplistAndReplacesAtomically) {
  kv::test::TempDir dir("kvplist");
  const std::string file = (dir / "Broadcast.plist").string();
  const nlohmann::json value = {
      {"StringsTable", "Root"},
      {"PreferenceSpecifiers",
       {{{"Key", "broadcast_server"}, {"DefaultValue", "closest"}, {"Titles", {"A", "B"}}, {"Values", {"a", "b"}}},
        {{"Key", "video_bitrate"}, {"DefaultValue", 2000}, {"Negative", -3}, {"On", true}, {"Ratio", 0.5}}}},
      {"Dropped", nullptr},
  };
  ASSERT_TRUE(NLUtility::writePlistFile(value, file));
  auto back = NLUtility::readPlistFile(file);
  ASSERT_TRUE(back);
  nlohmann::json expected = value;
  expected.erase("Dropped");  // property lists have no null
  EXPECT_EQ(*back, expected);

  // A second write replaces the file whole; no temporary file stays behind.
  ASSERT_TRUE(NLUtility::writePlistFile(nlohmann::json{{"A", "b"}}, file));
  EXPECT_EQ(*NLUtility::readPlistFile(file), (nlohmann::json{{"A", "b"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Nothing a plist can hold, or a place that cannot take a file: false, the old file kept.
  EXPECT_FALSE(NLUtility::writePlistFile(nullptr, file));
  fs::create_directories(dir / "taken" / "inside");
  EXPECT_FALSE(NLUtility::writePlistFile(value, (dir / "taken").string()));
  EXPECT_FALSE(NLUtility::writePlistFile(value, (dir / "no-such-folder" / "x.plist").string()));
  EXPECT_EQ(*NLUtility::readPlistFile(file), (nlohmann::json{{"A", "b"}}));
}

TEST(NLPlistWrite, ADeeplyNestedFileReadsWithoutExhaustingTheStack) {
  // 100,000 arrays one inside the other: libplist reads the file, and the
  // JSON stops at 64 levels instead of recursing through all of them.
  kv::test::TempDir dir("kvplist");
  const int levels = 100000;
  std::string body;
  for (int i = 0; i < levels; ++i) body += "<array>";
  for (int i = 0; i < levels; ++i) body += "</array>";
  kv::test::writeFile(dir / "deep.plist", "<plist version=\"1.0\">" + body + "</plist>");
  auto back = NLUtility::readPlistFile((dir / "deep.plist").string());
  ASSERT_TRUE(back);
  int depth = 0;
  for (const nlohmann::json* v = &*back; v->is_array() && !v->empty(); v = &v->front()) ++depth;
  EXPECT_EQ(depth, 65);
}

}  // namespace
