// What the process knows about the machine and about itself, standing in
// for the phone's device object and main bundle.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/foundation/Backends.h"

namespace kv::foundation {

class DeviceInfo {
 public:
  // The platform's interface idioms; a desktop is neither phone nor pad.
  enum Idiom : int { kIdiomUnspecified = -1, kIdiomPhone = 0, kIdiomPad = 1 };
  struct Size {
    double width = 0;
    double height = 0;
  };

  static std::string systemName();     // "Linux"
  static std::string systemVersion();  // the kernel release, such as "6.1.0-18-amd64"
  static std::string machine();        // the hardware name, such as "x86_64"
  static std::string model();          // the DMI product name, else "Unknown"
  static std::string hostName();
  static Idiom interfaceIdiom();
  // The main screen's size in points; 0 x 0 until the user interface tells.
  static Size mainScreenSize();
  static void setMainScreenSize(Size size);

  // "foundation.device-info": answers that replace the real ones above, by
  // key ("systemName", "systemVersion", "machine", "model", "hostName",
  // "idiom"); empty unless a test overrides it.
  using Overrides = std::map<std::string, std::string>;
  static Backends::Slot<Overrides>& overridesSlot();
};

// The application's information dictionary (the main bundle's keys).
class BundleInfo {
 public:
  static constexpr const char* kVersion = "1.0.0";
  static constexpr const char* kIdentifier = "tv.kova.recorder";
  static constexpr const char* kName = "Kova Recorder";

  // "CFBundleVersion", "CFBundleShortVersionString", "CFBundleIdentifier",
  // "CFBundleName", "CFBundleDisplayName", "CFBundleExecutable"; nothing
  // for any other key.
  static std::optional<std::string> value(const std::string& key);

  // The folder of the application's resources (the bundle's contents):
  // $KOVA_BUNDLE_DIR, else <executable's folder>/Resources (the build tree),
  // else <executable's folder>/../share/kova-recorder (installed); empty
  // when none of them is a folder.
  static std::filesystem::path resourceRoot();
  // root/subdir/name.type when that file or folder exists, else an empty
  // path (type may be empty for a name with no extension).
  static std::filesystem::path resourcePath(const std::string& name, const std::string& type,
                                            const std::string& subdir = "");
  // "foundation.resource-root": a folder used instead of the search above;
  // empty unless a test overrides it.
  static Backends::Slot<std::filesystem::path>& resourceRootSlot();
};

}  // namespace kv::foundation
