#include "platform/foundation/DeviceInfo.h"

#include <fstream>
#include <mutex>

#include <sys/utsname.h>
#include <unistd.h>

#include "platform/foundation/AppPaths.h"

namespace kv::foundation {

namespace {
std::mutex g_mutex;
std::map<std::string, std::string> g_overrides;
DeviceInfo::Size g_screen;

std::optional<std::string> overridden(const char* key) {
  std::lock_guard lock(g_mutex);
  if (auto it = g_overrides.find(key); it != g_overrides.end()) return it->second;
  return std::nullopt;
}

utsname uts() {
  utsname u{};
  uname(&u);
  return u;
}
}  // namespace

std::string DeviceInfo::systemName() { return overridden("systemName").value_or("Linux"); }

std::string DeviceInfo::systemVersion() {
  if (auto v = overridden("systemVersion")) return *v;
  return uts().release;
}

std::string DeviceInfo::machine() {
  if (auto v = overridden("machine")) return *v;
  return uts().machine;
}

std::string DeviceInfo::model() {
  if (auto v = overridden("model")) return *v;
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string line;
  if (std::getline(in, line)) {
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!line.empty()) return line;
  }
  return "Unknown";
}

std::string DeviceInfo::hostName() {
  if (auto v = overridden("hostName")) return *v;
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

DeviceInfo::Idiom DeviceInfo::interfaceIdiom() {
  if (auto v = overridden("idiom")) {
    if (*v == "pad") return kIdiomPad;
    if (*v == "phone") return kIdiomPhone;
  }
  return kIdiomUnspecified;
}

DeviceInfo::Size DeviceInfo::mainScreenSize() {
  std::lock_guard lock(g_mutex);
  return g_screen;
}

void DeviceInfo::setMainScreenSize(Size size) {
  std::lock_guard lock(g_mutex);
  g_screen = size;
}

void DeviceInfo::setOverridesForTesting(std::map<std::string, std::string> values) {
  std::lock_guard lock(g_mutex);
  g_overrides = std::move(values);
}

std::optional<std::string> BundleInfo::value(const std::string& key) {
  if (key == "CFBundleVersion" || key == "CFBundleShortVersionString") return kVersion;
  if (key == "CFBundleIdentifier") return kIdentifier;
  if (key == "CFBundleName" || key == "CFBundleDisplayName") return kName;
  if (key == "CFBundleExecutable") return AppPaths::kAppName;
  return std::nullopt;
}

}  // namespace kv::foundation
