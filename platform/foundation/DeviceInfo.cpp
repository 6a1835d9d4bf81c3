/*
 * Answers questions about the machine and the bundle. Each DeviceInfo getter first looks for its
 * key in the overrides slot, and only when the key is absent asks the system (uname, the DMI
 * product-name file, gethostname) or returns a fixed default. The screen size is the only mutable
 * state here; it is kept under a mutex so the user interface can set it while any thread reads it.
 * BundleInfo::value maps the bundle's dictionary keys onto the class's constants.
 */
#include "platform/foundation/DeviceInfo.h"

#include <fstream>
#include <mutex>

#include <sys/utsname.h>
#include <unistd.h>

#include "platform/foundation/AppPaths.h"

namespace kv::foundation {

namespace {
// Guards g_screen only; overrides are read through their slot.
std::mutex g_mutex;
DeviceInfo::Size g_screen;

std::optional<std::string> overridden(const char* key) {
  // Plain auto takes a copy of the map, so the lookup works on a snapshot rather than on the
  // slot's own storage.
  auto overrides = DeviceInfo::overridesSlot().get();
  if (auto it = overrides.find(key); it != overrides.end()) return it->second;
  return std::nullopt;
}

// Value-initialised and filled afresh on every call; nothing is cached between calls.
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
  // One byte is held back so the buffer still ends in a NUL if the name is cut short; a failed
  // call gives "".
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

DeviceInfo::Idiom DeviceInfo::interfaceIdiom() {
  // Only "pad" and "phone" are recognised; any other override value falls through to unspecified,
  // just as no override does.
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

Backends::Slot<DeviceInfo::Overrides>& DeviceInfo::overridesSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new Backends::Slot<Overrides>("foundation.device-info", {});
  return *slot;
}

std::optional<std::string> BundleInfo::value(const std::string& key) {
  // Both version keys give the same kVersion.
  if (key == "CFBundleVersion" || key == "CFBundleShortVersionString") return kVersion;
  if (key == "CFBundleIdentifier") return kIdentifier;
  if (key == "CFBundleName" || key == "CFBundleDisplayName") return kName;
  if (key == "CFBundleExecutable") return AppPaths::kAppName;
  return std::nullopt;
}

}  // namespace kv::foundation
