// How the device is held, standing in for the phone's device orientation.
// The user interface feeds it on its own thread (a desktop screen's
// orientation, read from the windowing system); any thread may read it.
#pragma once

#include <atomic>

namespace kv::foundation {

class DeviceOrientation {
 public:
  // The phone's orientation numbers.
  enum Value : int {
    kUnknown = 0,
    kPortrait = 1,
    kPortraitUpsideDown = 2,
    kLandscapeLeft = 3,
    kLandscapeRight = 4,
    kFaceUp = 5,
    kFaceDown = 6,
  };

  // The last value set; unknown until the user interface tells.
  static int current();
  // Values outside 0 to 6 are stored as unknown.
  static void set(int value);
};

}  // namespace kv::foundation
