// Where the application's resources lie on disk (standing in for the main
// bundle's resource folder).
#include <cstdlib>

#include <unistd.h>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/DeviceInfo.h"

namespace fs = std::filesystem;

namespace kv::foundation {

namespace {

fs::path executableDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return fs::path(buf).parent_path();
}

bool isDir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}
}  // namespace

fs::path BundleInfo::resourceRoot() {
  if (fs::path root = resourceRootSlot().get(); !root.empty()) return root;
  if (const char* env = getenv("KOVA_BUNDLE_DIR"); env && *env) {
    if (isDir(env)) return env;
  }
  fs::path exe = executableDir();
  if (exe.empty()) return {};
  if (isDir(exe / "Resources")) return exe / "Resources";
  fs::path installed = (exe / ".." / "share" / AppPaths::kAppName).lexically_normal();
  if (isDir(installed)) return installed;
  return {};
}

fs::path BundleInfo::resourcePath(const std::string& name, const std::string& type, const std::string& subdir) {
  // A name or folder that climbs out of the resource folder is no resource.
  auto safe = [](const std::string& part) {
    for (const auto& c : fs::path(part))
      if (c == "..") return false;
    return fs::path(part).is_relative();
  };
  if (name.empty() || !safe(name) || !safe(subdir) || !safe(type)) return {};
  fs::path root = resourceRoot();
  if (root.empty()) return {};
  fs::path p = subdir.empty() ? root : root / subdir;
  p /= type.empty() ? name : name + "." + type;
  std::error_code ec;
  if (!fs::exists(p, ec)) return {};
  return p;
}

Backends::Slot<fs::path>& BundleInfo::resourceRootSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new Backends::Slot<fs::path>("foundation.resource-root", {});
  return *slot;
}

}  // namespace kv::foundation
