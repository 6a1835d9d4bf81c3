// The description of this machine for the service, built once per process.
#include <dlfcn.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "KTComm/RESTful/Models/KTDevice.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/net/HttpClient.h"
#include "platform/net/Url.h"

namespace {

// Returns the file's first line with trailing blanks and the newline removed, or "" when the file
// can't be opened or is empty.
std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return "";
  while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// The X display's size in pixels, through libX11 when it is installed and a
// display is open to us; 0 x 0 otherwise.
void xDisplaySize(double& width, double& height) {
  const char* name = getenv("DISPLAY");
  if (!name || !*name) return;
  // Loaded at run time, so a machine without libX11 still runs. Each symbol is checked before any
  // is called, and the library is closed on every path past this point.
  void* lib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return;
  using OpenFn = void* (*)(const char*);
  using CloseFn = int (*)(void*);
  using ScreenFn = int (*)(void*);
  using SizeFn = int (*)(void*, int);
  auto open = reinterpret_cast<OpenFn>(dlsym(lib, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseFn>(dlsym(lib, "XCloseDisplay"));
  auto screen = reinterpret_cast<ScreenFn>(dlsym(lib, "XDefaultScreen"));
  auto w = reinterpret_cast<SizeFn>(dlsym(lib, "XDisplayWidth"));
  auto h = reinterpret_cast<SizeFn>(dlsym(lib, "XDisplayHeight"));
  if (open && close && screen && w && h) {
    // Uses the default screen's size. When the display can't be opened, width and height keep the
    // values the caller gave, which current() sets to 0.
    if (void* display = open(name)) {
      int s = screen(display);
      width = w(display, s);
      height = h(display, s);
      close(display);
    }
  }
  dlclose(lib);
}

// "%@" of a number: no decimals for whole numbers.
std::string numberText(double value) {
  // A finite whole value prints as an integer, so 1920.0 gives "1920". Other values use the
  // shortest round-trip form of to_chars, so 1.5 gives "1.5".
  if (std::isfinite(value) && value == std::trunc(value)) return std::to_string(static_cast<long long>(value));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::shared_ptr<KTDevice> g_device;

}  // namespace

KTDeviceFacts KTDeviceFacts::current() {
  using kv::foundation::DeviceInfo;
  KTDeviceFacts f;
  f.machine = DeviceInfo::machine();
  f.modelName = DeviceInfo::model();
  f.systemModel = "Computer";
  f.manufacturer = readFirstLine("/sys/class/dmi/id/sys_vendor");
  if (f.manufacturer.empty()) f.manufacturer = "Unknown";
  f.systemName = DeviceInfo::systemName();
  f.systemVersion = DeviceInfo::systemVersion();
  f.locale = kv::net::preferredLanguages().front();
  auto screen = DeviceInfo::mainScreenSize();  // set by the user interface once it runs
  f.displayWidth = screen.width;
  f.displayHeight = screen.height;
  // Either side not positive means no usable size from the interface. Both sides are reset so that
  // a failed X query reports 0 x 0 rather than a half-set size.
  if (f.displayWidth <= 0 || f.displayHeight <= 0) {
    f.displayWidth = f.displayHeight = 0;
    xDisplaySize(f.displayWidth, f.displayHeight);
  }
  return f;
}

std::shared_ptr<KTDevice> KTDevice::deviceWithFacts(const KTDeviceFacts& facts) {
  // A model reported as "Unknown" is replaced by systemModel, which current() sets to "Computer".
  const std::string model = facts.modelName == "Unknown" ? facts.systemModel : facts.modelName;
  auto device = std::make_shared<KTDevice>();
  device->setId(std::nullopt);
  // The fingerprint joins four facts with ";" in a fixed order: machine, model, system name,
  // system version.
  device->setFingerprint(facts.machine + ";" + model + ";" + facts.systemName + ";" + facts.systemVersion);
  device->setManufacturer(facts.manufacturer);
  device->setPlatform(facts.systemName);
  device->setModel(model);
  device->setPlatformLocale(facts.locale);
  device->setPlatformRelease(facts.systemVersion);
  device->setDisplayWidth(numberText(facts.displayWidth));
  device->setDisplayHeight(numberText(facts.displayHeight));
  device->setCpuAbi(std::string());
  return device;
}

std::shared_ptr<KTDevice> KTDevice::currentDevice() {
  // Built on the first call and kept for the process. A screen size set by the interface after
  // that call is not picked up.
  if (!g_device) g_device = deviceWithFacts(KTDeviceFacts::current());
  return g_device;
}

std::string KTDevice::toURLParameterString() const {
  // Everything that could end a value or start another parameter ("&", "=",
  // "#", "?", "+", "%", blanks, non-ASCII) is escaped; ";", ":", "/" and ","
  // are plain data inside a query value and stay.
  static constexpr const char* kKeep = ";:/,";
  std::string out;
  const nlohmann::json dict = toDictionary();
  for (auto& [key, value] : dict.items()) {
    // Strings are taken as they are, null becomes empty, and anything else becomes its JSON text,
    // so 3 gives "3" and true gives "true".
    std::string text = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
    if (!out.empty()) out += '&';
    // Pairs follow the dictionary's iteration order and are joined by "&". Keys and values get the
    // same escaping.
    out += kv::net::percentEscape(key, kKeep) + "=" + kv::net::percentEscape(text, kKeep);
  }
  return out;
}
