#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "TempDir.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/UserDefaults.h"

using kv::foundation::UserDefaults;
using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
  kv::test::TempDir dir("kvdefaults");
  fs::path file = dir / "config/defaults.json";
  {
    UserDefaults defaults(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i)
          EXPECT_TRUE(defaults.setObject(json(i), "t" + std::to_string(t) + "." + std::to_string(i)));
      });
    for (auto& t : threads) t.join();
  }
  UserDefaults reopened(file);
  EXPECT_EQ(reopened.persistentDomain().size(), 100u);
  EXPECT_EQ(reopened.objectForKey("t3.24"), json(24));
  // Only the file itself: no temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UserDefaults, TypedReadersConvertLikeThePlatform) {
  kv::test::TempDir dir("kvdefaults");
  UserDefaults d(dir / "defaults.json");
  d.registerDefaults({{"res", "720"}, {"on", "YES"}, {"off", "NO"}, {"rate", 1.5}, {"flag", true}, {"list", {1}}});
  EXPECT_EQ(d.integerForKey("res"), 720);
  EXPECT_EQ(d.integerForKey("rate"), 1);
  EXPECT_EQ(d.integerForKey("flag"), 1);
  EXPECT_EQ(d.integerForKey("missing"), 0);
  EXPECT_TRUE(d.boolForKey("on"));
  EXPECT_FALSE(d.boolForKey("off"));
  EXPECT_DOUBLE_EQ(d.doubleForKey("res"), 720);
  EXPECT_EQ(d.stringForKey("res"), "720");
  EXPECT_EQ(d.stringForKey("rate"), "1.5");
  EXPECT_FALSE(d.stringForKey("list").has_value());
  EXPECT_EQ(d.dictionaryRepresentation()["res"], "720");
  d.setObject(json(1080), "res");
  EXPECT_EQ(d.integerForKey("res"), 1080);
  EXPECT_EQ(d.dictionaryRepresentation()["res"], 1080);
}

TEST(UserDefaults, StandardFollowsTheConfigFolder) {
  kv::test::TempDir a("kvdefaults"), b("kvdefaults");
  kv::foundation::AppPaths::setRoot(a.path());
  UserDefaults::standard()->setObject(json("in a"), "k");
  kv::foundation::AppPaths::setRoot(b.path());
  EXPECT_FALSE(UserDefaults::standard()->objectForKey("k").has_value());
  kv::foundation::AppPaths::setRoot(a.path());
  EXPECT_EQ(UserDefaults::standard()->objectForKey("k"), json("in a"));
  kv::foundation::AppPaths::setRoot({});
}
