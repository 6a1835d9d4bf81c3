// FFmpeg's own lines about a broken file go through the log from the first
// time FFmpeg is used, here the gallery's reader (no player, no recording
// has run): nothing of them reaches the terminal, and each is in the log at
// its level. Each file is read by a child run of this program, whose first
// FFmpeg call is that read, with its standard error kept apart. Built like
// the program where it opens FFmpeg on first use (KV_LAZY_MEDIA): FFmpeg is
// then not even loaded before the read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "VMediaKit/Core/MediaReader.h"
#include "tests/support/LoadedLibraries.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace kv::test {
namespace {

constexpr const char* kChild = "KV_FFMPEG_LOG_CHILD";

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FFmpegLogTest, TheGallerysFirstReadOfABrokenFileLogsFFmpegsLinesAndPrintsNone) {
  TempDir dir("kv-ffmpeg-log");
  // Noise named like a recording: FFmpeg takes it for MP4 by its name alone.
  std::mt19937 noise(46);
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = char(noise() & 0xff);
  writeFile(dir / "noise.mp4", garbage);
  // A recording cut before its index (the moov box comes last), and a
  // broadcast's stream cut after its tables, before any picture.
  std::string out;
  ASSERT_EQ(0, runCommand("ffmpeg -nostdin -v error -y -t 1 -f lavfi -i testsrc2=size=320x240:rate=30 -c:v libx264 " +
                              (dir / "whole.mp4").string() + " -c:v libx264 " + (dir / "whole.ts").string() + " 2>&1",
                          &out))
      << out;
  const std::string mp4 = readAll(dir / "whole.mp4"), ts = readAll(dir / "whole.ts");
  ASSERT_NE(mp4.find("moov"), std::string::npos);
  writeFile(dir / "cut.mp4", mp4.substr(0, mp4.find("moov") / 2));
  writeFile(dir / "cut.ts", ts.substr(0, 3 * 188));

  struct Line {
    char level;  // 'E': logged as an error, 'D': at debug
    const char* text;
  };
  const struct {
    const char* file;
    std::vector<Line> logged;  // FFmpeg's lines expected in the log
  } cases[] = {
      {"noise.mp4", {{'D', "misdetection possible"}, {'E', "moov atom not found"}}},
      {"cut.mp4", {{'E', "moov atom not found"}}},
      {"cut.ts",
       {{'D', "misdetection possible"},
        {'D', "Could not find codec parameters"},
        {'D', "Consider increasing the value for the 'analyzeduration'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path logged = dir / (std::string(c.file) + ".log"), terminal = dir / (std::string(c.file) + ".err");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ASSERT_EQ(0, std::system((std::string(kChild) + "='" + (dir / c.file).string() + "' '" + self + "' >'" +
                              logged.string() + "' 2>'" + terminal.string() + "'")
                                 .c_str()))
        << readAll(logged) << readAll(terminal);
    const std::string log = readAll(logged), err = readAll(terminal);
    EXPECT_NE(log.find("read: none\n"), std::string::npos) << log;
    EXPECT_NE(log.find("loaded before: no\n"), std::string::npos) << log;
    // Nothing of FFmpeg's on the terminal.
    for (const char* text : {"misdetection possible", "moov atom not found", "Could not find codec parameters",
                             "Consider increasing", " @ 0x"})
      EXPECT_EQ(err.find(text), std::string::npos) << text << " on the terminal:\n" << err;
    // Each in the log, at its level.
    for (const Line& line : c.logged) {
      bool found = false;
      std::istringstream lines(log);
      for (std::string got; std::getline(lines, got) && !found;)
        found = got.size() > 2 && got[0] == line.level && got[1] == ' ' && got.find(line.text) != std::string::npos;
      EXPECT_TRUE(found) << "not in the log at " << line.level << ": " << line.text << "\n" << log;
    }
  }
}

// The child: reads the file as the gallery does and prints what FFmpeg's
// lines became in the log, one per line: "E text" or "D text".
int child(const char* file) {
  bool loadedBefore = false;
#ifdef KV_LAZY_MEDIA
  loadedBefore = libraryLoaded("libavformat.");
#endif
  LogCapture log;
  const auto facts = kv::vmediakit::readMediaFacts(file, std::chrono::seconds(10));
  std::printf("loaded before: %s\n", loadedBefore ? "yes" : "no");
  std::printf("read: %s\n", facts ? "facts" : "none");
  for (const auto& m : log.messages()) {
    if (m.function != "av_log_android_callback") continue;
    std::string text = m.text;
    for (char& ch : text)
      if (ch == '\n') ch = ' ';
    std::printf("%s %s\n", m.flag == kv::log::kError ? "E" : m.flag == kv::log::kDebug ? "D" : "?", text.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace kv::test

int main(int argc, char** argv) {
  if (const char* file = std::getenv(kv::test::kChild)) return kv::test::child(file);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
