// The real program's windows on the X display, seen from another process:
// kept apart from the test's Qt code (Xlib's macros clash with Qt's names).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::test {

struct AppWindow {
  unsigned long id = 0;
  int x = 0, y = 0;  // on the screen
  int width = 0, height = 0;
  std::string title;
};

// The mapped top-level windows whose _NET_WM_PID is pid.
std::vector<AppWindow> mappedWindowsOf(pid_t pid);

}  // namespace kv::test
