// The URL hand-over socket under connections that send nothing: it holds
// no more than its cap, drops each after its deadline, and a real hand-over
// still gets through.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <QByteArray>
#include <gtest/gtest.h>

#include "app/UrlHandOver.h"
#include "tests/support/qt/GuiTest.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Descriptors this process has open.
int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A connection to path that sends nothing; -1 when the listener's queue is full.
int idleConnection(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the listener has closed its end (end of file or a reset).
bool closedByListener(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class UrlHandOverServerTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // Room for this side's ends of the connections.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    path_ = (root().path() / "handover.sock").string();
  }
  void TearDown() override {
    for (int fd : idle_) ::close(fd);
    server_.reset();
    GuiTest::TearDown();
  }
  void listen(UrlHandOverServer::Limits limits) {
    auto listening = UrlHandOverServer::listen(
        path_, [this](const QByteArray& line) { lines_.push_back(line.toStdString()); }, {}, limits);
    ASSERT_TRUE(listening.server) << listening.error;
    server_ = std::move(listening.server);
  }
  // Opens idle connections while the listener takes them, letting its
  // event loop run between.
  void openIdle(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = idleConnection(path_);
      if (fd >= 0) idle_.push_back(fd);
      if (i % 8 == 7) qtPump(1ms);
    }
    qtPump(50ms);
  }
  bool delivered(const std::string& line) {
    return qtWaitUntil([&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }, 10s);
  }

  std::string path_;
  std::unique_ptr<UrlHandOverServer> server_;
  std::vector<std::string> lines_;
  std::vector<int> idle_;
};

TEST_F(UrlHandOverServerTest, ManyIdleConnectionsHoldNoMoreThanTheCapAndAHandOverStillArrives) {
  listen({.maxPeers = 8, .deadline = 60s});
  const int before = openDescriptors();
  openIdle(1200);
  EXPECT_GT(idle_.size(), 100u) << "the listener took too few to show anything";
  // The test's own ends are open here; the listener keeps at most 8 of the others.
  EXPECT_LE(openDescriptors() - before - int(idle_.size()), 8);

  for (const char* url : {"kova-test://callback/first?code=1", "kova-test://callback/second"}) {
    ASSERT_EQ(UrlHandOverServer::send(path_, url), UrlHandOverServer::Sent::kSent) << url;
    EXPECT_TRUE(delivered(url)) << url;
  }
  // The idle ones delivered nothing.
  EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(UrlHandOverServerTest, AConnectionStillOpenAfterTheDeadlineIsDropped) {
  listen({.maxPeers = 8, .deadline = 700ms});
  const int silent = idleConnection(path_);
  const int dribbling = idleConnection(path_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(dribbling, 0);
  idle_ = {silent, dribbling};
  const auto opened = Clock::now();
  // A line that never ends, a byte at a time: the deadline is the whole
  // connection's, not one between bytes.
  bool dropped = false;
  while (!dropped && Clock::now() - opened < 10s) {
    (void)!::send(dribbling, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    qtPump(50ms);
    dropped = closedByListener(silent) && closedByListener(dribbling);
  }
  const auto after = Clock::now() - opened;
  EXPECT_TRUE(dropped);
  EXPECT_GE(after, 600ms);
  EXPECT_TRUE(lines_.empty());
  // The listener goes on taking hand-overs.
  ASSERT_EQ(UrlHandOverServer::send(path_, "kova-test://after-idle"), UrlHandOverServer::Sent::kSent);
  EXPECT_TRUE(delivered("kova-test://after-idle"));
}

}  // namespace
}  // namespace kv::test
