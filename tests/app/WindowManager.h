// openbox on a test's own X display, as a plain desktop has it: windows get
// a frame with a title bar above their client area.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/TempDir.h"

namespace kv::test {

class WindowManager {
 public:
  // Starts openbox (where it is installed) and waits until it has taken the
  // screen; running() tells whether it did.
  explicit WindowManager(const std::string& display);
  // Stops it.
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  bool running() const { return running_; }

 private:
  TempDir home_;  // its settings, away from the user's
  pid_t pid_ = 0;
  bool running_ = false;
};

}  // namespace kv::test
