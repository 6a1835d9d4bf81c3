/*
 * Checks UserDefaults, a key-value store kept in a JSON file. It covers concurrent writers, typed
 * reads over registered defaults, and a standard instance that follows AppPaths' root. Changes are
 * written in the background, coalesced and in order, each write a rename into the folder. flush,
 * synchronize, the destructor and flushAll decide when pending changes reach disk. A failed write
 * is reported by the next flush, setObject and synchronize while memory keeps the value.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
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
    // Four threads each write 25 distinct keys, 100 in all, and every setObject must succeed.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i)
          EXPECT_TRUE(defaults.setObject(json(i), "t" + std::to_string(t) + "." + std::to_string(i)));
      });
    for (auto& t : threads) t.join();
  }
  // The first instance was destroyed before this reopen, so its pending writes are already on
  // disk.
  UserDefaults reopened(file);
  EXPECT_EQ(reopened.persistentDomain().size(), 100u);
  EXPECT_EQ(reopened.objectForKey("t3.24"), json(24));
  // Only the file itself: no temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  // The folder the store creates is private to its owner: mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(UserDefaults, TypedReadersConvertLikeThePlatform) {
  kv::test::TempDir dir("kvdefaults");
  UserDefaults d(dir / "defaults.json");
  // Registered defaults answer reads without being persisted; strings convert to numbers, and
  // "YES" and "NO" convert to bools.
  d.registerDefaults({{"res", "720"}, {"on", "YES"}, {"off", "NO"}, {"rate", 1.5}, {"flag", true}, {"list", {1}}});
  EXPECT_EQ(d.integerForKey("res"), 720);
  // 1.5 truncates to 1, and true reads as 1.
  EXPECT_EQ(d.integerForKey("rate"), 1);
  EXPECT_EQ(d.integerForKey("flag"), 1);
  EXPECT_EQ(d.integerForKey("missing"), 0);
  EXPECT_TRUE(d.boolForKey("on"));
  EXPECT_FALSE(d.boolForKey("off"));
  EXPECT_DOUBLE_EQ(d.doubleForKey("res"), 720);
  EXPECT_EQ(d.stringForKey("res"), "720");
  EXPECT_EQ(d.stringForKey("rate"), "1.5");
  // An array has no string form, so stringForKey gives nothing.
  EXPECT_FALSE(d.stringForKey("list").has_value());
  EXPECT_EQ(d.dictionaryRepresentation()["res"], "720");
  d.setObject(json(1080), "res");
  EXPECT_EQ(d.integerForKey("res"), 1080);
  // A set value overrides the registered one in the merged view.
  EXPECT_EQ(d.dictionaryRepresentation()["res"], 1080);
}

TEST(UserDefaults, StandardFollowsTheConfigFolder) {
  kv::test::TempDir a("kvdefaults"), b("kvdefaults");
  // standard() is looked up after each root change: it writes under a, sees nothing under b, and
  // finds the value again back under a.
  kv::foundation::AppPaths::setRoot(a.path());
  UserDefaults::standard()->setObject(json("in a"), "k");
  kv::foundation::AppPaths::setRoot(b.path());
  EXPECT_FALSE(UserDefaults::standard()->objectForKey("k").has_value());
  kv::foundation::AppPaths::setRoot(a.path());
  EXPECT_EQ(UserDefaults::standard()->objectForKey("k"), json("in a"));
  // Resets the root to an empty path so later tests don't keep this test's folder.
  kv::foundation::AppPaths::setRoot({});
}

// Counts the files renamed into a folder (each write of the defaults is one).
class RenameCounter {
 public:
  // IN_NONBLOCK makes read return at once when no event is queued, so count() drains the queue and
  // stops instead of blocking; IN_MOVED_TO gives one event per rename into the folder.
  explicit RenameCounter(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~RenameCounter() { close(fd_); }
  // Running total: each call adds the newly queued events to count_, so successive calls can be
  // compared.
  int count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        ++count_;
        // Events vary in length, each being the header plus len bytes of name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

TEST(UserDefaults, ChangesAreWrittenInTheBackgroundCoalescedAndInOrder) {
  kv::test::TempDir dir("kvdefaults");
  fs::create_directories(dir / "config");
  fs::path file = dir / "config/defaults.json";
  // The watch starts before the store so no rename is missed, and the folder was made first
  // because inotify needs it to exist.
  RenameCounter renames(file.parent_path());
  UserDefaults defaults(file);
  constexpr int kChanges = 200;
  // Each of 200 rounds sets counter and one of seven keys k0 to k6; k3 last gets v199 because 199
  // % 7 = 3.
  for (int i = 0; i < kChanges; ++i) {
    defaults.setObject(json(i), "counter");
    defaults.setObject(json("v" + std::to_string(i)), "k" + std::to_string(i % 7));
  }
  // Read back at once, before any write: from memory.
  EXPECT_EQ(defaults.objectForKey("counter"), json(kChanges - 1));
  // Another reader in this process sees every change: the new instance
  // waits for the live one's writes.
  UserDefaults other(file);
  EXPECT_EQ(other.objectForKey("counter"), json(kChanges - 1));
  EXPECT_EQ(other.objectForKey("k3"), json("v199"));
  ASSERT_TRUE(defaults.flush());
  // The newest state is on disk, and far fewer writes than changes were made.
  EXPECT_EQ(json::parse(kv::test::readFile(file)), defaults.persistentDomain());
  // At least one rename shows a write happened; fewer renames than changes shows that changes were
  // coalesced.
  const int writes = renames.count();
  EXPECT_GE(writes, 1);
  EXPECT_LT(writes, kChanges) << "changes in a row share a write";
  // Nothing left to write: a flush writes nothing more.
  ASSERT_TRUE(defaults.flush());
  // A second flush with nothing pending must not rename again.
  EXPECT_EQ(renames.count(), writes);
  // Removing a key is a change like any other.
  defaults.removeObjectForKey("counter");
  ASSERT_TRUE(defaults.synchronize());
  EXPECT_FALSE(json::parse(kv::test::readFile(file)).contains("counter"));
}

TEST(UserDefaults, PendingChangesReachTheDiskWhenTheInstanceGoesOrTheAppQuits) {
  kv::test::TempDir dir("kvdefaults");
  fs::path file = dir / "config/defaults.json";
  {
    UserDefaults defaults(file);
    defaults.setObject(json("kept"), "last");
  }  // no flush: the destructor writes what is pending
  EXPECT_EQ(json::parse(kv::test::readFile(file))["last"], "kept");

  auto live = std::make_unique<UserDefaults>(file);
  live->setObject(json("at quit"), "last");
  UserDefaults::flushAll();
  EXPECT_EQ(json::parse(kv::test::readFile(file))["last"], "at quit");
}

TEST(UserDefaults, AFailedWriteIsReportedByFlushAndTheValueStaysInMemory) {
  kv::test::TempDir dir("kvdefaults");
  // The config folder cannot be made: a file stands in its place.
  kv::test::writeFile(dir / "config", "not a folder");
  UserDefaults defaults(dir / "config/defaults.json");
  defaults.setObject(json(1), "x");
  // flush reports the failed write, while the value stays readable from memory.
  EXPECT_FALSE(defaults.flush());
  EXPECT_EQ(defaults.objectForKey("x"), json(1));
  EXPECT_FALSE(defaults.setObject(json(2), "x")) << "the next change tells the last write failed";
  EXPECT_FALSE(defaults.synchronize());
}
