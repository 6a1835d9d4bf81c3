// Settings defaults, preference dictionaries, the broadcast settings file and
// the path of a new local recording.
#include "app/Setting.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "KTComm/RESTful/Models/KTServer.h"
#include "NLUtility/NLUtility.h"
#include "app/KVBox.h"
#include "app/KVHomeSettings.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "recording_kit/KVMuxerFormat.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using kv::foundation::UserDefaults;
using nlohmann::json;

// KV_TEST_DATA names <source>/tests/data, so two parent_path calls climb to <source> before adding
// app/Resources. Without it, "tests/data" climbs to an empty path and the result is the relative
// "app/Resources", resolved against the working directory.
fs::path sourceResources() {
  const char* data = std::getenv("KV_TEST_DATA");  // <source>/tests/data
  return fs::path(data ? data : "tests/data").parent_path().parent_path() / "app" / "Resources";
}

// Only the permission bits are kept, so a folder made 0700 compares equal to 0700u. The result of
// stat is not checked: a missing path leaves st zeroed and reads as 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A private application root and a private copy of the shipped resources.
class SettingsTest : public ::testing::Test {
 protected:
  // The root is set first so that documentsDir lands inside the temporary folder. The shipped
  // resources are copied so tests can delete or overwrite bundle files. The resource root slot is
  // then pointed at the copy.
  void SetUp() override {
    kv::foundation::AppPaths::setRoot(dir_ / "root");
    fs::copy(sourceResources(), res(), fs::copy_options::recursive);
    resources_.emplace(kv::foundation::BundleInfo::resourceRootSlot(), res());
  }
  // Resetting the optional destroys the override object, so the resource root slot is no longer
  // held by this test.
  void TearDown() override {
    kv::foundation::AppPaths::setRoot({});
    resources_.reset();
  }
  fs::path res() const { return dir_ / "res"; }
  fs::path docs() const { return kv::foundation::AppPaths::documentsDir(); }
  static std::shared_ptr<UserDefaults> defaults() { return UserDefaults::standard(); }
  // The items are wrapped under PreferenceSpecifiers and written into the copied bundle. A failed
  // ASSERT here returns only from this helper, not from the calling test.
  void writeList(const std::string& bundle, const std::string& file, const json& items) {
    ASSERT_TRUE(NLUtility::writePlistFile({{"PreferenceSpecifiers", items}}, (res() / bundle / file).string()));
  }

  // It is declared before resources_, so members are destroyed in reverse order and the override
  // ends before the temporary folder object goes.
  kv::test::TempDir dir_{"kvsettings"};
  // It is optional so it can be built in SetUp, once the copy exists, and ended early in TearDown.
  std::optional<kv::foundation::Backends::Override<fs::path>> resources_;
};

TEST_F(SettingsTest, ShippedListsRegisterTheVideoDefaultsAndTheVersionWins) {
  Setting::setupUserDefaultsSettings();
  Setting::setupUserSettingsByApp();
  EXPECT_EQ(defaults()->objectForKey("broadcast_video_resolution"), json(720));
  EXPECT_EQ(defaults()->objectForKey("broadcast_video_bitrate"), json(2000));
  EXPECT_EQ(defaults()->objectForKey("record_video_format"), json(3));
  EXPECT_EQ(defaults()->objectForKey("record_video_resolution"), json(1080));
  // Root.plist declares "version" too; the bundle's version replaces it.
  EXPECT_EQ(defaults()->objectForKey("version"), json("1.0.0-Beta"));
  // No shipped list gives broadcast_server a default, so nothing is registered under it.
  EXPECT_FALSE(defaults()->objectForKey("broadcast_server"));
  // An empty persistent domain shows that registration writes nothing the user would keep.
  EXPECT_EQ(defaults()->persistentDomain(), json::object()) << "registered defaults are never stored";
}

// The lists are read Root, then Broadcast, then Record, so "shared" ends as "record". Within
// Broadcast the second "dup" replaces the first. An item lacking DefaultValue or Key registers
// nothing.
TEST_F(SettingsTest, LaterListWinsWithinAndAcrossListsAndTheUsersValueWinsOverAll) {
  writeList("SUAbout.bundle", "Root.plist",
            {{{"Key", "shared"}, {"DefaultValue", "root"}}, {{"Key", "only_root"}, {"DefaultValue", 1}}});
  writeList("Broadcast.bundle", "Broadcast.plist",
            {{{"Key", "shared"}, {"DefaultValue", "broadcast"}},
             {{"Key", "dup"}, {"DefaultValue", "first"}},
             {{"Key", "dup"}, {"DefaultValue", "second"}},
             {{"Key", "no_default"}, {"Title", "x"}},
             {{"DefaultValue", "no key"}},
             {{"Key", "user_set"}, {"DefaultValue", "registered"}}});
  writeList("Broadcast.bundle", "Record.plist", {{{"Key", "shared"}, {"DefaultValue", "record"}}});
  // setObject takes the value first and the key second. The stored "mine" is set before
  // registration and still wins afterwards.
  defaults()->setObject("mine", "user_set");
  Setting::setupUserDefaultsSettings();
  EXPECT_EQ(defaults()->objectForKey("shared"), json("record"));
  EXPECT_EQ(defaults()->objectForKey("only_root"), json(1));
  EXPECT_EQ(defaults()->objectForKey("dup"), json("second"));
  EXPECT_FALSE(defaults()->objectForKey("no_default"));
  EXPECT_EQ(defaults()->objectForKey("user_set"), json("mine"));
}

// One list is missing and the other is not a property list: neither registers its keys, while
// Root.plist's version is still registered.
TEST_F(SettingsTest, MissingOrUnreadableListsRegisterNothing) {
  fs::remove(res() / "Broadcast.bundle" / "Broadcast.plist");
  kv::test::writeFile(res() / "Broadcast.bundle" / "Record.plist", "not a property list");
  Setting::setupUserDefaultsSettings();
  EXPECT_FALSE(defaults()->objectForKey("broadcast_video_resolution"));
  EXPECT_FALSE(defaults()->objectForKey("record_video_format"));
  EXPECT_TRUE(defaults()->objectForKey("version")) << "Root.plist still counts";
}

TEST_F(SettingsTest, PreferenceDictionariesCarryStoredValuesAndReadAsIntegers) {
  struct Case {
    json stored;  // null: nothing stored
    bool present;
    int value;
  };
  // Traced readings: " 12abc" skips the leading blank and stops at the letters, giving 12. 12.9
  // truncates to 12 and true reads as 1. 1e12 and "99999999999" clamp to INT_MAX, "x" reads as 0,
  // and null stores nothing, giving an absent key that reads as 0.
  const Case cases[] = {
      {nullptr, false, 0},   {720, true, 720},
      {"720", true, 720},    {" 12abc", true, 12},
      {true, true, 1},       {-5, true, -5},
      {1e12, true, INT_MAX}, {"x", true, 0},
      {12.9, true, 12},      {"99999999999", true, INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    // The same value goes to a live key and a recording key, so each case checks both dictionaries
    // at once.
    defaults()->setObject(c.stored, "broadcast_video_resolution");
    defaults()->setObject(c.stored, "record_video_bitrate");
    json live = Setting::getBroadcastingPrefer();
    json local = Setting::getRecordingPrefer();
    EXPECT_EQ(live.contains("video_resolution"), c.present);
    EXPECT_EQ(local.contains("video_bitrate"), c.present);
    if (c.present) {
      EXPECT_EQ(live["video_resolution"], c.stored) << "kept as stored";
    }
    EXPECT_EQ(Setting::stVideoResolution(live), c.value);
    EXPECT_EQ(Setting::stVideoBitrate(local), c.value);
    // Only record_video_bitrate is written here, so the live dictionary has no video_bitrate key.
    EXPECT_FALSE(live.contains("video_bitrate"));
    // Keys never stored read as 0.
    EXPECT_EQ(Setting::stVideoOrientation(local), 0);
    EXPECT_EQ(Setting::stStreamType(local), 0);
  }
}

TEST_F(SettingsTest, LiveIsAlwaysMpegTsAndALocalRecordingsContainerMatchesItsExtension) {
  struct Case {
    json stored;
    int format;
    const char* extension;
  };
  // Only 3, as a number or a string, selects MP4. Every other value, including none stored, gives
  // MOV, and the file extension follows that choice.
  const Case cases[] = {
      {3, KVMuxerFormatMP4, "MP4"},       {"3", KVMuxerFormatMP4, "MP4"}, {4, KVMuxerFormatMOV, "MOV"},
      {0, KVMuxerFormatMOV, "MOV"},       {2, KVMuxerFormatMOV, "MOV"},   {7, KVMuxerFormatMOV, "MOV"},
      {nullptr, KVMuxerFormatMOV, "MOV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    defaults()->setObject(c.stored, "record_video_format");
    // The live dictionary's format is MPEG-TS whatever record_video_format holds.
    EXPECT_EQ(Setting::getBroadcastingPrefer()["video_format"], json(KVMuxerFormatMPEGTS));
    EXPECT_EQ(Setting::stVideoFormat(Setting::getRecordingPrefer()), c.format);
    EXPECT_EQ(fs::path(KVBox::calcUserRecordindAddress()).extension(), std::string(".") + c.extension);
  }
}

TEST_F(SettingsTest, RecordingPathIsUniqueInBothFoldersAndItsFoldersArePrivate) {
  defaults()->setObject(3, "record_video_format");
  const fs::path recordings = docs() / "Recordings";
  // Names are the time to the second: retry until three calls fall into one second.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Each attempt starts from an empty Documents, so files from a failed attempt cannot push the
    // suffixes higher.
    fs::remove_all(docs());
    const fs::path first = KVBox::calcUserRecordindAddress();
    // The first name is made to exist, so the second call has to move on to "-2".
    kv::test::writeFile(first, "in progress");
    const fs::path second = KVBox::calcUserRecordindAddress();
    const std::string stem = first.stem().string();
    // rfind(stem, 0) is 0 only when the second name starts with the first's stem. Any other value
    // means the clock moved to a new second.
    if (second.stem().string().rfind(stem, 0) != 0) continue;  // the second ticked over
    EXPECT_EQ(first.parent_path(), recordings);
    // The stem is the time: a four-digit year, month and day, an underscore, then hours, minutes
    // and seconds. That is 19 characters.
    EXPECT_TRUE(std::regex_match(stem, std::regex(R"(\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d)"))) << stem;
    EXPECT_EQ(second, recordings / (stem + "-2.MP4"));
    // A finished recording moved into Documents holds its name there too.
    kv::test::writeFile(docs() / second.filename(), "finished");
    const fs::path third = KVBox::calcUserRecordindAddress();
    if (third.stem().string().rfind(stem, 0) != 0) continue;
    EXPECT_EQ(third, recordings / (stem + "-3.MP4"));
    EXPECT_EQ(modeOf(recordings), 0700u);
    EXPECT_EQ(modeOf(docs()), 0700u);
    return;
  }
  FAIL() << "no three calls within one second";
}

// Instances started together each claim a name of their own, though they ask
// in the same second: the claim is the file itself, made exclusively.
TEST_F(SettingsTest, InstancesAskingInTheSameSecondGetNamesOfTheirOwn) {
  defaults()->setObject(3, "record_video_format");
  // The children are forked from this threaded process: the defaults' writer
  // must be idle (its lock free) before the first fork, or a child that reads
  // the defaults can wait on a lock no thread of its own will ever release.
  ASSERT_TRUE(defaults()->flush());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  constexpr int kInstances = 4;
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::remove_all(docs());
    // The folder exists before any child runs, so the children race only on the file names.
    kv::foundation::AppPaths::ensureDir(docs() / "Recordings", 0700);
    // The parent never writes to go: closing its write end gives every blocked child end-of-file
    // at once. The back pipe carries each child's path home.
    int go[2], back[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(back), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kInstances; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        // Each child must drop its copy of go's write end. While any copy stays open, read never
        // sees end-of-file and the children never start.
        close(go[1]);
        close(back[0]);
        char c;
        (void)!read(go[0], &c, 1);  // all start together when the pipe closes
        std::string path = KVBox::calcUserRecordindAddress() + "\n";
        (void)!write(back[1], path.data(), path.size());
        // _exit leaves at once, without running the forked copy's exit handlers, static
        // destructors or the test framework's teardown.
        _exit(0);
      }
      children.push_back(pid);
    }
    close(go[0]);
    // With the parent's write end closed, the read loop below ends once every child has exited.
    close(back[1]);
    // This close is the start signal.
    close(go[1]);
    std::string lines;
    char buf[1024];
    for (ssize_t n; (n = read(back[0], buf, sizeof buf)) > 0;) lines.append(buf, size_t(n));
    close(back[0]);
    // Children are reaped so none is left as a zombie.
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    std::vector<std::string> paths;
    std::set<std::string> stems;
    // Each child sends one line in a single short pipe write, which POSIX keeps unbroken, so the
    // lines do not interleave.
    for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
      paths.push_back(lines.substr(at, end - at));
      // The first 19 characters are the time part, so "-2" or "-3" suffixes are dropped before
      // comparing seconds.
      stems.insert(fs::path(paths.back()).stem().string().substr(0, 19));
    }
    ASSERT_EQ(paths.size(), size_t(kInstances)) << lines;
    if (stems.size() != 1) continue;  // the second ticked over between them
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size()) << lines;
    for (const auto& p : paths) {
      EXPECT_FALSE(p.empty());
      EXPECT_TRUE(fs::is_regular_file(p)) << p << ": the name is claimed by the file";
    }
    return;
  }
  FAIL() << "the instances never asked within one second";
}

// Passing std::nullopt leaves the label or region unset, as the mixed case below needs.
std::shared_ptr<KTServer> server(KTText label, KTText region) {
  auto s = std::make_shared<KTServer>();
  s->setLabel(std::move(label));
  s->setRegion(std::move(region));
  return s;
}

TEST_F(SettingsTest, BroadcastSettingsFileListsTheServersFirst) {
  using Servers = std::optional<std::vector<std::shared_ptr<KTServer>>>;
  struct Case {
    const char* name;
    Servers servers;
    json titles, values;
  };
  // In "mixed", the servers missing a label or a region and the null entry are dropped. The two
  // "Europe" servers both stay, in the given order, with Titles taken from labels and Values from
  // regions.
  const Case cases[] = {
      {"none", std::nullopt, json::array(), json::array()},
      {"empty", Servers(std::in_place), json::array(), json::array()},
      {"mixed",
       Servers({server("Europe", "eu"), server("Label only", std::nullopt), server(std::nullopt, "us"), nullptr,
                server("Europe", "eu2"), server("Local", "local")}),
       json{"Europe", "Europe", "Local"}, json{"eu", "eu2", "local"}},
  };
  const json shipped = *NLUtility::readPlistFile((res() / "Broadcast.bundle" / "Broadcast.plist").string());
  defaults()->setObject("gone-region", "broadcast_server");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KVBox::setupBroadcastSettingsByServers(c.servers);
    auto file = NLUtility::readPlistFile((docs() / "Broadcast.plist").string());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["StringsTable"], "Root");
    const json& items = (*file)["PreferenceSpecifiers"];
    // There is one item more than shipped: the server item comes first, then every shipped item in
    // its order.
    ASSERT_EQ(items.size(), shipped["PreferenceSpecifiers"].size() + 1);
    EXPECT_EQ(items[0], (json{{"DefaultValue", "closest"},
                              {"Key", "broadcast_server"},
                              {"Title", "Server"},
                              {"Type", "PSMultiValueSpecifier"},
                              {"Titles", c.titles},
                              {"Values", c.values}}));
    for (size_t i = 1; i < items.size(); ++i) EXPECT_EQ(items[i], shipped["PreferenceSpecifiers"][i - 1]);
    // The strings table is copied from the bundle into Documents next to the list.
    EXPECT_EQ(kv::test::readFile(docs() / "Root.strings"),
              kv::test::readFile(res() / "Broadcast.bundle" / "Root.strings"));
  }
  EXPECT_EQ(defaults()->objectForKey("broadcast_server"), json("gone-region")) << "the user's choice is left alone";
  EXPECT_EQ(modeOf(docs()), 0700u);
}

TEST_F(SettingsTest, BroadcastSettingsFileWithoutBundleFilesKeepsWhatItCannotReplace) {
  // This first call writes both files into Documents, and the strings file copied then is what
  // must survive.
  KVBox::setupBroadcastSettingsByServers(std::nullopt);
  const std::string oldStrings = kv::test::readFile(docs() / "Root.strings");
  ASSERT_FALSE(oldStrings.empty());
  fs::remove(res() / "Broadcast.bundle" / "Broadcast.plist");
  fs::remove(res() / "Broadcast.bundle" / "Root.strings");
  KVBox::setupBroadcastSettingsByServers(std::vector{server("Local", "local")});
  auto file = NLUtility::readPlistFile((docs() / "Broadcast.plist").string());
  ASSERT_TRUE(file);
  // With the bundle's list gone, only the generated server item is written.
  ASSERT_EQ((*file)["PreferenceSpecifiers"].size(), 1u) << "the server item alone";
  EXPECT_EQ((*file)["PreferenceSpecifiers"][0]["Titles"], json{"Local"});
  EXPECT_EQ(kv::test::readFile(docs() / "Root.strings"), oldStrings) << "never removed before a copy";
}

// After an account check the files are written off the GUI thread: the
// last list of servers given is the one on disk once written, and the
// account's objects changed meanwhile do not leak into it.
TEST_F(SettingsTest, BroadcastSettingsWrittenInTheBackgroundKeepTheLastListAsGiven) {
  auto europe = server("Europe", "eu");
  // Many earlier lists are queued before the last one, and only the last may end up on disk.
  for (int i = 0; i < 20; ++i) KVHomeSettings::setupBroadcastSettingsByServers(std::vector{server("Old", "old")});
  KVHomeSettings::setupBroadcastSettingsByServers(std::vector{europe, server("Local", "local")});
  // The label changes after the list was handed over, and the file must still say "Europe".
  europe->setLabel(std::string("Changed"));
  // The file is read only after the background writes have finished.
  KVHomeSettings::flushBroadcastSettings();
  auto file = NLUtility::readPlistFile((docs() / "Broadcast.plist").string());
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["PreferenceSpecifiers"][0]["Titles"], (json{"Europe", "Local"}));
  EXPECT_EQ((*file)["PreferenceSpecifiers"][0]["Values"], (json{"eu", "local"}));
}

TEST_F(SettingsTest, AddItemsPutsTheItemsFirstInNewRoot) {
  const json items = {{{"Type", "PSGroupSpecifier"}, {"Title", ""}}};
  // The result is written to Documents/newRoot.plist, with the given items placed ahead of the
  // source's own. The shipped Root.plist's first item has the Title "About".
  const std::string path = KVBox::addItems(items, (res() / "SUAbout.bundle" / "Root.plist").string());
  EXPECT_EQ(path, (docs() / "newRoot.plist").string());
  auto file = NLUtility::readPlistFile(path);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["PreferenceSpecifiers"][0], items[0]);
  EXPECT_EQ((*file)["PreferenceSpecifiers"][1]["Title"], "About");
  // A source that cannot be read gives an empty path.
  EXPECT_EQ(KVBox::addItems(items, (res() / "missing.plist").string()), "");
}

}  // namespace
