// Listing the sources and following their changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "NLUtility/NLUtility.h"
#include "VMediaKit/Core/MediaLibrary.h"
#include "VMediaKit/Core/VAssetBrowser.h"
#include "VMediaKit/Core/VDirectoryWatcher.h"
#include "tests/VMediaKit/MediaKitFixture.h"
#include "tests/support/LogCapture.h"

namespace kv::vmediakit::test {
namespace {

// Collects every call of the three blocks a browse takes, in arrival order, so a test can count
// deliveries and compare the latest list; the blocks capture it by reference, so it must outlive
// all pumping done while its browser is alive.
struct Deliveries {
  std::vector<VAssetList> completes, changes;
  std::vector<VError> failures;
};

// Browser tests run on MediaKitTest's pumped main queue and per-test root, so every delivery
// happens inside pumpUntil or pumpFor and each test starts with empty application folders.
class BrowserTest : public MediaKitTest {
 protected:
  // Browses and waits for the first delivery.
  std::shared_ptr<VAssetBrowser> browse(VAssetBrowseType type, Deliveries& d, bool withChange = true) {
    // Passing nullptr instead of a change block when withChange is false lets tests check that no
    // watcher is set up at all.
    auto b = VAssetBrowserMgr::defualtManager().browseWithType(
        type, [&](const VAssetList& l) { d.completes.push_back(l); },
        withChange ? VAssetBrowser::ListBlock([&](const VAssetList& l) { d.changes.push_back(l); }) : nullptr,
        [&](const VError& e) { d.failures.push_back(e); });
    // A complete or a failure counts as the first delivery; on timeout the expectation fails but
    // the browser is still returned, so the caller's own asserts report what arrived.
    EXPECT_TRUE(pumpUntil([&] { return !d.completes.empty() || !d.failures.empty(); }));
    pumpFor(20ms);  // the change set-up runs right after the delivery
    return b;
  }
  // The folder sits under the temporary root MediaKitTest::SetUp installs, so each test sees it
  // absent until a test or the browser creates it.
  fs::path docs() const { return kv::foundation::AppPaths::documentsDir(); }
};

// Only regular files directly in Documents with a video extension, matched without regard to case,
// are listed: c.txt, noext, ".mp4" and the folder named folder.mp4 are left out, files in d and
// Recordings are not entered, and the symlink link.mov is kept.
TEST_F(BrowserTest, DocumentsListsTopLevelVideoFilesOnly) {
  fs::create_directories(docs() / "d");
  fs::create_directories(docs() / "Recordings");
  fs::create_directories(docs() / "folder.mp4");  // a folder, whatever its name
  for (auto name : {"a.mp4", "b.MOV", "c.txt", "noext", "e.Mkv", ".mp4"}) touch(docs() / name);
  touch(docs() / "d" / "e.mp4");
  touch(docs() / "Recordings" / "r.mp4");
  fs::create_symlink(docs() / "a.mp4", docs() / "link.mov");

  Deliveries d;
  // No change block is passed, so only the listing is checked and no watcher runs.
  auto b = browse(VAssetBrowseTypeiTunesSharing, d, false);
  ASSERT_EQ(d.completes.size(), 1u);
  EXPECT_TRUE(d.failures.empty());
  std::set<std::string> want = {(docs() / "a.mp4").string(), (docs() / "b.MOV").string(), (docs() / "e.Mkv").string(),
                                (docs() / "link.mov").string()};
  EXPECT_EQ(paths(d.completes[0]), want);
  // The set comparison cannot see duplicates; comparing the list's size too proves no path was
  // listed twice.
  EXPECT_EQ(d.completes[0].size(), want.size());
  // std::get throws if an entry is not a VURL, so this also checks that every entry is a URL and
  // not a persistent id.
  for (const auto& id : d.completes[0]) EXPECT_TRUE(std::get<VURL>(id).isFileURL());
}

// With true, addFilePathToArray walks a folder into its sub-folders and keeps only video files
// (b.ts yes, c.doc no); with false and a single path it adds that path only if it is an existing
// video file.
TEST_F(BrowserTest, RecursiveAddEntersSubFoldersAndAcceptsAFile) {
  fs::path dir = root_ / "tree";
  fs::create_directories(dir / "sub");
  touch(dir / "a.mp4");
  touch(dir / "sub" / "b.ts");
  touch(dir / "sub" / "c.doc");
  VAssetList list;
  VAssetBrowseriTunesSharing::addFilePathToArray(list, dir.string(), true);
  EXPECT_EQ(paths(list), (std::set<std::string>{(dir / "a.mp4").string(), (dir / "sub" / "b.ts").string()}));
  list.clear();
  VAssetBrowseriTunesSharing::addFilePathToArray(list, (dir / "a.mp4").string(), false);
  VAssetBrowseriTunesSharing::addFilePathToArray(list, (dir / "sub" / "c.doc").string(), false);
  // A path that does not exist adds nothing and does not fail.
  VAssetBrowseriTunesSharing::addFilePathToArray(list, (dir / "missing").string(), false);
  EXPECT_EQ(paths(list), (std::set<std::string>{(dir / "a.mp4").string()}));
}

// The fresh root has no Documents folder: the browse must create it, deliver one empty list and,
// because a change block was given, still set up a watcher.
TEST_F(BrowserTest, MissingDocumentsFolderIsCreatedAndWatched) {
  ASSERT_FALSE(fs::exists(docs()));
  Deliveries d;
  auto b = browse(VAssetBrowseTypeiTunesSharing, d);
  ASSERT_EQ(d.completes.size(), 1u);
  EXPECT_TRUE(d.completes[0].empty());
  EXPECT_TRUE(fs::is_directory(docs()));
  // watcher() exists only on the Documents browser's concrete type, hence the cast.
  auto* docsBrowser = dynamic_cast<VAssetBrowseriTunesSharing*>(b.get());
  ASSERT_NE(docsBrowser, nullptr);
  ASSERT_NE(docsBrowser->watcher(), nullptr);
  // A file made after the first listing arrives as a change carrying the whole new list, not just
  // the added entry.
  touch(docs() / "new.mp4");
  ASSERT_TRUE(pumpUntil([&] { return !d.changes.empty(); }));
  EXPECT_EQ(paths(d.changes.back()), std::set<std::string>{(docs() / "new.mp4").string()});
}

// Each of these type values must end in exactly one failure with domain VAssetBrowser and code
// 3328, with no complete delivered.
TEST_F(BrowserTest, UnknownTypesFailWithTheBaseError) {
  for (VAssetBrowseType type : {0, 3, 5, 8, -1}) {
    SCOPED_TRACE(type);
    Deliveries d;
    auto b = browse(type, d);
    ASSERT_EQ(d.failures.size(), 1u);
    EXPECT_EQ(d.failures[0].domain, "VAssetBrowser");
    EXPECT_EQ(d.failures[0].code, 3328);
    EXPECT_TRUE(d.completes.empty());
    // No change watching follows.
    EXPECT_FALSE(b->assetChangeBlk());
  }
}

// Each step changes Documents and then waits until a change equals the expected list; waiting for
// equality rather than for the next change tolerates intermediate lists, for example one per file
// event.
TEST_F(BrowserTest, DocumentsChangesReportTheNewList) {
  fs::create_directories(docs() / "sub");
  touch(docs() / "keep.mp4");
  Deliveries d;
  auto b = browse(VAssetBrowseTypeiTunesSharing, d);
  ASSERT_EQ(d.completes.size(), 1u);

  // One scripted change: a label for the trace, the file operation, and the full set of top-level
  // paths expected afterwards.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::set<std::string> expected;
  };
  auto p = [&](const char* n) { return (docs() / n).string(); };
  // Each expected set builds on the previous step's result, so the steps must run in this order.
  std::vector<Step> steps = {
      {"create", [&] { touch(docs() / "one.mp4"); }, {p("keep.mp4"), p("one.mp4")}},
      {"rename", [&] { fs::rename(docs() / "one.mp4", docs() / "two.mov"); }, {p("keep.mp4"), p("two.mov")}},
      {"move in",
       [&] {
         // The file is made inside sub, whose changes are not reported, then moved up: only its
         // arrival at the top level should show.
         touch(docs() / "sub" / "x.mp4");
         fs::rename(docs() / "sub" / "x.mp4", docs() / "x.mp4");
       },
       {p("keep.mp4"), p("two.mov"), p("x.mp4")}},
      {"delete", [&] { fs::remove(docs() / "two.mov"); }, {p("keep.mp4"), p("x.mp4")}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Counting deliveries before acting makes the wait accept only a change that arrives after
    // this step's operation.
    size_t before = d.changes.size();
    step.act();
    // On timeout, the message reports the size of the last list received.
    ASSERT_TRUE(pumpUntil([&] { return d.changes.size() > before && paths(d.changes.back()) == step.expected; }))
        << "last list: " << (d.changes.empty() ? 0 : d.changes.back().size()) << " items";
  }
}

// Reaching the change block requires a file created between the listing and the start of watching
// to still produce a change delivery.
TEST_F(BrowserTest, ChangeBeforeWatchingStartsIsNotLost) {
  fs::create_directories(docs());
  Deliveries d;
  // The complete block runs just before the watcher starts: a recording
  // that lands then must still be reported.
  auto b = VAssetBrowserMgr::defualtManager().browseWithType(
      VAssetBrowseTypeiTunesSharing,
      [&](const VAssetList& l) {
        d.completes.push_back(l);
        touch(docs() / "late.mp4");
      },
      [&](const VAssetList& l) { d.changes.push_back(l); }, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !d.changes.empty(); }));
  // The listing was taken before the touch, so it is empty; the file appears only in the change.
  EXPECT_TRUE(d.completes[0].empty());
  EXPECT_EQ(paths(d.changes.back()), std::set<std::string>{(docs() / "late.mp4").string()});
}

// Creating, rewriting and deleting a file inside the Recordings sub-folder must bring no change
// within 700 ms.
TEST_F(BrowserTest, SubFolderChangesReportNothing) {
  fs::create_directories(docs() / "Recordings");
  Deliveries d;
  auto b = browse(VAssetBrowseTypeiTunesSharing, d);
  touch(docs() / "Recordings" / "in-progress.mp4");
  touch(docs() / "Recordings" / "in-progress.mp4", "more bytes");
  fs::remove(docs() / "Recordings" / "in-progress.mp4");
  pumpFor(700ms);
  EXPECT_TRUE(d.changes.empty());
  // The watcher is still alive: a top-level change is seen.
  touch(docs() / "done.mp4");
  // The later top-level file shows that the silence came from filtering, not from a dead watcher.
  EXPECT_TRUE(pumpUntil([&] { return !d.changes.empty(); }));
}

// Without a change block no watcher is created, and a new file goes unreported for 300 ms.
TEST_F(BrowserTest, NoChangeBlockNoWatcher) {
  Deliveries d;
  auto b = browse(VAssetBrowseTypeiTunesSharing, d, false);
  auto* docsBrowser = dynamic_cast<VAssetBrowseriTunesSharing*>(b.get());
  ASSERT_NE(docsBrowser, nullptr);
  EXPECT_EQ(docsBrowser->watcher(), nullptr);
  touch(docs() / "a.mp4");
  pumpFor(300ms);
  EXPECT_TRUE(d.changes.empty());
}

// Once the test's reference to the browser is dropped, a new file must bring no change within 300
// ms.
TEST_F(BrowserTest, ReleasedBrowserStopsReporting) {
  Deliveries d;
  auto b = browse(VAssetBrowseTypeiTunesSharing, d);
  b.reset();
  touch(docs() / "a.mp4");
  pumpFor(300ms);
  EXPECT_TRUE(d.changes.empty());
}

// Thirty files are made in a burst and every third one (i = 0, 3, ..., 27) removed at once, so 20
// remain; after a change equals that set, 300 ms more must bring no older list after it.
TEST_F(BrowserTest, BurstEndsWithTheFinalList) {
  Deliveries d;
  auto b = browse(VAssetBrowseTypeiTunesSharing, d);
  std::set<std::string> want;
  for (int i = 0; i < 30; ++i) {
    fs::path f = docs() / ("clip" + std::to_string(i) + ".mp4");
    touch(f);
    if (i % 3 == 0) fs::remove(f);
    else want.insert(f.string());
  }
  EXPECT_TRUE(pumpUntil([&] { return !d.changes.empty() && paths(d.changes.back()) == want; }));
  pumpFor(300ms);
  EXPECT_EQ(paths(d.changes.back()), want);  // nothing older arrives afterwards
}

TEST_F(BrowserTest, CameraRollListsVideosBelowTheVideosFolder) {
  fs::path videos = kv::foundation::AppPaths::videosDir();
  fs::create_directories(videos / "Trip");
  touch(videos / "a.mp4");
  touch(videos / "Trip" / "b b.MOV");
  touch(videos / "notes.txt");
  Deliveries d;
  auto b = browse(VAssetBrowseTypeCameraRoll, d);
  ASSERT_EQ(d.completes.size(), 1u);
  std::set<std::string> files;
  for (const auto& id : d.completes[0]) {
    const auto& url = std::get<VURL>(id);
    EXPECT_EQ(url.scheme(), "assets-library");
    auto file = filePathForURL(url);
    ASSERT_TRUE(file);
    files.insert(file->string());
  }
  EXPECT_EQ(files, (std::set<std::string>{(videos / "a.mp4").string(), (videos / "Trip" / "b b.MOV").string()}));

  // A third video added inside a sub-folder must produce a change of three entries, so this
  // watcher sees nested changes, unlike the Documents one.
  touch(videos / "Trip" / "c.mkv");
  ASSERT_TRUE(pumpUntil([&] { return !d.changes.empty() && d.changes.back().size() == 3; }));
}

// A missing videos folder gives one complete with an empty list.
TEST_F(BrowserTest, CameraRollWithoutFolderListsNothing) {
  Deliveries d;
  auto b = browse(VAssetBrowseTypeCameraRoll, d);
  ASSERT_EQ(d.completes.size(), 1u);
  EXPECT_TRUE(d.completes[0].empty());
}

// filePathForURL refuses URLs whose ".." climbs out, a host other than asset, or an empty path;
// percent escapes are decoded, so a%20b maps to the folder "a b", and the ?ext query is not part
// of the path.
TEST_F(BrowserTest, AssetURLsCannotLeaveTheVideosFolder) {
  for (auto text : {"assets-library://asset/../secret.mp4?ext=MP4", "assets-library://asset/a/../../x.mp4",
                    "assets-library://other/a.mp4", "assets-library://asset/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(filePathForURL(VURL::URLWithString(text)));
  }
  EXPECT_EQ(*filePathForURL(VURL::URLWithString("assets-library://asset/a%20b/c.mp4?ext=MP4")),
            kv::foundation::AppPaths::videosDir() / "a b" / "c.mp4");
}

// The music library lists only video items (m4v and mp4, not mp3), including those in sub-folders,
// as VPersistentID values that MusicLibrary::itemWithPersistentID resolves back to files.
TEST_F(BrowserTest, MusicLibraryListsVideoItemsAsPersistentIDs) {
  fs::path music = kv::foundation::AppPaths::musicDir();
  fs::create_directories(music / "Album");
  touch(music / "Album" / "song.mp3");
  touch(music / "Album" / "clip.m4v");
  touch(music / "video.mp4");
  Deliveries d;
  auto b = browse(VAssetBrowseTypeiPodLib, d);
  ASSERT_EQ(d.completes.size(), 1u);
  std::set<std::string> files;
  for (const auto& id : d.completes[0]) {
    auto item = MusicLibrary::itemWithPersistentID(std::get<VPersistentID>(id).value);
    ASSERT_TRUE(item);
    files.insert(item->path.string());
  }
  EXPECT_EQ(files, (std::set<std::string>{(music / "Album" / "clip.m4v").string(), (music / "video.mp4").string()}));
  // Ids are stable across listings.
  VAssetBrowseriPodLib again;
  auto list = again.doBrowseiPodLib(kMediaTypeAnyVideo, nullptr);
  EXPECT_EQ(std::set<VAssetID>(list.begin(), list.end()),
            std::set<VAssetID>(d.completes[0].begin(), d.completes[0].end()));
  // Removing one of the two videos must bring a change listing the one left.
  fs::remove(music / "video.mp4");
  ASSERT_TRUE(pumpUntil([&] { return !d.changes.empty() && d.changes.back().size() == 1; }));
}

// --- the watcher itself ------------------------------------------------------

class WatcherTest : public MediaKitTest {};

// watchDir returns nullptr for a missing path, a regular file, an empty path or a null block;
// otherwise kq() and dirFD() are non-negative, and invalidate sets both to -1 and stops watching.
TEST_F(WatcherTest, RefusesWhatItCannotWatch) {
  fs::path dir = root_ / "w";
  fs::create_directories(dir);
  touch(root_ / "file");
  EXPECT_EQ(VDirectoryWatcher::watchDir((root_ / "missing").string(), [] {}), nullptr);
  EXPECT_EQ(VDirectoryWatcher::watchDir((root_ / "file").string(), [] {}), nullptr);
  EXPECT_EQ(VDirectoryWatcher::watchDir("", [] {}), nullptr);
  EXPECT_EQ(VDirectoryWatcher::watchDir(dir.string(), nullptr), nullptr);
  auto w = VDirectoryWatcher::watchDir(dir.string(), [] {});
  ASSERT_NE(w, nullptr);
  EXPECT_GE(w->kq(), 0);
  EXPECT_GE(w->dirFD(), 0);
  EXPECT_FALSE(w->doStartMonitoringDirectory(dir.string()));  // only from the fresh state
  w->invalidate();
  EXPECT_EQ(w->kq(), -1);
  EXPECT_EQ(w->dirFD(), -1);
  EXPECT_FALSE(w->isWatching());
}

// Removing the watched folder itself fires the block; a watcher invalidated before any change
// fires nothing afterwards.
TEST_F(WatcherTest, FolderDeletionIsReportedAndInvalidateStopsReports) {
  fs::path dir = root_ / "w";
  fs::create_directories(dir);
  int fired = 0;
  auto w = VDirectoryWatcher::watchDir(dir.string(), [&] { ++fired; });
  ASSERT_NE(w, nullptr);
  fs::remove(dir);
  ASSERT_TRUE(pumpUntil([&] { return fired > 0; }));

  // The folder is made again at the same path for a second, separate watcher.
  fs::create_directories(dir);
  int fired2 = 0;
  auto w2 = VDirectoryWatcher::watchDir(dir.string(), [&] { ++fired2; });
  ASSERT_NE(w2, nullptr);
  w2->invalidate();
  touch(dir / "a");
  pumpFor(300ms);
  EXPECT_EQ(fired2, 0);
}

// Scripted event reads: each call takes the next result.
std::atomic<int> g_step{0};
std::vector<int> g_script;  // >0: bytes of a fake event, <0: -errno
// Call i takes g_script[i]: a negative entry sets errno to its negation and returns -1 without
// reading, leaving the real event pending for the next call; a non-negative entry, and any call
// past the script, performs the real read.
ssize_t scriptedRead(int fd, void* buf, size_t count) {
  // Post-increment, so the first call takes entry 0.
  int i = g_step++;
  if (i >= int(g_script.size())) {
    ssize_t n = ::read(fd, buf, count);  // drain the real events as usual
    return n;
  }
  if (g_script[i] < 0) {
    errno = -g_script[i];
    return -1;
  }
  return ::read(fd, buf, count);
}

// Each case makes reads fail before a real one: EINTR twice must be retried, EAGAIN is a quiet
// wake-up, and EIO must still fire the block but end watching and log "watching stops".
TEST_F(WatcherTest, EventReadFailures) {
  struct Case {
    const char* name;
    std::vector<int> script;
    bool keepsWatching;
  } cases[] = {
      {"interrupted read is retried", {-EINTR, -EINTR}, true},
      {"nothing pending is a quiet wake-up", {-EAGAIN}, true},
      {"hard error is reported and stops watching", {-EIO}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::test::LogCapture log;
    fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    int fired = 0;
    auto w = VDirectoryWatcher::watchDir(dir.string(), [&] { ++fired; });
    ASSERT_NE(w, nullptr);
    // Script and counter are reset just before the override, so the first read after the touch
    // takes entry 0.
    g_script = c.script;
    g_step = 0;
    bool ok;
    {
      // The override lasts only for this block, so the follow-up check below runs with the normal
      // reader.
      kv::foundation::Backends::Override<VDirectoryWatcher::EventReader> scripted(VDirectoryWatcher::eventReaderSlot(),
                                                                                  scriptedRead);
      touch(dir / "a.mp4");
      ok = pumpUntil([&] { return fired > 0; });
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(w->isWatching(), c.keepsWatching);
    EXPECT_EQ(log.contains("watching stops"), !c.keepsWatching);
    // A watcher that survived its scripted errors must still report a later change.
    if (c.keepsWatching) {
      int before = fired;
      touch(dir / "b.mp4");
      EXPECT_TRUE(pumpUntil([&] { return fired > before; }));
    }
  }
}

}  // namespace
}  // namespace kv::vmediakit::test
