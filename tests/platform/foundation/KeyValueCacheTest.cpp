/*
 * Exercises KeyValueCache's two levels: a memory level bounded by entry count and cost, and a disk
 * folder bounded by bytes and file age that persists across instances. Tests delete the folder to
 * show which entries memory still holds, reopen it to show what disk kept, and walk it to check
 * that any key, however odd, becomes only a file directly inside the folder.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TempDir.h"
#include "platform/foundation/KeyValueCache.h"

using kv::foundation::KeyValueCache;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {
// Each test gets a fresh temporary folder; the cache lives in its "kvc" subfolder so the key test
// can walk the parent and spot a file written anywhere else.
class CacheTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "kvc"; }
  kv::test::TempDir tmp_{"kvcache"};
};
}  // namespace

TEST_F(CacheTest, MemoryLevelEvictsLeastRecentlyUsedByCount) {
  KeyValueCache::Limits limits;
  limits.memoryCountLimit = 2;
  KeyValueCache cache(dir(), limits);
  cache.setObject(json(1), "a");
  cache.setObject(json(2), "b");
  ASSERT_TRUE(cache.objectForKey("a"));  // a is now more recent than b
  cache.setObject(json(3), "c");
  EXPECT_EQ(cache.memoryCount(), 2u);
  // b left memory but still comes back from disk.
  fs::remove_all(dir());
  // With the folder gone only memory answers: the limit is 2, and reading a made it more recent
  // than b, so adding c evicted b.
  EXPECT_EQ(cache.objectForKey("a"), json(1));
  EXPECT_EQ(cache.objectForKey("c"), json(3));
  EXPECT_FALSE(cache.objectForKey("b").has_value());
}

TEST_F(CacheTest, MemoryLevelRespectsTheCostLimit) {
  KeyValueCache::Limits limits;
  limits.memoryCostLimit = 3000;
  KeyValueCache cache(dir(), limits);
  for (int i = 0; i < 10; ++i) cache.setObject(json(std::string(1000, 'x')), "k" + std::to_string(i));
  // Ten 1000-character strings against a 3000 cost limit force eviction by cost, yet every key
  // still reads back from disk.
  EXPECT_LE(cache.memoryCost(), 3000u);
  EXPECT_GE(cache.memoryCount(), 1u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(cache.objectForKey("k" + std::to_string(i))) << i;  // all on disk
}

TEST_F(CacheTest, DiskLevelSurvivesAndKeepsTheNewestUnderItsByteLimit) {
  KeyValueCache::Limits limits;
  limits.diskByteLimit = 5000;
  {
    KeyValueCache cache(dir(), limits);
    for (int i = 0; i < 8; ++i) {
      cache.setObject(json(std::string(1000, 'a' + i)), "k" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct modification times
    }
    EXPECT_LE(cache.diskByteCount(), 5000u);
  }
  KeyValueCache reopened(dir(), limits);
  // Eight values of roughly 1000 bytes against a 5000-byte limit: the newest, k7, survives the
  // reopen and the oldest, k0, was trimmed.
  EXPECT_EQ(reopened.objectForKey("k7"), json(std::string(1000, 'h')));
  EXPECT_FALSE(reopened.objectForKey("k0").has_value());
}

TEST_F(CacheTest, ExpiredDiskEntriesAreMisses) {
  KeyValueCache::Limits limits;
  limits.diskAgeLimit = std::chrono::seconds(60);
  KeyValueCache writer(dir(), limits);
  writer.setObject(json("old"), "k");
  for (auto& e : fs::directory_iterator(dir()))
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  KeyValueCache reader(dir(), limits);
  EXPECT_FALSE(reader.objectForKey("k").has_value());
  // The expired file no longer counts toward the disk bytes.
  EXPECT_EQ(reader.diskByteCount(), 0u);
}

TEST_F(CacheTest, KeysNeverBecomePathsAndValuesKeepTheirTypes) {
  KeyValueCache cache(dir());
  // The length 16 keeps the embedded NUL and the byte after it as part of the key.
  const std::string evil("../../escape/\n\0x", 16);
  json value{{"bytes", json::binary({0, 1, 2, 255})}, {"n", -3}, {"s", "ü"}};
  cache.setObject(value, evil);
  cache.setObject(json(1), "");
  for (auto& e : fs::recursive_directory_iterator(tmp_.path())) {
    if (e.path() != dir()) EXPECT_EQ(e.path().parent_path(), dir()) << e.path();
  }
  // Drops the memory level so the reads below must decode from disk, showing that binary, negative
  // and non-ASCII values survive the round trip.
  cache.removeAllMemoryObjects();
  EXPECT_EQ(cache.objectForKey(evil), value);
  EXPECT_EQ(cache.objectForKey(""), json(1));
  cache.setObject(json(), evil);  // null removes
  EXPECT_FALSE(cache.objectForKey(evil).has_value());
  cache.removeAllObjects();
  EXPECT_FALSE(cache.objectForKey("").has_value());
}
