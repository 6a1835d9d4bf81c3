// Class-level helpers of the recording kit.
#pragma once

#include <string>

#include "platform/foundation/Backends.h"

class KVHelper {
 public:
  // True when the device shows the marks of a jailbreak: "/Applications/Cydia.app"
  // or "/private/var/lib/apt/" exists under the root prefix.
  static bool isJailbroken();
  // Tells the user with a local notification (logged here).
  static void showLocalNotification(const std::string& text);

  // Where the device checks look: the value of "recording.root-prefix", "/"
  // unless a test points it elsewhere (empty also means "/").
  static kv::foundation::Backends::Slot<std::string>& rootPrefixSlot();
  static std::string rootPrefix();
  // `path` (absolute) under the root prefix.
  static std::string pathUnderRoot(const std::string& path);
};
