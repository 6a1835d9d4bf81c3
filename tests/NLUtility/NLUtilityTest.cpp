/*
 * Pins down the behaviour of the NLUtility helpers: hashing, app folder paths, human-readable
 * sizes, durations and dates, file extension tables, version checks, rectangle maths, file moves,
 * settings property list edits and export type choice. Table-driven cases fix the edges, such as
 * where size units switch, how case and blanks affect extension checks and when a move must fail.
 * File tests run against a temporary root whose app folders sit in a subfolder, so source files
 * made by the fixture lie outside them.
 */
#include <gtest/gtest.h>

#include "NLUtility/NLUtility.h"
#include "TempDir.h"
#include "TimeZone.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/FileURL.h"

#include <sys/stat.h>

using kv::foundation::AppPaths;
namespace fs = std::filesystem;

// The hash stops at the first zero byte, so "a\0bc" hashes like "a"; the non-ASCII file URL is
// checked only for length and digits.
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
  AppPaths::setRoot(root.path());
  // The argument is ignored: every name gives the caches folder itself.
  EXPECT_EQ(NLUtility::cachesPath("anything"), AppPaths::cachesDir().string());
  EXPECT_EQ(NLUtility::cachesPath(""), NLUtility::cachesPath("other"));
  EXPECT_EQ(NLUtility::documentsPath("Recordings"), (AppPaths::documentsDir() / "Recordings").string());
  // The returned path must be a directory that exists after the call.
  std::string made = NLUtility::getDirPathCreateIfNeed(NLUtility::documentsPath("Recordings"));
  EXPECT_TRUE(fs::is_directory(made));
  AppPaths::setRoot({});
}

TEST(NLUtilityTexts, DiskSizesAtTheBoundaries) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0B"},
               {1023, "1023B"},
               {1024, "2KB"},
               {1048575, "1024KB"},
               {1048576, "2MB"},
               {1073741823, "1024MB"},
               {1073741824, "1.00GB"},
               {1610612736, "1.50GB"},
               {5ull << 40, "5120.00GB"}};
  // Below 1024 bytes the count is exact; KB and MB take the integer quotient plus one, so 1024 is
  // 1024/1024+1 = 2KB and 1048575 is 1023+1 = 1024KB; GB keeps two decimals, 1610612736 being
  // 1.50GB and 5<<40 bytes 5120.00GB.
  for (auto& c : cases) EXPECT_EQ(NLUtility::diskSizeToHumanString(c.bytes), c.text) << c.bytes;
}

TEST(NLUtilityTexts, DurationsAsHoursMinutesSeconds) {
  struct Case {
    uint64_t ms;
    const char* text;
  } cases[] = {{0, "00:00:00"},       {999, "00:00:00"},     {59999, "00:00:59"},     {60000, "00:01:00"},
               {3723000, "01:02:03"}, {3599999, "00:59:59"}, {360000000, "100:00:00"}};
  // Milliseconds are dropped, not rounded, so 999 is zero seconds; 3723000 ms is 3723 s, one hour
  // two minutes three seconds; hours have no cap and 360000000 ms prints 100.
  for (auto& c : cases) EXPECT_EQ(NLUtility::timeToHumanString(c.ms), c.text) << c.ms;
}

TEST(NLUtilityTexts, DatesUseTheCalendarYearAroundNewYear) {
  ScopedTimeZone utc("UTC");
  // Underscore between date and time; the year is the calendar year, not the week-based year a
  // week-number format would print for this instant.
  EXPECT_EQ(NLUtility::datetimeString(newYearsWeekInstant()), "2024-12-30_13:04:05");
  EXPECT_EQ(NLUtility::dateToHumanString(newYearsWeekInstant()), "2024-12-30");
  // A year later the same day gets another name.
  auto nextYear = newYearsWeekInstant() + std::chrono::hours(24 * 365);
  // Adding 365 days here lands on the same month and day, so only the year field changes.
  EXPECT_EQ(NLUtility::datetimeString(nextYear), "2025-12-30_13:04:05");
  // Nineteen characters is the fixed width of the date, underscore and time.
  EXPECT_EQ(NLUtility::currentDatetimeString().size(), 19u);
}

TEST(NLUtilityExtensions, MediaTablesIgnoreCaseButNotDotsBlanksOrLength) {
  struct Case {
    std::optional<std::string> ext;
    bool video, audio;
  } cases[] = {
      {"mp4", true, false},
      {"Mp4", true, false},
      {"MP4", true, false},
      {".mp4", false, false},
      {"mp4 ", false, false},
      {" mp4", false, false},
      {"ac3", false, true},
      {"ogg", true, true},
      {"FLAC", false, true},
      {"3gpp2", true, false},
      {"rttTL", false, true},
      {"", false, false},
      {std::nullopt, false, false},
      {"mp", false, false},
      {std::string("mp4\0x", 5), false, false},
      {"mp4mp4mp4mp4mp4mp4", false, false},
      {"txt", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ext.value_or("<absent>"));
    EXPECT_EQ(NLUtility::isValidVideoFileExtension(c.ext), c.video);
    EXPECT_EQ(NLUtility::isValidAudioFileExtension(c.ext), c.audio);
    // Letter case is ignored but nothing is trimmed: a leading dot, a blank, an embedded zero
    // byte, a prefix or a repeat all fail; ogg is in both tables, and media means video or audio.
    EXPECT_EQ(NLUtility::isValidMediaFileExtension(c.ext), c.video || c.audio);
  }
}

TEST(NLUtilityExtensions, WebAndDownloadable) {
  struct Case {
    std::optional<std::string> ext;
    bool web, downloadable;
  } cases[] = {{"html", true, false}, {" html\t", false, false},    {"", false, false},   {" \t ", false, false},
               {"zip", false, true},  {" zip ", false, true},       {"php", true, false}, {"zvz", true, false},
               {"a4p", true, false},  {std::nullopt, false, false}, {"mp4", false, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.ext.value_or("<absent>"));
    EXPECT_EQ(NLUtility::isWebFileExtension(c.ext), c.web);
    // The web check takes the text as given, so " html\t" fails, while the download check trims
    // blanks, so " zip " passes; blank-only or absent text fails both.
    EXPECT_EQ(NLUtility::isDownloadableExtension(c.ext), c.downloadable);
  }
  // The host comparison ignores case.
  EXPECT_TRUE(NLUtility::isProhibitDownloadURL("https://www.YouTube.com/watch?v=1"));
  EXPECT_FALSE(NLUtility::isProhibitDownloadURL("https://example.org/a.mp4"));
  EXPECT_FALSE(NLUtility::isProhibitDownloadURL(std::nullopt));
}

TEST(NLUtilityInfo, BundleAndSystemVersion) {
  // A key the bundle holds yields a value; an unknown key yields nothing.
  EXPECT_TRUE(NLUtility::appInfo("CFBundleVersion").has_value());
  EXPECT_FALSE(NLUtility::appInfo("NoSuchKey").has_value());
  struct Case {
    const char* version;
    bool ios6, ios7, ios8;
  } cases[] = {{"8.1", false, false, true},
               {"7.0", false, true, false},
               {"6.1.0-18-amd64", true, false, false},
               {"9.0", false, false, false}};
  for (auto& c : cases) {
    // Each iteration overrides the reported system version for its own scope.
    kv::foundation::Backends::Override<kv::foundation::DeviceInfo::Overrides> version(
        kv::foundation::DeviceInfo::overridesSlot(), {{"systemVersion", c.version}});
    EXPECT_EQ(NLUtility::iOSVersionString(), c.version);
    EXPECT_EQ(NLUtility::isIOS6(), c.ios6) << c.version;
    EXPECT_EQ(NLUtility::isIOS7(), c.ios7) << c.version;
    // Only the leading major number counts, so a version with trailing parts still matches 6, and
    // 9 matches none of the three.
    EXPECT_EQ(NLUtility::isIOS8(), c.ios8) << c.version;
  }
}

TEST(NLUtilityRect, AdjustByPercentKeepsTheCentre) {
  // Scaling by 1.2 about the centre: width 100 becomes 120, height 50 becomes 60, and the centre
  // stays at 10+50 = 60 and 20+25 = 45.
  NLRect r = NLUtility::rect(NLRect{10, 20, 100, 50}, 1.2f);
  EXPECT_NEAR(r.width, 120, 1e-4);
  EXPECT_NEAR(r.height, 60, 1e-4);
  EXPECT_NEAR(r.x + r.width / 2, 60, 1e-4);
  EXPECT_NEAR(r.y + r.height / 2, 45, 1e-4);
  // Only the height is replaced; origin and width are kept.
  EXPECT_EQ(NLUtility::rectUpdateHeight(NLRect{1, 2, 3, 4}, 9), (NLRect{1, 2, 3, 9}));
}

namespace {
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { AppPaths::setRoot(root_.path() / "app"); }
  void TearDown() override { AppPaths::setRoot({}); }
  // Creates the parent folders and writes the content, returning the full path under the temporary
  // root.
  fs::path make(const std::string& rel, const std::string& content) {
    fs::path p = root_.path() / rel;
    fs::create_directories(p.parent_path());
    kv::test::writeFile(p, content);
    return p;
  }
  kv::test::TempDir root_{"nlfiles"};
};
}  // namespace

TEST_F(FilesTest, CreatableAtFilePath) {
  fs::path existing = make("a/rec.mp4", "keep");
  // A stale error is set first so each call must clear or overwrite it.
  std::optional<NLError> error = NLError{"stale", 1, "stale"};

  EXPECT_TRUE(NLUtility::creatableAtFilePath((root_.path() / "a/new.mp4").string(), false, &error));
  EXPECT_FALSE(error.has_value());  // cleared

  // Without the remove flag an existing file makes the path not creatable, with a fixed domain,
  // code and message, and the file is left as it was.
  EXPECT_FALSE(NLUtility::creatableAtFilePath(existing.string(), false, &error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->domain, "NLUtility");
  EXPECT_EQ(error->code, -1041);
  EXPECT_EQ(error->description, "Can't write to this path");
  EXPECT_EQ(kv::test::readFile(existing), "keep");

  EXPECT_FALSE(NLUtility::creatableAtFilePath(std::nullopt, true, &error));
  EXPECT_EQ(error->code, -1041);

  // With the remove flag the existing file is deleted and the path counts as creatable.
  EXPECT_TRUE(NLUtility::creatableAtFilePath(existing.string(), true, &error));
  EXPECT_FALSE(error.has_value());
  EXPECT_FALSE(fs::exists(existing));
  // The error out-value may be omitted.
  EXPECT_TRUE(NLUtility::creatableAtFilePath(existing.string(), true));  // no error out-value
}

TEST_F(FilesTest, MovesNeverReplaceAndReportTheRealResult) {
  fs::path src = make("in/one.mov", "new");
  fs::path target = make("out/one.mov", "old");

  // A file of the same name already in the target folder makes the move fail, and both files keep
  // their content.
  EXPECT_FALSE(NLUtility::moveItem(src.string(), (root_.path() / "out").string()));
  EXPECT_EQ(kv::test::readFile(target), "old");
  EXPECT_EQ(kv::test::readFile(src), "new");

  // A missing destination folder is created before the move.
  EXPECT_TRUE(NLUtility::moveItem(src.string(), (root_.path() / "out/deeper").string()));  // folder made
  EXPECT_EQ(kv::test::readFile(root_.path() / "out/deeper/one.mov"), "new");
  EXPECT_FALSE(fs::exists(src));

  fs::path two = make("in/two.mov", "2");
  // An optional third argument gives the moved file a new name; moveItemAtSrc takes the full
  // target path and creates its folder too.
  EXPECT_TRUE(NLUtility::moveItem(two.string(), (root_.path() / "out").string(), "renamed.mov"));
  EXPECT_TRUE(
      NLUtility::moveItemAtSrc((root_.path() / "out/renamed.mov").string(), (root_.path() / "final/x.mov").string()));
  EXPECT_EQ(kv::test::readFile(root_.path() / "final/x.mov"), "2");

  // A missing source or an absent source or destination gives false.
  EXPECT_FALSE(NLUtility::moveItem((root_.path() / "in/missing").string(), root_.str()));
  EXPECT_FALSE(NLUtility::moveItem(std::nullopt, root_.str()));
  EXPECT_FALSE(NLUtility::moveItem(two.string(), std::nullopt));
}

TEST_F(FilesTest, MoveToDocumentsTakesFileURLsOnly) {
  fs::path rec = make("Recordings/2024-12-30_13:04:05 a.MP4", "movie");
  std::string url = "file://" + (root_.path() / "Recordings/2024-12-30_13:04:05%20a.MP4").string();
  // The URL is percent-decoded, so %20 becomes a space, and the file lands in the documents folder
  // under its last path component.
  EXPECT_TRUE(NLUtility::moveItemToDocDir(url));
  EXPECT_EQ(kv::test::readFile(AppPaths::documentsDir() / "2024-12-30_13:04:05 a.MP4"), "movie");
  EXPECT_FALSE(fs::exists(rec));

  // The same name again: the move fails and nothing is replaced.
  make("Recordings/2024-12-30_13:04:05 a.MP4", "other");
  EXPECT_FALSE(NLUtility::moveItemToDocDir(url));
  EXPECT_EQ(kv::test::readFile(AppPaths::documentsDir() / "2024-12-30_13:04:05 a.MP4"), "movie");

  // A missing file, a non-file scheme or a file URL naming another host all fail.
  EXPECT_FALSE(NLUtility::moveItemToDocDir("file://" + (root_.path() / "gone.mp4").string()));
  EXPECT_FALSE(NLUtility::moveItemToDocDir("https://example.org/a.mp4"));
  EXPECT_FALSE(NLUtility::moveItemToDocDir("file://otherhost/tmp/a.mp4"));
  EXPECT_FALSE(NLUtility::moveItemToDocDir(std::nullopt));
}

// Paths with the characters a URL gives a meaning: the file URL made from
// the path leads the reader back to that very path, and a folder named
// like the path cut at '#' or '?' is never touched.
TEST_F(FilesTest, FileURLsOfPathsWithURLCharactersLeadBackToThePath) {
  // Folder names with '#', '?', percent escapes, double blanks and other URL punctuation.
  const char* folders[] = {"data #1", "data ?x=1", "data %41", "data  two", "caf\xc3\xa9 & co;+", "50%"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    fs::path rec = make(std::string(folder) + "/Recordings/a #2 ?b %41.MP4", folder);
    fs::path decoy = make("data /Recordings/a .MP4", "decoy");  // the path cut at the first special character
    const std::string url = kv::foundation::fileURLFromPath(rec);
    // The URL built from the path must escape blanks, '#' and '?', or the reader would stop at
    // them.
    EXPECT_EQ(url.find_first_of(" #?"), std::string::npos) << url;
    EXPECT_TRUE(NLUtility::moveItemToDocDir(url)) << url;
    // The content is the folder name, so the check proves which file moved.
    EXPECT_EQ(kv::test::readFile(AppPaths::documentsDir() / "a #2 ?b %41.MP4"), folder);
    EXPECT_FALSE(fs::exists(rec));
    EXPECT_EQ(kv::test::readFile(decoy), "decoy");
    // Removed so the next iteration's move does not fail on an existing name.
    fs::remove(AppPaths::documentsDir() / "a #2 ?b %41.MP4");
  }
}

TEST_F(FilesTest, MoveAcrossFileSystemsCopiesWithoutReplacing) {
  char tmpl[] = "/dev/shm/nlmove-XXXXXX";
  // /dev/shm serves as a second file system; without it, or when it shares a device with the temp
  // root, the test cannot cross file systems and skips.
  if (!mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  fs::path other(tmpl);
  struct stat a {
  }, b{};
  stat(other.c_str(), &a);
  stat(root_.path().c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(other);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  kv::test::writeFile(other / "clip.mp4", "cross");
  kv::test::writeFile(other / "taken.mp4", "new");
  make("dst/taken.mp4", "old");
  // Across file systems the move copies and then removes the source.
  EXPECT_TRUE(NLUtility::moveItem((other / "clip.mp4").string(), (root_.path() / "dst").string()));
  EXPECT_EQ(kv::test::readFile(root_.path() / "dst/clip.mp4"), "cross");
  EXPECT_FALSE(fs::exists(other / "clip.mp4"));
  // An existing target makes the copy fail: the old file stays and the source is kept.
  EXPECT_FALSE(NLUtility::moveItem((other / "taken.mp4").string(), (root_.path() / "dst").string()));
  EXPECT_EQ(kv::test::readFile(root_.path() / "dst/taken.mp4"), "old");
  EXPECT_TRUE(fs::exists(other / "taken.mp4"));
  size_t entries = std::distance(fs::directory_iterator(root_.path() / "dst"), fs::directory_iterator());
  EXPECT_EQ(entries, 2u);  // no temporary copy left behind
  fs::remove_all(other);
}

TEST_F(FilesTest, SettingsPlistEdits) {
  fs::path src = make("Broadcast.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>StringsTable</key><string>Broadcast</string>
<key>PreferenceSpecifiers</key><array>
<dict><key>Type</key><string>PSGroupSpecifier</string><key>Title</key><string>Video</string></dict>
<dict><key>Type</key><string>PSMultiValueSpecifier</string><key>Title</key><string>Bitrate</string>
<key>Key</key><string>video_bitrate</string><key>DefaultValue</key><integer>800</integer></dict>
</array></dict></plist>)");
  fs::path dst = root_.path() / "out/Broadcast.plist";
  fs::create_directories(dst.parent_path());
  // One new specifier to add to the settings list.
  nlohmann::json items = nlohmann::json::array({{{"Type", "PSMultiValueSpecifier"},
                                                 {"Title", "Server"},
                                                 {"Key", "broadcast_server"},
                                                 {"Titles", {"Closest", "Tokyo"}},
                                                 {"Values", {"closest", "tokyo"}},
                                                 {"DefaultValue", "closest"}}});
  // New items go before the existing specifiers; other top-level keys such as StringsTable are
  // carried over and the source file is not changed.
  ASSERT_TRUE(NLUtility::addItems(items, src.string(), dst.string()));
  auto out = NLUtility::readPlistFile(dst.string());
  ASSERT_TRUE(out.has_value());
  auto& specs = (*out)["PreferenceSpecifiers"];
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0]["Title"], "Server");
  EXPECT_EQ(specs[0]["Values"][1], "tokyo");
  EXPECT_EQ(specs[1]["Title"], "Video");
  EXPECT_EQ(specs[2]["DefaultValue"], 800);
  EXPECT_EQ((*out)["StringsTable"], "Broadcast");
  EXPECT_EQ((*NLUtility::readPlistFile(src.string()))["PreferenceSpecifiers"].size(), 2u);  // source untouched

  // Source and destination may be the same file; items are removed by Title, so the Bitrate item
  // stays.
  ASSERT_TRUE(NLUtility::deleteItemsWithTitles({"Video", "Server"}, dst.string(), dst.string()));
  auto left = (*NLUtility::readPlistFile(dst.string()))["PreferenceSpecifiers"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["Key"], "video_bitrate");

  // A missing source gives false and no destination file is created.
  EXPECT_FALSE(
      NLUtility::addItems(items, (root_.path() / "missing.plist").string(), (root_.path() / "never.plist").string()));
  EXPECT_FALSE(fs::exists(root_.path() / "never.plist"));
}

TEST(NLUtilityExport, ChoosesTheMostPreferredFileType) {
  // The type highest in the preference list wins, whatever its place in the input.
  EXPECT_EQ(NLUtility::chooseBestFileTypeFromTypes({"com.microsoft.waveform-audio", "public.mpeg-4"}), "public.mpeg-4");
  // With no types the QuickTime movie type is the default, and unknown types are skipped.
  EXPECT_EQ(NLUtility::chooseBestFileTypeFromTypes({}), "com.apple.quicktime-movie");
  EXPECT_EQ(NLUtility::chooseBestFileTypeFromTypes({"public.ac3-audio", "x.unknown"}), "public.ac3-audio");
  EXPECT_EQ(NLUtility::preferredExportFileTypes().size(), 14u);
}
