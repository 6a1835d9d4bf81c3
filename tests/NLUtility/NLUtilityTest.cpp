#include <gtest/gtest.h>

#include "NLUtility/NLUtility.h"
#include "TempDir.h"
#include "TimeZone.h"
#include "platform/foundation/AppPaths.h"

using kv::foundation::AppPaths;
namespace fs = std::filesystem;

TEST(NLUtilityHash, MD5IsThirtyTwoLowerCaseHexDigitsOfTheTextUpToAZeroByte) {
  struct Case {
    std::string text;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {std::string("a\0bc", 4), "0cc175b9c0f1b6a831c399e269772661"},  // md5("a")
      {"file:///home/u/Documents/r\xc3\xa9.mp4", nullptr},
  };
  for (auto& c : cases) {
    std::string h = NLUtility::MD5StringWithKey(c.text);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    if (c.md5) {
      EXPECT_EQ(h, c.md5);
    }
  }
}

TEST(NLUtilityPaths, CachesAndDocumentsFollowTheAppFolders) {
  kv::test::TempDir root("nlpaths");
  AppPaths::setRootForTesting(root.path());
  EXPECT_EQ(NLUtility::cachesPath("anything"), AppPaths::cachesDir().string());
  EXPECT_EQ(NLUtility::cachesPath(""), NLUtility::cachesPath("other"));
  EXPECT_EQ(NLUtility::documentsPath("Recordings"), (AppPaths::documentsDir() / "Recordings").string());
  std::string made = NLUtility::getDirPathCreateIfNeed(NLUtility::documentsPath("Recordings"));
  EXPECT_TRUE(fs::is_directory(made));
  AppPaths::setRootForTesting({});
}
