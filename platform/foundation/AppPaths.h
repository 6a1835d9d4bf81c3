// Where the application keeps its files on Linux, standing in for the
// phone's sandbox folders:
//   Documents       $XDG_DATA_HOME/<app>/Documents
//   Library/Caches  $XDG_CACHE_HOME/<app>
//   settings        $XDG_CONFIG_HOME/<app>
//   tmp             a private folder (0700) made once per process, named
//                   kova-recorder-<pid>-XXXXXX under $XDG_RUNTIME_DIR when
//                   that is the user's own and has room, else under
//                   /dev/shm when that is a tmpfs (root's or the user's,
//                   sticky when shared) with room, else under $TMPDIR;
//                   removed at exit, and by a later process when this one
//                   died first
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
  // Before a path is returned the folder is checked without following
  // links: a real folder, of this user, mode 0700, the one made; when it is
  // not (a cleaner removed it, a link took its name) a new one is made.
  // Empty when no private folder can be made.
  static std::filesystem::path tempDir();
  // tempDir() as a path through the folder's open descriptor
  // (/proc/self/fd/N): files made under it land in the checked folder even
  // when its name is taken over later. What media code writes scratch
  // files under.
  static std::filesystem::path scratchDir();
  // A private folder (a real folder of this user, mode 0700) for the
  // process's sockets: $XDG_RUNTIME_DIR, else kova-recorder-run-<uid> under
  // $TMPDIR, else "run" in the caches folder; empty when none of them is
  // private.
  static std::filesystem::path runtimeDir();
  // Removes base's kova-recorder-<pid>-* folders of this user whose process
  // no longer runs. A folder of a running process, anything that is not a
  // real folder (a symlink is never followed) and names without a pid are
  // left alone. Returns how many were removed.
  static int removeStaleTempDirs(const std::filesystem::path& base);
  static std::filesystem::path videosDir();
  static std::filesystem::path musicDir();

  // Makes the folder (and its parents) with the given mode when missing.
  static bool ensureDir(const std::filesystem::path& dir, unsigned mode = 0700);

  // Where tempDir() looks for shared memory instead of /dev/shm; empty
  // restores /dev/shm. For tests.
  static void setSharedMemoryDirForTesting(const std::filesystem::path& dir);

  // Puts every folder below root (root/data, root/cache, root/config,
  // root/tmp, root/Videos, root/Music); an empty path restores the defaults.
  static void setRoot(const std::filesystem::path& root);
};

}  // namespace kv::foundation
