#include "platform/foundation/AppPaths.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kv::foundation {

namespace {
std::mutex g_mutex;
fs::path g_testRoot;
fs::path g_tempDir;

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

void removeTempDirAtExit() {
  fs::path dir;
  {
    std::lock_guard lock(g_mutex);
    dir = std::move(g_tempDir);
    g_tempDir.clear();
  }
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);  // remove_all removes symlinks, never what they point to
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
  if (g_tempDir.empty() || !fs::is_directory(g_tempDir)) {
    fs::path base = envDir("TMPDIR", "/tmp");
    static bool s_firstMade = false;
    if (!s_firstMade) removeStaleTempDirs(base);
    std::string tmpl = (base / (std::string(kAppName) + "-" + std::to_string(getpid()) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data())) {  // mkdtemp makes it 0700
      g_tempDir = tmpl;
      if (!s_firstMade) std::atexit(removeTempDirAtExit);
      s_firstMade = true;
    }
  }
  return g_tempDir;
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

void AppPaths::setRoot(const fs::path& root) {
  std::lock_guard lock(g_mutex);
  g_testRoot = root;
}

}  // namespace kv::foundation
