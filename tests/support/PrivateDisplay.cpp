#include "PrivateDisplay.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace kv::test {

namespace {

using Clock = std::chrono::steady_clock;

bool answers(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

// The display number Xvfb writes to the pipe once it listens, "" when it
// exits or stays silent until the deadline.
std::string readNumber(int fd, Clock::time_point deadline) {
  std::string number;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return "";  // Xvfb exited
    if (c == '\n') return number;
    number.push_back(c);
  }
  return "";
}

}  // namespace

PrivateDisplay::PrivateDisplay(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb picks a free display itself and writes its number to fd 3: no
  // guessing from lock files, no race with another test starting one.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const char* argv[] = {"Xvfb",         "-displayfd", "3",         "-screen", "0",
                        screen.c_str(), "-noreset",   "-nolisten", "tcp",     nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  const std::string number = readNumber(fds[0], deadline);
  close(fds[0]);
  if (!number.empty()) {
    const std::string name = ":" + number;
    // The number comes once it listens; a first client getting in is
    // what the tests need, so wait for that too.
    while (!answers(name)) {
      if (Clock::now() >= deadline || exited()) {
        stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    display_ = name;
    return;
  }
  stop();
}

bool PrivateDisplay::exited() {
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
  return pid_ == 0;
}

PrivateDisplay::~PrivateDisplay() { stop(); }

void PrivateDisplay::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
}

std::string XDisplay::ensure() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    const char* env = getenv("DISPLAY");
    if (env && *env && answers(env)) {
      name = env;
      return;
    }
    // Lives until the process exits, like the tests that use it.
    static PrivateDisplay own(1280, 720);
    if (!own.ok()) return;
    setenv("DISPLAY", own.display().c_str(), 1);
    name = own.display();
  });
  return name;
}

}  // namespace kv::test
