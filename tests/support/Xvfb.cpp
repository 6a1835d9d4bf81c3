/*
 * Finds one X display for the whole test process: the display named in DISPLAY if an X client can
 * open it, otherwise a new Xvfb on a display number no lock file claims. ensure() runs this search
 * once under std::call_once, so later calls return the same name, including an empty one. A server
 * started here is stored in g_xvfb, written into DISPLAY for child processes, and killed at exit
 * through stopXvfb.
 */
#include "Xvfb.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kv::test {

namespace {
// Opens and at once closes a client connection; true only when a server accepted it.
bool answers(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

// Pid of the Xvfb this process started, or 0 when none was started; stopXvfb only signals a
// positive pid.
pid_t g_xvfb = 0;
void stopXvfb() {
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
  }
}
}  // namespace

std::string XDisplay::ensure() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    const char* env = getenv("DISPLAY");
    if (env && *env && answers(env)) {
      name = env;
      return;
    }
    // The search starts at 90 plus the pid mod 200 and steps by 7 while below 400, so parallel
    // test processes tend to try different numbers; pid 1234, for example, gives 124, 131, 138 and
    // so on.
    for (int n = 90 + (getpid() % 200); n < 400; n += 7) {
      std::string disp = ":" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      // A lock file means a server already holds that number.
      if (access(lock.c_str(), F_OK) == 0) continue;
      std::string num = disp;
      const char* argv[] = {"Xvfb", num.c_str(), "-screen", "0", "1280x720x24", "-noreset", "-nolisten", "tcp", nullptr};
      pid_t pid;
      // If Xvfb cannot be spawned at all, the search stops and name stays empty.
      if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
      // Up to 100 polls 50 ms apart, about 5 seconds, for the server to accept a client.
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (answers(disp)) {
          g_xvfb = pid;
          atexit(stopXvfb);
          setenv("DISPLAY", disp.c_str(), 1);
          name = disp;
          return;
        }
        // A child that has already exited ends the wait early.
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      }
      // The server that never answered is stopped and reaped before the next number is tried.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  });
  return name;
}

}  // namespace kv::test
