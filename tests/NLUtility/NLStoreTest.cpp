/*
 * Exercises the key-value stores over the user defaults file and the key-value cache, each test
 * rooted in a fresh temporary folder. NLStore writes through at once, so a second UserDefaults
 * opened on the same file sees each change. Registered defaults fill gaps but never reach the
 * file, and an unreadable file is set aside rather than overwritten. NLCache keeps values in
 * memory and on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LogCapture.h"
#include "NLUtility/NLLog.h"
#include "NLUtility/Store/NLCache.h"
#include "NLUtility/Store/NLStore.h"
#include "TempDir.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/KeyValueCache.h"
#include "platform/foundation/UserDefaults.h"

using kv::foundation::AppPaths;
using kv::foundation::KeyValueCache;
using kv::foundation::UserDefaults;
using json = nlohmann::json;

namespace {
// Points the app folders at a temporary directory before each test and clears the root afterwards,
// so later tests get the default folders again.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { AppPaths::setRoot(dir_.path()); }
  void TearDown() override { AppPaths::setRoot({}); }
  std::filesystem::path defaultsFile() const { return AppPaths::configDir() / UserDefaults::kFileName; }
  kv::test::TempDir dir_{"nlstore"};
};
}  // namespace

TEST_F(StoreTest, SetReadRemoveAndSurviveAReopen) {
  NLStore::setObject(json("a@b.c"), "tvkova.all.store.models.account_last_email");
  NLStore::setObject(json{{"id", "7"}, {"n", 3}}, "account");
  EXPECT_EQ(NLStore::objectForKey("tvkova.all.store.models.account_last_email"), json("a@b.c"));

  NLStore::setObject(std::nullopt, "account");  // an absent object removes the key
  EXPECT_FALSE(NLStore::objectForKey("account").has_value());
  EXPECT_FALSE(NLStore::objectForKey("never.set").has_value());

  // Written through at once: a new process reading the same file sees it.
  UserDefaults reopened(defaultsFile());
  EXPECT_EQ(reopened.objectForKey("tvkova.all.store.models.account_last_email"), json("a@b.c"));
  EXPECT_FALSE(reopened.objectForKey("account").has_value());

  struct stat st {};
  ASSERT_EQ(stat(defaultsFile().c_str(), &st), 0);
  // Mode 0600 leaves the defaults file readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, AbsentKeyWarnsWithTheSelectorAndLineAndChangesNothing) {
  kv::test::LogCapture cap;
  cap.logger()->setFormatter(std::make_shared<NXVLogFormatter>());
  NLStore::setObject(json(1), "kept");
  // A missing key makes each call log one warning and neither write nor read; the expected lines
  // carry the selector, the logged line number and the message text exactly as the store prints
  // it.
  NLStore::setObject(json(2), std::nullopt);
  EXPECT_FALSE(NLStore::objectForKey(std::nullopt).has_value());
  EXPECT_EQ(NLStore::objectForKey("kept"), json(1));
  EXPECT_EQ(UserDefaults(defaultsFile()).persistentDomain(), (json{{"kept", 1}}));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(") [NLStore setObject:forKey:][W:23]: Invalid paremeters: key=(null)"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(") [NLStore objectForKey:][W:32]: Invalid paremeters: key=(null)"), std::string::npos)
      << lines[1];
}

TEST_F(StoreTest, RegisteredDefaultsAreReadButNeverPersisted) {
  auto defaults = UserDefaults::standard();
  // The registered values are strings, yet the typed getters read 800 as an integer and YES as
  // true.
  defaults->registerDefaults({{"video_bitrate", "800"}, {"broadcast_server", "closest"}, {"enabled", "YES"}});
  EXPECT_EQ(defaults->integerForKey("video_bitrate"), 800);
  EXPECT_TRUE(defaults->boolForKey("enabled"));
  EXPECT_EQ(NLStore::objectForKey("broadcast_server"), json("closest"));
  NLStore::setObject(json("tokyo"), "broadcast_server");
  EXPECT_EQ(NLStore::objectForKey("broadcast_server"), json("tokyo"));
  // Removing the stored value uncovers the registered one again, while the file's persistent
  // domain stays an empty object.
  NLStore::setObject(std::nullopt, "broadcast_server");
  EXPECT_EQ(NLStore::objectForKey("broadcast_server"), json("closest"));
  EXPECT_EQ(UserDefaults(defaultsFile()).persistentDomain(), json::object());
}

TEST_F(StoreTest, AnUnreadableFileIsMovedAsideNotOverwritten) {
  AppPaths::ensureDir(AppPaths::configDir());
  // With invalid JSON the reader acts as if the file were empty, and the first write moves the old
  // bytes to the same name plus .corrupt before saving.
  kv::test::writeFile(defaultsFile(), "{not json");
  UserDefaults defaults(defaultsFile());
  EXPECT_FALSE(defaults.objectForKey("x").has_value());
  EXPECT_TRUE(defaults.setObject(json(1), "x"));
  auto aside = defaultsFile();
  aside += ".corrupt";
  EXPECT_EQ(kv::test::readFile(aside), "{not json");
  EXPECT_EQ(UserDefaults(defaultsFile()).objectForKey("x"), json(1));
}

TEST_F(StoreTest, NLCacheKeepsValuesInMemoryAndOnDisk) {
  std::vector<uint8_t> token{0x00, 0xff, 0x10};
  // A binary value checks that raw bytes survive the disk level unchanged.
  NLCache::setObject(json::binary(token), "push_token");
  NLCache::setObject(json(true), "hint_shown");
  EXPECT_EQ(NLCache::objectForKey("hint_shown"), json(true));
  EXPECT_FALSE(NLCache::objectForKey("missing").has_value());
  // Another process: only the disk level is there.
  KeyValueCache fresh(AppPaths::cachesDir() / "KeyValueCache");
  EXPECT_EQ(fresh.objectForKey("push_token"), json::binary(token));
  EXPECT_EQ(fresh.objectForKey("hint_shown"), json(true));
}
