// The sign-in listener under a hostile or careless neighbourhood: children
// started meanwhile inherit none of its sockets, running out of descriptors
// does not end it, silent connections are dropped, and a deferred page is
// written when its answer comes (or the fallback when it never does).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/social/LoopbackListener.h"

extern char** environ;

namespace {

using kv::social::LoopbackListener;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or the time is up; "" on nothing.
std::string readAll(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Whether the peer closes the connection within the time.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

// A GET on a fresh connection; the whole answer, "" when none came in time.
std::string get(uint16_t port, const std::string& target, std::chrono::milliseconds limit = 10s) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) {
    ::close(fd);
    return "";
  }
  std::string answer = readAll(fd, limit);
  ::close(fd);
  return answer;
}

LoopbackListener::Handler answerPaths() {
  return [](const std::string&, const std::string& target) -> LoopbackListener::Reply {
    if (target == "/done") return {200, "awaited\n", true, {}, {}};
    return {200, "page " + target + "\n", false, {}, {}};
  };
}

// What a process's descriptors lead to ("socket:[123]", paths...).
std::set<std::string> descriptorTargets(pid_t pid, std::set<int>* numbers = nullptr) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (numbers) numbers->insert(std::stoi(e.path().filename().string()));
    out.insert(fs::read_symlink(e.path(), ec).string());
  }
  return out;
}

std::string socketName(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return "socket:[" + std::to_string(st.st_ino) + "]";
}

// A child started the plainest way (fork and exec, closing nothing) keeps
// only what is not close-on-exec; one started through the application's
// launcher keeps only its standard streams, even a descriptor without the flag.
TEST(LoopbackListenerTest, ChildrenInheritNoneOfItsSockets) {
  LoopbackListener listener;
  std::string error;
  ASSERT_TRUE(listener.start(answerPaths(), &error)) << error;
  // One accepted connection held open, its request unfinished.
  int client = connectTo(listener.port());
  ASSERT_GE(client, 0);
  ASSERT_EQ(::write(client, "GET /", 5), 5);
  std::this_thread::sleep_for(100ms);
  const std::string listening = socketName(listener.nativeHandle());

  pid_t plain = -1;
  char sleepName[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleepName, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&plain, "sleep", nullptr, nullptr, argv, environ), 0);
  std::this_thread::sleep_for(200ms);  // past the exec
  const auto inherited = descriptorTargets(plain);
  kill(plain, SIGKILL);
  waitpid(plain, nullptr, 0);
  EXPECT_EQ(inherited.count(listening), 0u) << "the listening socket leaked into a child";
  // Accepted connections: every socket this process holds except the client's own end.
  std::set<std::string> ours;
  for (const auto& t : descriptorTargets(getpid()))
    if (t.rfind("socket:", 0) == 0 && t != socketName(client)) ours.insert(t);
  for (const auto& t : inherited) EXPECT_EQ(ours.count(t), 0u) << "an accepted connection leaked: " << t;

  // A descriptor some library opened without the flag.
  int careless = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(careless, 0);
  std::string spawnError;
  const pid_t launched = kv::foundation::spawnDetached({"sleep", "30"}, &spawnError);
  ASSERT_GT(launched, 0) << spawnError;
  std::this_thread::sleep_for(200ms);
  std::set<int> numbers;
  descriptorTargets(launched, &numbers);
  kill(launched, SIGKILL);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2}));
  ::close(careless);
  ::close(client);
  listener.stop();
}

// With the descriptor limit reached, accept fails with EMFILE; once
// descriptors are free again, the listener answers as before.
TEST(LoopbackListenerTest, RunningOutOfDescriptorsDoesNotEndTheListener) {
  LoopbackListener listener(LoopbackListener::Limits{64, 1500ms, 120000ms});
  std::string error;
  ASSERT_TRUE(listener.start(answerPaths(), &error)) << error;
  ASSERT_NE(get(listener.port(), "/first").find("page /first"), std::string::npos);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  size_t open = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++open;
  rlimit low = old;
  low.rlim_cur = open + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one, which the client's socket takes: the
  // listener meets EMFILE on the waiting connection.
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  const int client = connectTo(listener.port());
  if (client >= 0) (void)!::write(client, "G", 1);  // handed over once it sends
  std::this_thread::sleep_for(300ms);
  for (int fd : fillers) ::close(fd);
  if (client >= 0) ::close(client);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_GE(client, 0);

  const std::string answer = get(listener.port(), "/after", 10s);
  EXPECT_NE(answer.find("page /after"), std::string::npos) << "no answer after EMFILE: " << answer;
  listener.stop();
}

// Many silent connections: they take no place while they say nothing, so a
// real request is answered at once; handed over after a second, each is
// dropped after the request's time.
TEST(LoopbackListenerTest, SilentConnectionsAreDroppedAndCannotCrowdOutTheReturn) {
  LoopbackListener listener(LoopbackListener::Limits{4, 300ms, 120000ms});
  std::string error;
  ASSERT_TRUE(listener.start(answerPaths(), &error)) << error;
  std::vector<int> silent;
  for (int i = 0; i < 24; ++i) {
    int fd = connectTo(listener.port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_NE(get(listener.port(), "/next", 2s).find("page /next"), std::string::npos);
  for (int fd : silent) {
    EXPECT_TRUE(closedWithin(fd, 5s));
    ::close(fd);
  }
  EXPECT_NE(get(listener.port(), "/done", 2s).find("awaited"), std::string::npos);
  listener.stop();
}

// Clients that send a byte now and then, or nothing: each is dropped once
// the request's time is up however it dribbles, and with the default places
// many times over taken by them the browser's return is answered at once.
TEST(LoopbackListenerTest, DribblingAndSilentClientsCannotHoldTheReturnBack) {
  const LoopbackListener::Limits limits;
  auto listener = std::make_unique<LoopbackListener>();
  std::string error;
  ASSERT_TRUE(listener->start(answerPaths(), &error)) << error;
  const uint16_t port = listener->port();
  std::vector<int> dribbling, silent;
  for (int i = 0; i < 64; ++i) dribbling.push_back(connectTo(port));
  for (int i = 0; i < 256; ++i) silent.push_back(connectTo(port));
  for (int fd : dribbling) ASSERT_GE(fd, 0);
  for (int fd : silent) ASSERT_GE(fd, 0);
  // The dribblers keep sending a request that never ends, a byte at a time.
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    const std::string request = "GET /slow HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a');
    for (size_t at = 0; !stop && at < request.size(); ++at) {
      for (int fd : dribbling) (void)::send(fd, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = get(port, "/done", 30s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(answer.find("awaited"), std::string::npos) << answer;
  // Places freed only by the deadline would take (320 / 16) x 3 s.
  EXPECT_LT(took, 4 * limits.request) << "the return waited behind the slow clients";
  // The dribblers came first: each was dropped for a newer client or by
  // the deadline. The silent ones held no place; once the listener is gone,
  // the first thing one sends is refused.
  for (int fd : dribbling) EXPECT_TRUE(closedWithin(fd, limits.request + 2s));
  stop = true;
  dribbler.join();
  listener.reset();
  for (int fd : silent) {
    (void)::send(fd, "G", 1, MSG_NOSIGNAL);
    EXPECT_TRUE(closedWithin(fd, 2s));
  }
  for (int fd : dribbling) ::close(fd);
  for (int fd : silent) ::close(fd);
}

// Another local user opens connections as fast as it can, some silent, some
// dribbling a request that never ends, while the browser's return comes in
// one piece among them: every place is taken over and over, and the return
// is answered every time.
TEST(LoopbackListenerTest, AFloodOfConnectionsNeverCostsTheBrowsersReturnItsAnswer) {
  constexpr int kRounds = 8;
  constexpr int kFlooders = 3;
  constexpr size_t kHeldPerFlooder = 96;  // the flood's descriptors stay bounded
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LoopbackListener listener;
    std::string error;
    ASSERT_TRUE(listener.start(answerPaths(), &error)) << error;
    const uint16_t port = listener.port();
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::vector<std::thread> flood;
    for (int f = 0; f < kFlooders; ++f) {
      flood.emplace_back([&, f] {
        const std::string endless = "GET /slow HTTP/1.1\r\nX-Pad: " + std::string(8192, 'a');
        struct Held {
          int fd;
          bool dribbles;
          size_t sent = 0;
        };
        std::vector<Held> held;
        const auto until = std::chrono::steady_clock::now() + 8s;
        for (long n = 0; !stop && std::chrono::steady_clock::now() < until; ++n) {
          const int fd = connectTo(port);
          if (fd < 0) {
            std::this_thread::sleep_for(1ms);  // refused once the return was taken
            continue;
          }
          // Closed with a reset: thousands of rounds leave no ports waiting.
          const linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ++opened;
          // Every other connection dribbles: one more byte on each now and then.
          held.push_back({fd, (n + f) % 2 == 0});
          if (n % 4 == 0)
            for (auto& h : held)
              if (h.dribbles && h.sent < endless.size() &&
                  ::send(h.fd, &endless[h.sent], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                ++h.sent;
          if (held.size() > kHeldPerFlooder) {
            ::close(held.front().fd);
            held.erase(held.begin());
          }
        }
        for (auto& h : held) ::close(h.fd);
      });
    }
    while (opened < 200 && !stop) std::this_thread::sleep_for(1ms);  // the flood is on
    // The browser: its whole request at once on a new connection.
    const int browser = connectTo(port);
    const int connectError = errno;
    std::string answer;
    const std::string request = "GET /done HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (browser >= 0 && ::write(browser, request.data(), request.size()) == ssize_t(request.size()))
      answer = readAll(browser, 10s);
    if (browser >= 0) ::close(browser);
    answered += answer.find("awaited") != std::string::npos;
    EXPECT_GE(browser, 0) << "the browser could not connect: " << strerror(connectError);
    EXPECT_NE(answer.find("awaited"), std::string::npos) << "no answer among " << opened << " connections";
    stop = true;
    for (auto& t : flood) t.join();
    listener.stop();
  }
  EXPECT_EQ(answered, kRounds);
}

// A client that dribbles its request is dropped when the request's time is
// up, although it never stops sending.
TEST(LoopbackListenerTest, ADribblingRequestIsDroppedAtItsDeadline) {
  LoopbackListener listener(LoopbackListener::Limits{16, 1000ms, 120000ms});
  std::string error;
  ASSERT_TRUE(listener.start(answerPaths(), &error)) << error;
  const int fd = connectTo(listener.port());
  ASSERT_GE(fd, 0);
  const auto started = std::chrono::steady_clock::now();
  const std::string request = "GET /slow HTTP/1.1\r\nX-Pad: " + std::string(1000, 'a');
  bool closed = false;
  for (size_t at = 0; at < request.size() && !closed; ++at) {
    if (::send(fd, &request[at], 1, MSG_NOSIGNAL) != 1) break;
    closed = closedWithin(fd, 50ms);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(closed || closedWithin(fd, 2s));
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  ::close(fd);
  EXPECT_NE(get(listener.port(), "/next").find("page /next"), std::string::npos);
  listener.stop();
}

// A deferred page: written when the answer comes from another thread; the
// fallback page when the listener is stopped before.
TEST(LoopbackListenerTest, ADeferredPageWaitsForItsAnswer) {
  struct Case {
    const char* name;
    bool answer;
    const char* page;
  };
  for (const Case c : {Case{"answered", true, "late answer"}, Case{"stopped first", false, "fallback"}}) {
    SCOPED_TRACE(c.name);
    LoopbackListener listener;
    std::thread answering;
    auto handler = [&](const std::string&, const std::string&) -> LoopbackListener::Reply {
      LoopbackListener::Reply reply{200, "fallback\n", true, {}, {}};
      reply.deferred = [&, c](LoopbackListener::Respond respond) {
        if (!c.answer) return;
        answering = std::thread([respond = std::move(respond)] {
          std::this_thread::sleep_for(300ms);
          respond(200, "late answer\n");
        });
      };
      return reply;
    };
    std::string error;
    ASSERT_TRUE(listener.start(handler, &error)) << error;
    std::string page;
    std::thread browser([&] { page = get(listener.port(), "/return", 10s); });
    std::this_thread::sleep_for(1000ms);
    if (!c.answer) listener.stop();
    browser.join();
    if (answering.joinable()) answering.join();
    listener.stop();
    EXPECT_NE(page.find(c.page), std::string::npos) << page;
  }
}

}  // namespace
