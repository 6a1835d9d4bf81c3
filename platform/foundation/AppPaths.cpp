#include "platform/foundation/AppPaths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace fs = std::filesystem;

namespace kv::foundation {

namespace {
std::mutex g_mutex;
fs::path g_testRoot;
fs::path g_tempDir;
// The scratch folder held open (O_NOFOLLOW): files are made through it, so
// a folder swapped for a link under the same name is never written into.
int g_tempDirFd = -1;
// Descriptors of scratch folders that vanished: paths handed out through
// them must keep naming the same folder, so they stay open until exit.
std::vector<int> g_oldTempDirFds;
// The shared memory folder scratch folders may go to (tests point it elsewhere).
fs::path g_sharedMemoryDir = "/dev/shm";

// The runtime folder holds the scratch movie when it has this much room:
// the five scratch names at their 50 MiB cap, with some to spare.
constexpr unsigned long long kScratchRoom = 256ull << 20;

fs::path envDir(const char* name, const fs::path& fallback) {
  const char* v = getenv(name);
  // The XDG rules ignore relative paths.
  if (v && *v == '/') return v;
  return fallback;
}

// The pid in a "kova-recorder-<pid>-XXXXXX" name; 0 when the name has another form.
pid_t tempDirPid(const std::string& name) {
  const std::string prefix = std::string(AppPaths::kAppName) + "-";
  if (name.rfind(prefix, 0) != 0) return 0;
  size_t i = prefix.size();
  long long pid = 0;
  size_t digits = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 10) {
    pid = pid * 10 + (name[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= name.size() || name[i] != '-' || i + 1 == name.size()) return 0;
  if (pid <= 0 || pid > INT32_MAX) return 0;
  return static_cast<pid_t>(pid);
}

bool processRuns(pid_t pid) {
  // EPERM: it runs, under another user.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

// Removes what is in the folder open as fd, then the folder under its name
// only when that name still is this folder.
void removeScratchFolder(const fs::path& dir, int fd) {
  if (fd < 0) return;
  int listFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    for (const auto& name : names) {
      if (unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR) continue;
      std::error_code ec;  // a folder inside: through the descriptor too, never a link's target
      fs::remove_all(fs::path("/proc/self/fd") / std::to_string(fd) / name, ec);
    }
  } else if (listFd >= 0) {
    close(listFd);
  }
  struct stat held {
  }, named{};
  if (!dir.empty() && fstat(fd, &held) == 0 && lstat(dir.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino)
    rmdir(dir.c_str());
}

void removeTempDirAtExit() {
  fs::path dir;
  int fd = -1;
  {
    std::lock_guard lock(g_mutex);
    dir = std::move(g_tempDir);
    g_tempDir.clear();
    fd = g_tempDirFd;
    g_tempDirFd = -1;
  }
  removeScratchFolder(dir, fd);
  if (fd >= 0) close(fd);
}

// A real folder (not a link) of this user that only the user may enter.
bool isPrivateFolder(const fs::path& dir, struct stat* st = nullptr) {
  struct stat s {};
  if (dir.empty() || lstat(dir.c_str(), &s) != 0) return false;
  if (st) *st = s;
  return S_ISDIR(s.st_mode) && s.st_uid == getuid() && (s.st_mode & 0777) == 0700;
}

// $XDG_RUNTIME_DIR when it is set, absolute, and the user's private folder.
fs::path privateRuntimeDir() {
  const char* v = getenv("XDG_RUNTIME_DIR");
  if (!v || *v != '/' || !isPrivateFolder(v)) return {};
  return v;
}

bool hasScratchRoom(const fs::path& dir) {
  struct statvfs vfs {};
  return statvfs(dir.c_str(), &vfs) == 0 &&
         static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize >= kScratchRoom;
}

// The shared memory folder when it is a real folder (never a link) on a
// tmpfs, owned by root or this user, and, when others may write in it,
// sticky, so that no other user can remove or replace what is made in it.
fs::path sharedMemoryDir() {
  const fs::path shm = g_sharedMemoryDir;
  struct stat st {};
  if (lstat(shm.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != 0 && st.st_uid != getuid()) return {};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) return {};
  struct statfs fsInfo {};
  if (statfs(shm.c_str(), &fsInfo) != 0 || fsInfo.f_type != TMPFS_MAGIC) return {};
  return shm;
}

// Where scratch folders are made, in memory where possible, so that a
// stalled disk cannot hold the movie writer: the runtime folder when it has
// room, else the shared memory folder (no runtime folder: su, ssh without a
// session, a service) when it has room, else $TMPDIR.
fs::path scratchBase() {
  if (fs::path runtime = privateRuntimeDir(); !runtime.empty() && hasScratchRoom(runtime)) return runtime;
  if (fs::path shm = sharedMemoryDir(); !shm.empty() && hasScratchRoom(shm)) return shm;
  return envDir("TMPDIR", "/tmp");
}

// Whether the held scratch folder still is the folder of its name, private.
bool scratchFolderIntact() {
  if (g_tempDir.empty() || g_tempDirFd < 0) return false;
  struct stat named {
  }, held{};
  return isPrivateFolder(g_tempDir, &named) && fstat(g_tempDirFd, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino && held.st_nlink > 0;
}

// Makes a new scratch folder under base and opens it; false when either fails.
bool makeScratchFolder(const fs::path& base) {
  std::string tmpl = (base / (std::string(AppPaths::kAppName) + "-" + std::to_string(getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return false;  // mkdtemp makes it 0700
  int fd = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat held {
  }, named{};
  if (fd < 0 || fstat(fd, &held) != 0 || !isPrivateFolder(tmpl, &named) || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    if (fd >= 0) close(fd);
    return false;
  }
  if (g_tempDirFd >= 0) g_oldTempDirFds.push_back(g_tempDirFd);
  g_tempDir = tmpl;
  g_tempDirFd = fd;
  return true;
}

fs::path testRoot() {
  std::lock_guard lock(g_mutex);
  return g_testRoot;
}

// Reads XDG_<NAME>_DIR from user-dirs.dirs ("$HOME/Videos" form).
fs::path userDir(const char* key, const char* fallbackName) {
  fs::path home = AppPaths::homeDir();
  fs::path file = envDir("XDG_CONFIG_HOME", home / ".config") / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  std::string prefix = std::string(key) + "=\"";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string v = line.substr(prefix.size());
    if (!v.empty() && v.back() == '"') v.pop_back();
    if (v.rfind("$HOME", 0) == 0) return home / v.substr(v.size() > 5 && v[5] == '/' ? 6 : 5);
    if (!v.empty() && v[0] == '/') return v;
  }
  return home / fallbackName;
}
}  // namespace

fs::path AppPaths::homeDir() {
  const char* h = getenv("HOME");
  if (h && *h) return h;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/tmp";
}

fs::path AppPaths::documentsDir() {
  if (auto r = testRoot(); !r.empty()) return r / "data" / "Documents";
  return envDir("XDG_DATA_HOME", homeDir() / ".local/share") / kAppName / "Documents";
}

fs::path AppPaths::cachesDir() {
  if (auto r = testRoot(); !r.empty()) return r / "cache";
  return envDir("XDG_CACHE_HOME", homeDir() / ".cache") / kAppName;
}

fs::path AppPaths::configDir() {
  if (auto r = testRoot(); !r.empty()) return r / "config";
  return envDir("XDG_CONFIG_HOME", homeDir() / ".config") / kAppName;
}

fs::path AppPaths::videosDir() {
  if (auto r = testRoot(); !r.empty()) return r / "Videos";
  return userDir("XDG_VIDEOS_DIR", "Videos");
}

fs::path AppPaths::musicDir() {
  if (auto r = testRoot(); !r.empty()) return r / "Music";
  return userDir("XDG_MUSIC_DIR", "Music");
}

fs::path AppPaths::tempDir() {
  std::lock_guard lock(g_mutex);
  if (!g_testRoot.empty()) {
    fs::path t = g_testRoot / "tmp";
    ensureDir(t, 0700);
    return t;
  }
  // Checked on every use: a cleaner may remove the folder while the
  // application runs, and another user may then put a link in its place.
  if (!scratchFolderIntact()) {
    static bool s_firstMade = false;
    const fs::path base = scratchBase();
    if (!s_firstMade) {
      // Every place an earlier process may have made its folder.
      std::vector<fs::path> bases{base};
      for (const fs::path& other : {privateRuntimeDir(), sharedMemoryDir(), envDir("TMPDIR", "/tmp")})
        if (!other.empty() && std::find(bases.begin(), bases.end(), other) == bases.end()) bases.push_back(other);
      for (const fs::path& b : bases) removeStaleTempDirs(b);
    }
    if (makeScratchFolder(base) || (base != envDir("TMPDIR", "/tmp") && makeScratchFolder(envDir("TMPDIR", "/tmp")))) {
      if (!s_firstMade) std::atexit(removeTempDirAtExit);
      s_firstMade = true;
    } else {
      g_tempDir.clear();  // never hand out a folder that failed its check
    }
  }
  return g_tempDir;
}

fs::path AppPaths::scratchDir() {
  fs::path dir = tempDir();
  std::lock_guard lock(g_mutex);
  if (!g_testRoot.empty() || g_tempDirFd < 0 || dir.empty()) return dir;
  // The held folder itself, whatever its name comes to point at.
  return fs::path("/proc/self/fd") / std::to_string(g_tempDirFd);
}

fs::path AppPaths::runtimeDir() {
  if (fs::path runtime = privateRuntimeDir(); !runtime.empty()) return runtime;
  // No session folder (su, ssh, containers): one of the user's own under
  // $TMPDIR, used only when it is a real folder of this user, mode 0700.
  const uid_t uid = getuid();
  for (const fs::path& dir :
       {envDir("TMPDIR", "/tmp") / (std::string(kAppName) + "-run-" + std::to_string(uid)), cachesDir() / "run"}) {
    if (!dir.parent_path().empty()) ensureDir(dir.parent_path(), 0700);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) continue;
    if (isPrivateFolder(dir)) return dir;
  }
  return {};
}

int AppPaths::removeStaleTempDirs(const fs::path& base) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& dir = it->path();
    pid_t pid = tempDirPid(dir.filename().string());
    if (pid == 0 || pid == getpid() || processRuns(pid)) continue;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    std::error_code removeError;
    if (fs::remove_all(dir, removeError) != static_cast<std::uintmax_t>(-1) && !removeError) ++removed;
  }
  return removed;
}

bool AppPaths::ensureDir(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!dir.parent_path().empty() && dir.parent_path() != dir) ensureDir(dir.parent_path(), mode);
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

void AppPaths::setSharedMemoryDirForTesting(const fs::path& dir) {
  std::lock_guard lock(g_mutex);
  g_sharedMemoryDir = dir.empty() ? fs::path("/dev/shm") : dir;
}

void AppPaths::setRoot(const fs::path& root) {
  std::lock_guard lock(g_mutex);
  g_testRoot = root;
}

}  // namespace kv::foundation
