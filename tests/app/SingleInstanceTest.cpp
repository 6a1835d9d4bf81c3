// Starts of the real kova-recorder that hand URLs over: two started at the
// same moment must not both take the hand-over socket, and a third start
// with a URL hands it to exactly one of them and ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

extern char** environ;

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Started {
  pid_t pid = -1;
  int out = -1;  // its standard output and error
  std::string log;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("KV_BUILD_DIR");
    ASSERT_TRUE(build);
    app_ = (fs::path(build) / "app" / "kova-recorder").string();
    ASSERT_TRUE(fs::exists(app_)) << app_;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (!v.starts_with("KOVA_") && !v.starts_with("XDG_") && !v.starts_with("QT_QPA_PLATFORM=")) env_.push_back(v);
    }
    // One user's settings and runtime folder, shared by every start.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      fs::create_directories(dir_ / name);
      fs::permissions(dir_ / name, fs::perms::owner_all);
      env_.push_back(std::string(name) + "=" + (dir_ / name).string());
    }
    env_.push_back("QT_QPA_PLATFORM=offscreen");
    env_.push_back("KOVA_BUNDLE_DIR=" + (fs::path(build) / "app" / "Resources").string());
    env_.push_back("KOVA_API_URL=https://127.0.0.1:1");
    env_.push_back("KOVA_API_KEY=0123456789abcdef0123456789abcdef");
    env_.push_back("KOVA_API_SECRET=fedcba9876543210fedcba9876543210");
  }
  void TearDown() override {
    for (auto& s : started_) stop(s);
  }

  Started& start(const std::string& argument = "") {
    std::vector<char*> envp;
    for (auto& v : env_) envp.push_back(v.data());
    envp.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::string path = app_, arg = argument;
    std::vector<char*> argv{path.data()};
    if (!arg.empty()) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Started s;
    EXPECT_EQ(posix_spawn(&s.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    s.out = out[0];
    fcntl(s.out, F_SETFL, O_NONBLOCK);
    started_.push_back(std::move(s));
    return started_.back();
  }

  // Reads what every start wrote until done() holds or the limit passes.
  template <typename Done>
  bool readUntil(Done done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::vector<pollfd> fds;
      for (auto& s : started_)
        if (s.out >= 0) fds.push_back({s.out, POLLIN, 0});
      poll(fds.data(), fds.size(), 100);
      for (auto& s : started_) {
        char buf[4096];
        for (ssize_t n; s.out >= 0 && (n = read(s.out, buf, sizeof buf)) > 0;) s.log.append(buf, size_t(n));
      }
    }
    return true;
  }

  // Whether the process listens on a UNIX socket in the runtime folder (the
  // kernel's table of UNIX sockets, matched against the process's files).
  bool listensInRuntimeFolder(pid_t pid) const {
    std::set<std::string> listening;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, path;
      if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
      const bool accepting = std::stoul(flags, nullptr, 16) & 0x10000;  // __SO_ACCEPTCON
      if (accepting && path.starts_with((dir_ / "XDG_RUNTIME_DIR").string()))
        listening.insert("socket:[" + inode + "]");
    }
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code linkError;
      if (listening.count(fs::read_symlink(fd.path(), linkError).string())) return true;
    }
    return false;
  }

  static bool ended(Started& s, int* status) {
    return s.pid > 0 && waitpid(s.pid, status, WNOHANG) == s.pid && (s.pid = -1, true);
  }

  static void stop(Started& s) {
    if (s.pid > 0) {
      kill(s.pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(s.pid, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
      if (waitpid(s.pid, &status, WNOHANG) == 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, &status, 0);
      }
      s.pid = -1;
    }
    if (s.out >= 0) close(s.out);
    s.out = -1;
  }

  TempDir dir_{"kvsingle"};
  std::string app_;
  std::vector<std::string> env_;
  std::vector<Started> started_;
};

TEST_F(SingleInstanceTest, OfTwoStartedTogetherOneTakesTheURLsOfALaterStart) {
  started_.reserve(8);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& s : started_) stop(s);
    started_.clear();
    Started& first = start();
    Started& second = start();
    // Both are up: each has logged its launch (after it listened or not).
    ASSERT_TRUE(readUntil(
        [&] {
          return first.log.find("App Launch") != std::string::npos &&
                 second.log.find("App Launch") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << first.log << "\n----\n"
        << second.log;

    EXPECT_NE(listensInRuntimeFolder(first.pid), listensInRuntimeFolder(second.pid))
        << "both or neither listen for URLs";

    const std::string url = "kova-test://callback/round" + std::to_string(round);
    Started& third = start(url);
    int status = -1;
    ASSERT_TRUE(readUntil([&] { return ended(third, &status); }, std::chrono::seconds(30))) << third.log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the URL was not handed over\n" << third.log;
    EXPECT_EQ(third.log.find("App Launch"), std::string::npos) << "the third start opened a window of its own";

    auto got = [&](const Started& s) { return s.log.find(url) != std::string::npos; };
    ASSERT_TRUE(readUntil([&] { return got(first) || got(second); }, std::chrono::seconds(30)))
        << first.log << "\n----\n"
        << second.log;
    readUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_NE(got(first), got(second));
    for (const Started* s : {&first, &second}) {
      EXPECT_EQ(s->log.find("hand-over socket"), std::string::npos) << s->log;
    }
  }
}

}  // namespace
}  // namespace kv::test
