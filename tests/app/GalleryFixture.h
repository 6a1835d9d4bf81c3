// Shared set-up of the recordings gallery's tests: short clips made once per
// test process with the ffmpeg command, and a private desktop-application
// registry (XDG data and config folders with one scripted player whose
// Exec line writes the file it was given, and no other application).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace kv::gallery::test {

namespace fs = std::filesystem;

// Clips of different lengths, sizes and pictures, so each row's facts and
// thumbnail can be told apart; a file of random bytes named like a clip.
struct Clips {
  fs::path bars;     // 3 s, 320x180, colour bars, MP4
  fs::path pattern;  // 2 s, 320x180, moving test pattern, MOV
  fs::path mandel;   // 4 s, 240x180, fractal, MP4
  fs::path corrupt;  // random bytes, ".mp4"
};

inline const Clips& clips() {
  static kv::test::TempDir dir("gallery-clips");
  static Clips set = [] {
    Clips c;
    c.bars = dir / "bars.mp4";
    c.pattern = dir / "pattern.mov";
    c.mandel = dir / "mandel.mp4";
    c.corrupt = dir / "corrupt.mp4";
    const std::string ff = "ffmpeg -nostdin -v error -y -f lavfi -i ";
    const std::string enc = " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 ";
    auto run = [](const std::string& cmd) {
      std::string out;
      int rc = kv::test::runCommand(cmd + " 2>&1", &out);
      if (rc != 0) ADD_FAILURE() << cmd << " failed: " << out;
    };
    run(ff + "smptehdbars=size=320x180:rate=25:duration=3" + enc + c.bars.string());
    run(ff + "testsrc=size=320x180:rate=25:duration=2" + enc + c.pattern.string());
    run(ff + "mandelbrot=size=240x180:rate=25" + " -t 4" + enc + c.mandel.string());
    std::mt19937 noise(1213);
    std::string bytes(40000, '\0');
    for (auto& b : bytes) b = char(noise() & 0xFF);
    kv::test::writeFile(c.corrupt, bytes);
    return c;
  }();
  return set;
}

// A desktop-application registry of our own: set up before anything in the
// process asks GIO (it reads the XDG folders once), so construct it from a
// static initialiser of the test file.
class DesktopRegistry {
 public:
  static constexpr const char* kAppId = "kvtest-player.desktop";
  static constexpr const char* kAppName = "KV Test Player";

  DesktopRegistry() : root_("gallery-xdg") {
    fs::create_directories(root_ / "data/applications");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "out");
    script_ = root_ / "kvtest-player.sh";
    // Writes its environment, then its argument to a temporary name, then
    // renames, so a reader never sees half of it.
    kv::test::writeFile(script_, "#!/bin/sh\nenv > \"" + environment().string() + "\"\nprintf '%s' \"$1\" > \"" +
                                     (root_ / "out/.opened").string() + "\" && mv \"" +
                                     (root_ / "out/.opened").string() + "\" \"" + opened().string() + "\"\n");
    ::chmod(script_.c_str(), 0755);
    kv::test::writeFile(root_ / "data/applications" / kAppId,
                        std::string("[Desktop Entry]\nType=Application\nName=") + kAppName + "\nExec=" +
                            script_.string() + " %f\nMimeType=video/mp4;video/quicktime;\nTerminal=false\n");
    kv::test::writeFile(root_ / "config/mimeapps.list", std::string("[Added Associations]\nvideo/mp4=") + kAppId +
                                                            ";\nvideo/quicktime=" + kAppId +
                                                            ";\n[Default Applications]\nvideo/mp4=" + kAppId + "\n");
    // The system's MIME database (which tells an MP4 from a Matroska file)
    // and icons, but none of its applications or associations: whatever the
    // machine has installed, the scripted player is the only application.
    // Both system roots, in the usual order: an install under /usr/local
    // (this program's own `make install`) adds its icons and types there,
    // and the rest stays under /usr.
    std::string dataDirs;
    for (const auto& [system, mirror] : {std::pair{"/usr/local/share", "system-local"}, {"/usr/share", "system-usr"}}) {
      fs::create_directories(root_ / mirror);
      for (const char* name : {"mime", "icons"}) {
        std::error_code ec;
        if (fs::is_directory(fs::path(system) / name, ec))
          fs::create_directory_symlink(fs::path(system) / name, root_ / mirror / name, ec);
      }
      dataDirs += (dataDirs.empty() ? "" : ":") + (root_ / mirror).string();
    }
    fs::create_directories(root_ / "system-config");
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", dataDirs.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "system-config").c_str(), 1);
  }

  // Where the scripted player writes the path it was launched with.
  fs::path opened() const { return root_ / "out/opened.txt"; }
  // And the environment it was launched with.
  fs::path environment() const { return root_ / "out/environment.txt"; }
  void clearOpened() const {
    std::error_code ec;
    fs::remove(opened(), ec);
  }

 private:
  kv::test::TempDir root_;
  fs::path script_;
};

}  // namespace kv::gallery::test
