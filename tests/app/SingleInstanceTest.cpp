// Starts of the real kova-recorder that hand URLs over: two started at the
// same moment must not both take the hand-over socket, and a third start
// with a URL hands it to exactly one of them and ends.
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/AppProcess.h"
#include "tests/support/TempDir.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(builtApp())) << builtApp();
    // One user's settings and runtime folder, shared by every start.
    env_ = appEnvironment(dir_.path(), {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"});
  }
  void TearDown() override {
    for (auto& s : started_) stopApp(s);
  }

  AppProcess& start(const std::string& argument = "") {
    AppProcess s;
    EXPECT_TRUE(startApp(s, env_, argument));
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

  TempDir dir_{"kvsingle"};
  std::vector<std::string> env_;
  std::vector<AppProcess> started_;
};

TEST_F(SingleInstanceTest, OfTwoStartedTogetherOneTakesTheURLsOfALaterStart) {
  started_.reserve(8);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& s : started_) stopApp(s);
    started_.clear();
    AppProcess& first = start();
    AppProcess& second = start();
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
    AppProcess& third = start(url);
    int status = -1;
    ASSERT_TRUE(readUntil([&] { return appEnded(third, &status); }, std::chrono::seconds(30))) << third.log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the URL was not handed over\n" << third.log;
    EXPECT_EQ(third.log.find("App Launch"), std::string::npos) << "the third start opened a window of its own";

    auto got = [&](const AppProcess& s) { return s.log.find(url) != std::string::npos; };
    ASSERT_TRUE(readUntil([&] { return got(first) || got(second); }, std::chrono::seconds(30)))
        << first.log << "\n----\n"
        << second.log;
    readUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_NE(got(first), got(second));
    for (const AppProcess* s : {&first, &second}) {
      EXPECT_EQ(s->log.find("hand-over socket"), std::string::npos) << s->log;
    }
  }
}

}  // namespace
}  // namespace kv::test
