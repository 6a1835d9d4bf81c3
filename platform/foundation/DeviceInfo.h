// What the process knows about the machine and about itself, standing in
// for the phone's device object and main bundle.
#pragma once

#include <map>
#include <optional>
#include <string>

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

  // Tests replace any answer above; an empty map restores the real ones.
  // Keys: "systemName", "systemVersion", "machine", "model", "hostName", "idiom".
  static void setOverridesForTesting(std::map<std::string, std::string> values);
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
};

}  // namespace kv::foundation
