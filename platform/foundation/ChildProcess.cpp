#include "platform/foundation/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace kv::foundation {

namespace {

constexpr size_t kOutputLimit = 64 * 1024;

// Spawn attributes and actions every child gets: signals back to their
// defaults (this process ignores SIGPIPE), an empty mask, and every
// descriptor above the standard streams closed.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  void closeTheRest() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

bool isWithheld(const char* entry) {
  for (const std::string& name : withheldEnvironment())
    if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') return true;
  return false;
}

// Reaps the child if it ends before `deadline`: true with its status, false
// when it could not be waited for (reaped elsewhere), nothing when it still
// runs at the deadline.
std::optional<bool> endsBy(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  auto reaped = [&]() -> std::optional<bool> {
    pid_t r;
    while ((r = waitpid(pid, status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid) return true;
    if (r < 0) return false;
    return std::nullopt;
  };
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
#ifdef SYS_pidfd_open
  // Readable once the child has ended (close-on-exec by the kernel's own rule).
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    std::optional<bool> result;
    while (!(result = reaped()) && left() > 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left()));
    }
    close(pidfd);
    return result;
  }
#endif
  std::optional<bool> result;
  while (!(result = reaped()) && left() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return result;
}

}  // namespace

const std::vector<std::string>& withheldEnvironment() {
  static const std::vector<std::string> names = {"KOVA_API_KEY", "KOVA_API_SECRET"};
  return names;
}

std::vector<std::string> childEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e)
    if (!isWithheld(*e)) out.emplace_back(*e);
  return out;
}

pid_t spawnDetached(const std::vector<std::string>& argv, std::string* error,
                    std::function<void(std::optional<int> exitCode)> settled, std::chrono::milliseconds settleTime,
                    std::function<void(int waitStatus)> ended) {
  if (argv.empty() || argv[0].empty()) {
    if (error) *error = "no program";
    return -1;
  }
  SpawnSetup setup;
  setup.closeTheRest();
  auto args = argvOf(argv);
  const auto env = childEnvironment();
  auto envp = argvOf(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) {
    if (error) *error = argv[0] + ": " + strerror(rc);
    return -1;
  }
  // Watched and reaped on a thread of its own: nothing waits for the child
  // on the caller's thread, and no zombie stays behind.
  const auto settleBy = std::chrono::steady_clock::now() + settleTime;
  std::thread([pid, settled = std::move(settled), ended = std::move(ended), settleBy]() mutable {
    pthread_setname_np(pthread_self(), "kv-reaper");
    int status = 0;
    if (settled) {
      const auto by = endsBy(pid, settleBy, &status);
      // Out of the thread's keeping before it runs, and gone right after:
      // the child may live for hours, the caller's completion must not.
      auto answer = std::exchange(settled, nullptr);
      answer(!by ? std::nullopt : std::optional<int>(*by && WIFEXITED(status) ? WEXITSTATUS(status) : -1));
      if (by) return;
    }
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid && ended) ended(status);
  }).detach();
  return pid;
}

std::optional<ChildResult> runChild(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  setup.closeTheRest();
  auto args = argvOf(argv);
  const auto env = childEnvironment();
  auto envp = argvOf(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), envp.data());
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (result.output.size() < kOutputLimit)
      result.output.append(buf, std::min(static_cast<size_t>(got), kOutputLimit - result.output.size()));
  }
  close(out[0]);
  int status = 0;
  // A child that closed its output may still run: it too has the limit.
  while (!timedOut) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) timedOut = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timedOut) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace kv::foundation
