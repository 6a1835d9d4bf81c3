// The kit's probe for the companion capture library of jailbroken devices,
// which decides whether screens are captured through the render server.
#pragma once

class KovaKit {
 public:
  static constexpr const char* kCompanionLibraryPath = "/Library/MobileSubstrate/DynamicLibraries/Kova.dylib";

  // Decided once per process: the device is jailbroken and the companion
  // library is installed.
  static bool _useJailbrokenTweak();

  // Whether the companion library file (under the root prefix) is a file
  // that can be opened. It is opened and closed again, never loaded.
  static bool hasCompanionLibrary();
};
