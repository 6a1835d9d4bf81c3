/*
 * Starts a private Xvfb for each object and lets the server pick its own display number, which it
 * writes to fd 3 because of -displayfd. The constructor reads that number from a pipe and sets
 * display_ only after a client can open the display, so ok() means the display is reachable. The
 * destructor stops and reaps the child whenever a spawn succeeded, even if display_ stayed empty.
 */
#include "XvfbServer.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace kv::test {

XvfbServer::XvfbServer(int width, int height) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of other children; the dup2 onto fd 3 gives Xvfb a copy
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb picks a free display itself and writes its number to fd 3.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // Xvfb's stdout and stderr are discarded.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-noreset", "-nolisten", "tcp",
                        nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read report end of file once Xvfb closes or exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Polls in 200 ms slices for up to 15 seconds and reads one byte at a time until a newline, end
  // of file or a read error.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll just loops until the deadline.
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  // With no number, pid_ is still set, so the destructor stops the server.
  if (number.empty()) return;
  std::string name = ":" + number;
  if (Display* d = XOpenDisplay(name.c_str())) {
    XCloseDisplay(d);
    display_ = name;
  }
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace kv::test
