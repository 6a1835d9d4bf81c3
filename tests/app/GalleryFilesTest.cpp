// The gallery's file operations and the open-with registry, without a GUI:
// copies that never replace and never leave partial files, removals that
// stay inside Documents, and a scripted desktop application found and
// launched through GIO.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "app/KVRecordingFiles.h"
#include "app/OpenWith.h"
#include "tests/app/GalleryFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using kv::app::KVRecordingFiles;
using kv::app::OpenWith;
using kv::gallery::test::clips;
using kv::gallery::test::DesktopRegistry;
using kv::test::readFile;
using kv::test::TempDir;
using kv::test::writeFile;

// A function-local static is built once on first use, and its folders live until the process ends.
const DesktopRegistry& registry() {
  static DesktopRegistry r;
  return r;
}
// Before main: GIO must see the private folders on its first use.
const DesktopRegistry& kRegistryFirst = registry();

// Direct entries only; comparing these sets proves that no temporary or partial file was left.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Permission bits do not stop root, so the read-only folder cases are skipped when running as
// root.
bool runningAsRoot() { return ::geteuid() == 0; }

TEST(GallerySave, CopiesAreIdenticalAndNeverReplaceAnExistingFile) {
  TempDir dir("gallery-save");
  // The folder does not exist yet; the first copy must create it.
  fs::path videos = dir / "Videos";  // made by the first copy
  const std::string original = readFile(clips().bars);

  auto first = KVRecordingFiles::saveVideoCopy(clips().bars, videos);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(videos / "bars.mp4", first.path);
  EXPECT_EQ(original, readFile(first.path));

  // Someone else's file under the next free name stays as it is.
  writeFile(videos / "bars-2.mp4", "not ours");
  // bars.mp4 is taken and bars-2.mp4 holds a foreign file, so the copy takes the next free name,
  // bars-3.mp4, and overwrites neither.
  auto second = KVRecordingFiles::saveVideoCopy(clips().bars, videos);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(videos / "bars-3.mp4", second.path);
  EXPECT_EQ(original, readFile(second.path));
  EXPECT_EQ("not ours", readFile(videos / "bars-2.mp4"));
  EXPECT_EQ(original, readFile(videos / "bars.mp4"));
  // No temporary file is left behind.
  EXPECT_EQ((std::set<std::string>{"bars.mp4", "bars-2.mp4", "bars-3.mp4"}), namesIn(videos));

  // The copy is an ordinary file of the user, not a private temporary one.
  struct stat st {};
  // The copy must be readable and writable by its owner, like an ordinary user file.
  ASSERT_EQ(0, ::stat(second.path.c_str(), &st));
  EXPECT_TRUE(st.st_mode & S_IRUSR);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST(GallerySave, FailuresSayWhyAndLeaveNothingBehind) {
  TempDir dir("gallery-save-fail");
  fs::path videos = dir / "Videos";
  fs::create_directories(videos);

  struct Case {
    const char* name;
    fs::path source;
  };
  // Random bytes with a clip's name are refused, so the content is checked, not just the
  // extension; a missing file and a folder are refused too.
  const Case cases[] = {
      {"random bytes named like a clip", clips().corrupt},
      {"missing file", dir / "gone.mp4"},
      {"a folder", dir.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = KVRecordingFiles::saveVideoCopy(c.source, videos);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
    // After each failure the Videos folder is still empty.
    EXPECT_TRUE(namesIn(videos).empty());
  }

  if (!runningAsRoot()) {
    SCOPED_TRACE("a Videos folder that cannot be written");
    ::chmod(videos.c_str(), 0555);
    // Permissions are restored straight after the call, before any assertion can end the test, so
    // the folder can still be removed; the error must name the folder.
    auto result = KVRecordingFiles::saveVideoCopy(clips().bars, videos);
    ::chmod(videos.c_str(), 0755);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(std::string::npos, result.error.find(videos.string())) << result.error;
    EXPECT_TRUE(namesIn(videos).empty());
  }
}

TEST(GalleryDelete, RemovesOnlyFilesDirectlyInDocuments) {
  TempDir dir("gallery-delete");
  fs::path docs = dir / "Documents";
  fs::create_directories(docs / "Recordings");
  fs::create_directories(docs / "folder.mp4");
  writeFile(docs / "a.mp4", "a");
  writeFile(docs / "Recordings/r.mp4", "r");
  writeFile(dir / "outside.mp4", "o");
  // A link inside Documents whose target lies outside it.
  fs::create_symlink(dir / "outside.mp4", docs / "link.mp4");

  struct Case {
    const char* name;
    fs::path file;
    bool removed;
  };
  // Only a file directly in Documents, or a link there, is removed; nested, climbing, folder, self
  // and missing paths are refused.
  const Case cases[] = {
      {"a recording", docs / "a.mp4", true},
      {"a file still being written in Recordings", docs / "Recordings/r.mp4", false},
      {"a path that climbs out", docs / ".." / "outside.mp4", false},
      {"a folder", docs / "folder.mp4", false},
      {"the folder itself", docs / ".", false},
      {"a missing file", docs / "none.mp4", false},
      {"a link: the link goes, its target stays", docs / "link.mp4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status judges the link itself, not its target, so a dangling or removed link is seen
    // correctly.
    bool existed = fs::exists(fs::symlink_status(c.file));
    auto result = KVRecordingFiles::removeDocumentFile(c.file, docs);
    EXPECT_EQ(c.removed, result.ok) << result.error;
    // The path is gone exactly when it was removed or never existed; a refusal leaves an existing
    // path in place.
    EXPECT_EQ(c.removed || !existed, !fs::exists(fs::symlink_status(c.file)));
    if (!result.ok) {
      EXPECT_FALSE(result.error.empty());
    }
  }
  // Removing the link left its target outside Documents untouched.
  EXPECT_EQ("o", readFile(dir / "outside.mp4"));
  EXPECT_TRUE(fs::exists(docs / "Recordings/r.mp4"));
  EXPECT_TRUE(fs::is_directory(docs / "folder.mp4"));

  if (!runningAsRoot()) {
    SCOPED_TRACE("a read-only Documents folder");
    writeFile(docs / "b.mp4", "b");
    ::chmod(docs.c_str(), 0555);
    // A Documents folder that cannot be written makes the removal fail, and the file stays.
    auto result = KVRecordingFiles::removeDocumentFile(docs / "b.mp4", docs);
    ::chmod(docs.c_str(), 0755);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(fs::exists(docs / "b.mp4"));
  }
}

TEST(GalleryOpenWith, ListsAndLaunchesTheRegisteredApplication) {
  // The content type is detected from the clip itself.
  EXPECT_EQ("video/mp4", OpenWith::contentTypeForFile(clips().bars.string()));

  auto apps = OpenWith::appsForFile(clips().bars.string());
  auto ours = std::find_if(apps.begin(), apps.end(),
                           [](const kv::app::DesktopApp& a) { return a.id == DesktopRegistry::kAppId; });
  ASSERT_NE(apps.end(), ours) << "the scripted player is not listed";
  EXPECT_EQ(DesktopRegistry::kAppName, ours->name);
  // The default association in mimeapps.list puts the scripted player first.
  EXPECT_EQ(DesktopRegistry::kAppId, apps.front().id) << "the default application comes first";

  // A name with spaces and shell characters reaches the application as one
  // argument, unchanged: no shell is involved.
  TempDir dir("gallery-openwith");
  // Spaces, a semicolon, a command substitution and quotes in one file name.
  fs::path tricky = dir / "my clip; $(touch pwned) 'x'.mp4";
  fs::copy_file(clips().bars, tricky);
  registry().clearOpened();
  std::string error;
  ASSERT_TRUE(OpenWith::launch(DesktopRegistry::kAppId, tricky.string(), &error)) << error;
  // Launching returns before the player runs; the script renames its output into place, so the
  // file appears whole.
  ASSERT_TRUE(kv::test::eventually([] { return fs::exists(registry().opened()); }));
  EXPECT_EQ(tricky.string(), readFile(registry().opened()));
  // No "pwned" file in either folder means the command substitution in the name was never run.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  // Nothing is registered for a text file, and an unknown application id is
  // refused rather than guessed.
  writeFile(dir / "notes.txt", "hello");
  auto forText = OpenWith::appsForFile((dir / "notes.txt").string());
  EXPECT_TRUE(std::none_of(forText.begin(), forText.end(),
                           [](const kv::app::DesktopApp& a) { return a.id == DesktopRegistry::kAppId; }));
  // An id with no registered desktop entry is refused and an error is set.
  EXPECT_FALSE(OpenWith::launch("no-such-app.desktop", clips().bars.string(), &error));
  EXPECT_FALSE(error.empty());
  // A file that does not exist lists no applications.
  EXPECT_TRUE(OpenWith::appsForFile((dir / "missing.mp4").string()).empty());
}

}  // namespace
