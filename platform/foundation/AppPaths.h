// Where the application keeps its files on Linux, standing in for the
// phone's sandbox folders:
//   Documents       $XDG_DATA_HOME/<app>/Documents
//   Library/Caches  $XDG_CACHE_HOME/<app>
//   settings        $XDG_CONFIG_HOME/<app>
//   tmp             a private folder (0700) made once per process, named
//                   kova-recorder-<pid>-XXXXXX under $TMPDIR; removed at
//                   exit, and by a later process when this one died first
//   camera roll     the user's XDG Videos folder; music library: XDG Music
// Tests, and a program that must keep its files apart from the user's
// (the command-line peer's private sign-in), point everything at a folder of
// their own with setRoot().
#pragma once

#include <filesystem>
#include <string>

namespace kv::foundation {

class AppPaths {
 public:
  static constexpr const char* kAppName = "kova-recorder";

  static std::filesystem::path homeDir();
  static std::filesystem::path documentsDir();
  static std::filesystem::path cachesDir();
  static std::filesystem::path configDir();
  // A private temporary folder of this process (mode 0700), made on first
  // use. It holds scratch copies of the screen, so it is removed when the
  // process exits, and making it first removes the folders that processes
  // no longer running left behind (after a crash or a kill).
  static std::filesystem::path tempDir();
  // Removes base's kova-recorder-<pid>-* folders of this user whose process
  // no longer runs. A folder of a running process, anything that is not a
  // real folder (a symlink is never followed) and names without a pid are
  // left alone. Returns how many were removed.
  static int removeStaleTempDirs(const std::filesystem::path& base);
  static std::filesystem::path videosDir();
  static std::filesystem::path musicDir();

  // Makes the folder (and its parents) with the given mode when missing.
  static bool ensureDir(const std::filesystem::path& dir, unsigned mode = 0700);

  // Puts every folder below root (root/data, root/cache, root/config,
  // root/tmp, root/Videos, root/Music); an empty path restores the defaults.
  static void setRoot(const std::filesystem::path& root);
};

}  // namespace kv::foundation
