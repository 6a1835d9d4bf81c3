#include "platform/foundation/AppPaths.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <pwd.h>
#include <sys/stat.h>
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
    std::string tmpl = (base / (std::string(kAppName) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data())) g_tempDir = tmpl;  // mkdtemp makes it 0700
  }
  return g_tempDir;
}

bool AppPaths::ensureDir(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!dir.parent_path().empty() && dir.parent_path() != dir) ensureDir(dir.parent_path(), mode);
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

void AppPaths::setRootForTesting(const fs::path& root) {
  std::lock_guard lock(g_mutex);
  g_testRoot = root;
}

}  // namespace kv::foundation
