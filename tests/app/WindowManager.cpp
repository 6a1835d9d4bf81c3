#include "tests/app/WindowManager.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace kv::test {

WindowManager::WindowManager(const std::string& display) : home_("test-openbox") {
  // The constructor does all the work. It spawns /usr/bin/openbox on the given display, with HOME
  // and XDG_CONFIG_HOME under its own temporary directory and output sent to /dev/null. It then
  // polls the root window for up to 20 seconds. The destructor stops and reaps the process. pid_
  // is non-zero only after a successful spawn, and running_ turns true only once openbox has named
  // itself. When openbox is not executable, nothing starts and running() stays false.
  char path[] = "/usr/bin/openbox", arg[] = "--sm-disable";
  if (::access(path, X_OK) != 0) return;
  std::vector<std::string> env = {"DISPLAY=" + display, "HOME=" + home_.path().string(),
                                  "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  char* argv[] = {path, arg, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, path, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Zeroed so the destructor does not signal a process that never started.
    pid_ = 0;
    return;
  }
  // It has taken the screen once it names itself on the root window.
  Display* dpy = XOpenDisplay(display.c_str());
  // Without a connection the process is left running with running_ false; the destructor still
  // stops it.
  if (!dpy) return;
  const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!running_ && std::chrono::steady_clock::now() < until) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    running_ = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format,
                                  &count, &after, &data) == Success &&
               count == 1;
    if (data) XFree(data);
    if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(dpy);
}

WindowManager::~WindowManager() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  // Retried on EINTR so the child is always reaped rather than left behind.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kv::test
