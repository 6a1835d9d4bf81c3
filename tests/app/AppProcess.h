// The real kova-recorder started as a user would, offscreen, with its own
// settings folders, its standard output and error read through a pipe.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kv::test {

struct AppProcess {
  pid_t pid = -1;
  int out = -1;  // its standard output and error, non-blocking
  std::string log;
};

// The program in the build folder, or an empty path when it is not built.
inline std::filesystem::path builtApp() {
  const char* build = std::getenv("KV_BUILD_DIR");
  return build ? std::filesystem::path(build) / "app" / "kova-recorder" : std::filesystem::path();
}

// This process's environment without its KOVA_, XDG_ and Qt platform
// settings, then private settings folders (named as the variables, under
// `dir`, mode 0700), the offscreen platform, the program's resources and
// service values that let the start-up go on; `extra` last.
inline std::vector<std::string> appEnvironment(const std::filesystem::path& dir,
                                               const std::vector<const char*>& folders,
                                               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (!v.starts_with("KOVA_") && !v.starts_with("XDG_") && !v.starts_with("QT_QPA_PLATFORM=")) env.push_back(v);
  }
  for (const char* name : folders) {
    std::filesystem::create_directories(dir / name);
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
    env.push_back(std::string(name) + "=" + (dir / name).string());
  }
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("KOVA_BUNDLE_DIR=" + (builtApp().parent_path() / "Resources").string());
  env.push_back("KOVA_API_URL=https://127.0.0.1:1");
  env.push_back("KOVA_API_KEY=0123456789abcdef0123456789abcdef");
  env.push_back("KOVA_API_SECRET=fedcba9876543210fedcba9876543210");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts the program with `env` and one argument when not empty.
inline bool startApp(AppProcess& p, std::vector<std::string> env, const std::string& argument = "") {
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::string path = builtApp().string(), arg = argument;
  std::vector<char*> argv{path.data()};
  if (!arg.empty()) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const bool started = posix_spawn(&p.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (!started) {
    close(out[0]);
    p.pid = -1;
    return false;
  }
  p.out = out[0];
  fcntl(p.out, F_SETFL, O_NONBLOCK);
  return true;
}

// Whether it has ended; its status goes to `status`.
inline bool appEnded(AppProcess& p, int* status) {
  return p.pid > 0 && waitpid(p.pid, status, WNOHANG) == p.pid && (p.pid = -1, true);
}

// SIGTERM, up to 10 s to end, then SIGKILL.
inline void stopApp(AppProcess& p) {
  if (p.pid > 0) {
    kill(p.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(p.pid, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
    if (waitpid(p.pid, &status, WNOHANG) == 0) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, &status, 0);
    }
    p.pid = -1;
  }
  if (p.out >= 0) close(p.out);
  p.out = -1;
}

}  // namespace kv::test
