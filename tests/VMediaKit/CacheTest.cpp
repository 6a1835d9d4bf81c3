// Item keys, the cache levels and the facts cache across centers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VMediaKit/Core/VAssetInfo.h"
#include "VMediaKit/Core/VAssetParser.h"
#include "VMediaKit/Core/VCache.h"
#include "platform/dispatch/Queues.h"
#include "tests/VMediaKit/MediaKitFixture.h"

namespace kv::vmediakit::test {
namespace {

// File URLs give their decoded path, asset URLs the path after the host without the query, a URL
// without a path its whole text, persistent ids their decimal value up to the largest 64-bit one;
// plain text and the empty id give no key.
TEST(AssetInfo, KeyForID) {
  struct Case {
    const char* what;
    VAssetID id;
    std::optional<std::string> key;
  } cases[] = {
      {"file URL", VURL::fileURLWithPath("/data/My Clip.mp4"), "/data/My Clip.mp4"},
      {"encoded file URL", VURL::URLWithString("file:///a/b%20c.mov"), "/a/b c.mov"},
      {"asset URL", VURL::URLWithString("assets-library://asset/Trip/x.mp4?ext=MP4"), "/Trip/x.mp4"},
      {"URL without path", VURL::URLWithString("tamo://open"), "tamo://open"},
      {"persistent id", VPersistentID{42}, "42"},
      {"large persistent id", VPersistentID{18446744073709551615ull}, "18446744073709551615"},
      {"text", std::string("/a/b.mp4"), std::nullopt},
      {"absent", VAssetID{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VAssetInfo::keyForID(c.id), c.key) << c.what;
}

// An absent value or an empty key adds nothing, and an absent value leaves an existing entry in
// place.
TEST(AssetInfo, AbsentValuesAndKeysAddNothing) {
  auto info = VAssetInfo::assetInfo();
  info->setObject(std::nullopt, VMediaInfoKeyTitle);
  info->setObject(std::string("x"), "");
  EXPECT_EQ(info->count(), 0u);
  info->setObject(std::string("t"), VMediaInfoKeyTitle);
  info->setObject(uint64_t(7), VMediaInfoKeySize);
  info->setObject(std::nullopt, VMediaInfoKeyTitle);  // keeps what is there
  EXPECT_EQ(info->count(), 2u);
  EXPECT_EQ(info->stringForKey(VMediaInfoKeyTitle), "t");
  EXPECT_EQ(info->numberForKey(VMediaInfoKeySize), 7.0);
  // Typed getters give nullopt when the stored value has another type: the size is a number, so it
  // has no string form.
  EXPECT_EQ(info->stringForKey(VMediaInfoKeySize), std::nullopt);
}

// Every cache level shares calcKeyForString, an MD5 hex digest of prefix then key, so prefix "a"
// with "bc" gives the same digest as "abc"; pathForKey puts the digest under the disk folder.
TEST(Cache, EntryKeysAreTheMD5OfPrefixAndKey) {
  VCache base;
  auto mem = VCacheMem::cacheWithMaxItemCount(3);
  // The disk level's reader and writer are null; only its key and path methods are called here.
  VCacheDisk disk("/nowhere", nullptr, nullptr);
  // Reference digests computed independently (md5sum).
  EXPECT_EQ(base.calcKeyForString("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(mem->calcKeyForString("abc"), base.calcKeyForString("abc"));
  EXPECT_EQ(disk.calcKeyForString("abc"), base.calcKeyForString("abc"));
  EXPECT_EQ(base.calcKeyForString(""), "d41d8cd98f00b204e9800998ecf8427e");
  base.setKeyPrefix(std::string("a"));
  EXPECT_EQ(base.calcKeyForString("bc"), "900150983cd24fb0d6963f7d28e17f72");
  base.setKeyPrefix(std::nullopt);  // leaves the prefix
  EXPECT_EQ(base.keyPrefix(), "a");
  EXPECT_EQ(disk.pathForKey("abc"), "/nowhere/900150983cd24fb0d6963f7d28e17f72");
  // The base VCache stores nothing and finds nothing.
  EXPECT_FALSE(base.cacheItem(1, "k"));
  EXPECT_FALSE(base.loadCacheForKey("k").has_value());
}

// A store that finds the level already above its limit empties it first: with limit 1, stores 0
// and 1 are both held, and the third clears them before keeping 2.
TEST(Cache, MemoryLevelLimits) {
  struct Case {
    int32_t limit;
    int stores;             // items "0".."n-1" stored in order
    int32_t simMax;         // the level's limit
    std::vector<int> held;  // which remain
  } cases[] = {
      {1, 2, 1, {0, 1}},  {1, 3, 1, {2}},  // the third empties the level first
      {20, 21, 20, {}},                    // filled below: all 21 held
      {20, 22, 20, {21}}, {0, 3, 0, {}},  {-1, 50, 2147483647, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.stores << " stores");
    auto mem = VCacheMem::cacheWithMaxItemCount(c.limit);
    // simMax reports the limit, with a negative limit turned into INT32_MAX.
    EXPECT_EQ(mem->simMax(), c.simMax);
    for (int i = 0; i < c.stores; ++i) EXPECT_TRUE(mem->cacheItem(i, std::to_string(i)));
    std::vector<int> held;
    for (int i = 0; i < c.stores; ++i)
      if (auto v = mem->loadCacheForKey(std::to_string(i)); v.has_value()) held.push_back(std::any_cast<int>(v));
    std::vector<int> want = c.held;
    if (c.limit == 20 && c.stores == 21)
      for (int i = 0; i < 21; ++i) want.push_back(i);
    // A negative limit keeps all 50.
    if (c.limit < 0)
      for (int i = 0; i < c.stores; ++i) want.push_back(i);
    EXPECT_EQ(held, want);
  }
  // Storing under an existing key replaces the value, leaving count at 1.
  auto mem = VCacheMem::cacheWithMaxItemCount(5);
  mem->cacheItem(1, "k");
  mem->cacheItem(2, "k");  // replaces
  EXPECT_EQ(std::any_cast<int>(mem->loadCacheForKey("k")), 2);
  EXPECT_EQ(mem->count(), 1u);
}

// The disk level's reader and writer work on the files map; the writer records every item but
// answers false for the path of "refused".
TEST(Cache, TwoLevels) {
  std::map<std::string, VCacheItem> files;
  int reads = 0;
  auto disk = std::make_shared<VCacheDisk>(
      "/cache",
      [&](const std::string& p) {
        ++reads;
        // An empty VCacheItem stands for a missing file, which the disk level treats as a miss.
        return files.count(p) ? files[p] : VCacheItem{};
      },
      [&](const VCacheItem& item, const std::string& p) {
        files[p] = item;
        return p != "/cache/" + VCache().calcKeyForString("refused");
      });
  auto mem = VCacheMem::cacheWithMaxItemCount(20);
  auto mgr = VCacheMgr::cacheMgrWithMemCache(mem, disk);

  // An empty item is refused before either level stores it, so no file is written.
  EXPECT_FALSE(mgr->cacheItem(VCacheItem{}, "k"));
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(mgr->cacheItem(std::string("v"), "k"));
  // The manager returns the disk writer's answer, while the memory level still holds the item.
  EXPECT_FALSE(mgr->cacheItem(std::string("v"), "refused"));  // the disk level's answer
  EXPECT_TRUE(mem->loadCacheForKey("refused").has_value());

  // An entry present only on disk: the first load reads it and fills memory, so the second needs
  // no disk read.
  files[disk->pathForKey("only-disk")] = std::string("d");
  EXPECT_EQ(std::any_cast<std::string>(mgr->loadCacheForKey("only-disk")), "d");
  int readsBefore = reads;
  EXPECT_EQ(std::any_cast<std::string>(mgr->loadCacheForKey("only-disk")), "d");
  EXPECT_EQ(reads, readsBefore);  // found in memory the second time
  EXPECT_FALSE(mgr->loadCacheForKey("neither").has_value());
}

// --- the facts cache of the centers -----------------------------------------------------

class FactsCacheTest : public MediaKitTest {
 protected:
  // Asks the default parser center and pumps until its block runs; the result is null when parsing
  // fails.
  VAssetInfoRef facts(const VAssetID& id) {
    bool done = false;
    VAssetInfoRef got;
    VAssetParserCenter::defaultCenter()->parseMetaDataForID(id, [&](VAssetInfoRef f) {
      got = f;
      done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done; }));
    return got;
  }
  // A copy of a media file in the Documents folder, under the name.
  static fs::path inDocuments(const fs::path& from, const std::string& name) {
    fs::path copy = kv::foundation::AppPaths::documentsDir() / name;
    // The name may contain sub-folders, and Documents may not exist yet.
    fs::create_directories(copy.parent_path());
    fs::copy_file(from, copy);
    return copy;
  }
  // The disk entry's path for an id is the center's key passed through pathForKey; an empty path
  // is returned if the disk level is not a VCacheDisk or the id has no key.
  fs::path entryFor(const VAssetID& id) {
    auto center = VAssetParserCenter::defaultCenter();
    auto* disk = dynamic_cast<VCacheDisk*>(center->metaCacheMgr->diskCache().get());
    auto key = VAssetParserCenter::cacheKeyForID(id);
    EXPECT_TRUE(disk && key);
    return disk && key ? fs::path(disk->pathForKey(*key)) : fs::path();
  }
};

// The first parse writes an entry of 32 characters (a hex MD5) in the caches folder, unreadable by
// others, holding the same facts; after the entry's title is edited, a second request must return
// the edited title.
TEST_F(FactsCacheTest, SurvivesARestart) {
  fs::path clip = inDocuments(media().titled, "clip.mp4");
  VURL id = VURL::fileURLWithPath(clip);
  auto first = facts(id);
  ASSERT_TRUE(first);

  fs::path entry = entryFor(id);
  EXPECT_EQ(entry.parent_path(), kv::foundation::AppPaths::cachesDir());
  EXPECT_EQ(entry.filename().string().size(), 32u);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::others_read, fs::perms::none);
  auto stored = VAssetParserCenter::readAssetInfo(entry);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *first);  // URL included, as its text

  // A new center has an empty memory level: what it answers comes from the
  // file, which we mark to tell.
  stored->setObject(std::string("From the cache"), VMediaInfoKeyTitle);
  ASSERT_TRUE(VAssetParserCenter::writeAssetInfo(*stored, entry));
  auto second = facts(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stringForKey(VMediaInfoKeyTitle), "From the cache");
  // The URL stored as text reads back equal to the id.
  EXPECT_EQ(second->urlForKey(VMediaInfoKeyURL), id);
}

// A file replaced under the same name must not be answered from the old entry: the new duration
// and the current file size are expected.
TEST_F(FactsCacheTest, ReplacedFileIsReadAgain) {
  fs::path clip = inDocuments(media().titled, "clip.mp4");
  VURL id = VURL::fileURLWithPath(clip);
  auto first = facts(id);
  ASSERT_TRUE(first);
  EXPECT_NEAR(*first->numberForKey(VMediaInfoKeyDuration), 12.0, 0.1);

  // A new recording under the same name.
  fs::path tmp = root_ / "new.mp4";
  // Copy then rename, so the clip's path is replaced in one step.
  fs::copy_file(media().shortClip, tmp);
  fs::rename(tmp, clip);
  auto second = facts(id);
  ASSERT_TRUE(second);
  EXPECT_NEAR(*second->numberForKey(VMediaInfoKeyDuration), 3.0, 0.1);
  EXPECT_EQ(second->unsignedForKey(VMediaInfoKeySize), fs::file_size(clip));
}

// Each damaged entry, whether not a plist, with an array root, a name that is not a string, no
// name, truncated or empty, must count as a miss: facts are parsed again and a readable entry
// written over it.
TEST_F(FactsCacheTest, DamagedEntriesAreMisses) {
  fs::path clip = inDocuments(media().untitled, "clip.mp4");
  VURL id = VURL::fileURLWithPath(clip);
  fs::path entry = entryFor(id);
  // No parse has run yet, so the caches folder may not exist.
  fs::create_directories(entry.parent_path());
  const std::string damaged[] = {
      "not a plist at all",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VMediaInfoKeyName</key><true/></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VMediaInfoKeyTitle</key>"
      "<string>no name</string></dict></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VMediaInfoKeyName</key><string>trunc",
      "",
  };
  for (const auto& bytes : damaged) {
    SCOPED_TRACE(bytes);
    touch(entry, bytes);
    auto f = facts(id);
    ASSERT_TRUE(f);
    // The untitled copy has no title metadata, so the title falls back to the file name.
    EXPECT_EQ(f->stringForKey(VMediaInfoKeyTitle), "clip.mp4");
    EXPECT_NEAR(*f->numberForKey(VMediaInfoKeyDuration), 12.0, 0.1);
    EXPECT_TRUE(VAssetParserCenter::readAssetInfo(entry));  // rewritten whole
  }
}

// A corrupt file yields no facts and leaves no entry on disk.
TEST_F(FactsCacheTest, FailuresAreNotCached) {
  fs::path bad = inDocuments(media().corrupt, "bad.mp4");
  VURL id = VURL::fileURLWithPath(bad);
  EXPECT_EQ(facts(id), nullptr);
  EXPECT_FALSE(fs::exists(entryFor(id)));
}

}  // namespace
}  // namespace kv::vmediakit::test
