// The resource locator and the console logger's per-level colours.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/Log.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using kv::foundation::BundleInfo;

TEST(BundleResources, FindsFilesAndFoldersUnderTheRootOnly) {
  kv::test::TempDir dir("kvres");
  fs::create_directories(dir / "Broadcast.bundle");
  kv::test::writeFile(dir / "Broadcast.bundle" / "Root.strings", "x");
  kv::test::writeFile(dir / "edition.json", "{}");
  // Writes a file beside the temporary folder, in its parent, so a later lookup through ".." has a
  // real target that must still be refused.
  kv::test::writeFile(dir.path().parent_path() / (dir.path().filename().string() + "-outside.json"), "{}");

  // The root comes from KOVA_BUNDLE_DIR here; the overwrite flag 1 replaces any value already in
  // the environment.
  setenv("KOVA_BUNDLE_DIR", dir.str().c_str(), 1);
  EXPECT_EQ(BundleInfo::resourceRoot(), dir.path());
  EXPECT_EQ(BundleInfo::resourcePath("edition", "json"), dir / "edition.json");
  EXPECT_EQ(BundleInfo::resourcePath("Broadcast", "bundle"), dir / "Broadcast.bundle");
  EXPECT_EQ(BundleInfo::resourcePath("Root", "strings", "Broadcast.bundle"), dir / "Broadcast.bundle" / "Root.strings");
  EXPECT_EQ(BundleInfo::resourcePath("Root", "plist", "Broadcast.bundle"), fs::path()) << "missing";
  EXPECT_EQ(BundleInfo::resourcePath("../" + dir.path().filename().string() + "-outside", "json"), fs::path());
  EXPECT_EQ(BundleInfo::resourcePath("edition", "json", "/"), fs::path()) << "absolute folder";
  EXPECT_EQ(BundleInfo::resourcePath("", "json"), fs::path());

  kv::test::TempDir other("kvres2");
  {
    // An Override on the root slot takes precedence over the environment within its scope; the
    // other folder is empty, so even edition.json is not found.
    kv::foundation::Backends::Override<fs::path> root(BundleInfo::resourceRootSlot(), other.path());
    EXPECT_EQ(BundleInfo::resourcePath("edition", "json"), fs::path()) << "the test root wins over the environment";
  }
  // Clears the variable and removes the outside file by hand, since that file lies outside both
  // temporary folders.
  unsetenv("KOVA_BUNDLE_DIR");
  fs::remove(dir.path().parent_path() / (dir.path().filename().string() + "-outside.json"));
}

TEST(ConsoleLogger, ForegroundColourPerLevelOnlyWhenColoured) {
  kv::log::ConsoleLogger coloured(true);
  coloured.setForegroundColor(kv::log::kError, 176, 18, 10);
  coloured.setForegroundColor(kv::log::kInfo, 26, 35, 300);
  EXPECT_EQ(coloured.colourSequence(kv::log::kError), "\x1b[38;2;176;18;10m");
  // Blue 300 comes back as 255, so each channel is clamped to a byte.
  EXPECT_EQ(coloured.colourSequence(kv::log::kInfo), "\x1b[38;2;26;35;255m");
  // A level with no colour set keeps the class's default sequence.
  EXPECT_EQ(coloured.colourSequence(kv::log::kWarning), kv::log::ConsoleLogger::colourFor(kv::log::kWarning));

  kv::log::ConsoleLogger plain(false);
  plain.setForegroundColor(kv::log::kError, 176, 18, 10);
  // With colour off, a set colour has no effect and the sequence is empty.
  EXPECT_EQ(plain.colourSequence(kv::log::kError), "");

  // What reaches stderr.
  kv::test::TempDir dir("kvconsole");
  // Flushes first so earlier buffered output stays out of the capture; dup keeps the real stderr,
  // then dup2 points descriptor 2 at the file.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  FILE* out = fopen((dir / "err").c_str(), "w");
  dup2(fileno(out), STDERR_FILENO);
  kv::log::Message m;
  m.flag = kv::log::kError;
  m.text = "boom";
  coloured.log(m);
  plain.log(m);
  // Flushes again so both log lines are in the file before the saved descriptor is put back and
  // its copy closed.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(out);
  // The coloured logger wraps the text in its error colour and the reset sequence; the plain one
  // writes only the text and a newline.
  EXPECT_EQ(kv::test::readFile(dir / "err"), "\x1b[38;2;176;18;10mboom\x1b[0m\nboom\n");
}

}  // namespace
