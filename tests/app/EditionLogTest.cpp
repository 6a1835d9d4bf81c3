// The application's start-up logs why it refuses an edition file: logging
// is set up before the edition file is read. The real kova-recorder runs
// offscreen with an edition file nested beyond the JSON cap; its log must
// say so, and the process must still be running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

extern char** environ;

namespace kv::test {
namespace {

TEST(EditionLog, ADeepEditionFileIsRefusedInTheLogAndTheApplicationRuns) {
  const char* build = std::getenv("KV_BUILD_DIR");
  ASSERT_TRUE(build);
  const std::filesystem::path app = std::filesystem::path(build) / "app" / "kova-recorder";
  ASSERT_TRUE(std::filesystem::exists(app)) << app;
  TempDir dir("kveditionlog");
  const auto edition = dir / "edition.json";
  writeFile(edition, R"({"apiBaseUrl":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (!v.starts_with("KOVA_") && !v.starts_with("XDG_") && !v.starts_with("QT_QPA_PLATFORM=")) env.push_back(v);
  }
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    std::filesystem::create_directories(dir / name);
    env.push_back(std::string(name) + "=" + (dir / name).string());
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) env.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("KOVA_EDITION_FILE=" + edition.string());
  env.push_back("KOVA_BUNDLE_DIR=" + (std::filesystem::path(build) / "app" / "Resources").string());
  // The service values come from the environment, so the start-up goes on.
  env.push_back("KOVA_API_URL=https://127.0.0.1:1");
  env.push_back("KOVA_API_KEY=0123456789abcdef0123456789abcdef");
  env.push_back("KOVA_API_SECRET=fedcba9876543210fedcba9876543210");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::string path = app.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::string log;
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
    refused = log.find("is nested deeper than 128 levels") != std::string::npos;
  }
  // Still running once the refusal is logged: the file did not end it.
  usleep(300 * 1000);
  int status = 0;
  const bool running = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(out[0]);
  EXPECT_TRUE(refused) << log.substr(0, 4000);
  EXPECT_NE(log.find(edition.string()), std::string::npos) << "the refusal names the file";
  EXPECT_TRUE(running) << log.substr(0, 4000);
}

}  // namespace
}  // namespace kv::test
