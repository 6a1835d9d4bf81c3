/*
 * Runs HttpClient against a local HTTPS test server, pumping the main queue until each request
 * completes. The run helper wraps every completion in an EndWatch, and its copies count how many
 * still hold it and how many ended off the main thread. holdRequests installs a handler that
 * blocks until release(). TearDown releases it before stopping the server. Cases cover request
 * fidelity, bodies per method, unfollowed redirects, certificate and host name checks, transport
 * errors, cancellation, many parallel requests and line breaks in headers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "NetClientFixture.h"
#include "platform/net/HttpClient.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/TestCA.h"
#include "tests/support/TlsServer.h"

using namespace std::chrono_literals;
using kv::net::HttpClient;
using kv::net::HttpRequest;
using kv::net::HttpTask;
using kv::test::HttpsServer;
using kv::test::TestCA;

namespace {

// Counts, per copy that still holds its value, where it ends: what a
// completion holds belongs to the main thread (a sign-in page's listener
// among it) and must not end on the client's own thread.
struct EndWatch {
  // Shared by every copy of one watch, so the totals can be read after all copies are gone.
  struct Counts {
    std::atomic<int> alive{0};
    std::atomic<int> endedOffMain{0};
  };
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  kv::dispatch::PumpedMainQueue* queue;
  // A moved-from watch has holds false, and its destructor changes no count.
  bool holds = true;

  explicit EndWatch(kv::dispatch::PumpedMainQueue* q) : queue(q) { ++counts->alive; }
  // Copying a holding watch adds one to alive; copying a moved-from watch adds nothing.
  EndWatch(const EndWatch& other) : counts(other.counts), queue(other.queue), holds(other.holds) {
    if (holds) ++counts->alive;
  }
  EndWatch(EndWatch&& other) noexcept
      : counts(other.counts), queue(other.queue), holds(std::exchange(other.holds, false)) {}
  EndWatch& operator=(const EndWatch&) = delete;
  ~EndWatch() {
    if (!holds) return;
    // A holder ending on any thread other than the main queue's is recorded before alive drops.
    if (!queue->isMainThread()) ++counts->endedOffMain;
    --counts->alive;
  }
};

class HttpClientTest : public kv::test::NetClientTest {
 protected:
  void TearDown() override {
    // Releasing first lets any handler held by holdRequests return before the server stops.
    release();
    server_.stop();
    NetClientTest::TearDown();
  }

  // Starts the request and pumps the main queue until it completes and
  // every copy of its completion has ended, each on the main thread.
  std::shared_ptr<HttpTask> run(HttpRequest request, bool* completedOnMain = nullptr) {
    bool done = false;
    auto counts = std::make_shared<EndWatch::Counts>();
    std::shared_ptr<HttpTask> task;
    {
      EndWatch watch(queue_.get());
      // Keeps the counts after the local watch ends at this block's close, leaving the lambda's
      // copy and any copies the client makes as the only holders.
      counts = watch.counts;
      // watch is captured by value, so each copy of the completion holds one count. The rest is
      // captured by reference, and the runUntil waits below keep those locals alive until the
      // completion has run.
      task = HttpClient::shared().start(std::move(request), [&, watch](const std::shared_ptr<HttpTask>& t) {
        if (completedOnMain) *completedOnMain = queue_->isMainThread();
        EXPECT_TRUE(t->finished());
        done = true;
      });
    }
    EXPECT_TRUE(queue_->runUntil([&] { return done; }, 30s)) << "the request never completed";
    // Copies may still be released after the completion runs, so the queue keeps running until
    // alive reaches zero.
    EXPECT_TRUE(queue_->runUntil([&] { return counts->alive == 0; }, 10s)) << "the completion is still held";
    EXPECT_EQ(counts->endedOffMain, 0) << "a copy of the completion ended off the main thread";
    return task;
  }

  // A handler that waits until the test releases it (or 10 s pass).
  void holdRequests(const std::string& path) {
    server_.server().Get(path, [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(holdMutex_);
      // The predicate also covers a release that came before the wait began, and either way the
      // handler then replies "late".
      holdCv_.wait_for(lock, 10s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
  }
  void release() {
    {
      std::lock_guard lock(holdMutex_);
      released_ = true;
    }
    holdCv_.notify_all();
  }

  HttpsServer server_;
  std::mutex holdMutex_;
  std::condition_variable holdCv_;
  bool released_ = false;
};

}  // namespace

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndDeliversTheReplyOnTheMainQueue) {
  server_.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content(req.body, "application/json; charset=utf-8");
  });
  server_.start();
  HttpRequest req;
  req.method = "POST";
  req.url = server_.url("/echo?x=1");
  req.headers = {{"User-Agent", "Agent/1"}, {"Accept", "application/test"}};
  req.body = std::string(5000, 'a');  // large enough for curl to want "Expect: 100-continue"
  bool onMain = false;
  auto task = run(req, &onMain);
  EXPECT_TRUE(onMain);
  ASSERT_FALSE(task->error()) << task->error()->description();
  ASSERT_TRUE(task->response());
  EXPECT_EQ(task->response()->status, 201);
  // Header lookup ignores case, so "X-Reply" is found as "x-reply".
  EXPECT_EQ(task->response()->header("x-reply"), "yes");
  // Parameters after ';' are dropped, so "application/json; charset=utf-8" gives
  // "application/json".
  EXPECT_EQ(task->response()->mimeType(), "application/json");
  EXPECT_EQ(task->response()->body, std::string(5000, 'a'));

  auto got = server_.lastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/echo?x=1");
  EXPECT_EQ(got.header("User-Agent"), "Agent/1");
  EXPECT_EQ(got.header("Accept"), "application/test");
  // Neither Expect nor Content-Type reaches the server, because the caller set neither.
  EXPECT_FALSE(got.hasHeader("Expect"));
  EXPECT_FALSE(got.hasHeader("Content-Type")) << "only what the caller set goes out";
}

TEST_F(HttpClientTest, EveryMethodCarriesItsBodyOrNone) {
  auto empty = [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); };
  server_.server().Patch("/m", empty).Delete("/m", empty).Post("/m", empty).Get("/m", empty);
  server_.start();
  struct Case {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {{"PATCH", "a=1"}, {"DELETE", std::nullopt}, {"POST", std::nullopt}, {"GET", std::nullopt}};
  for (auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = server_.url("/m");
    req.body = c.body;
    if (c.body) req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    auto task = run(req);
    ASSERT_TRUE(task->response()) << c.method;
    EXPECT_EQ(task->response()->status, 200) << c.method;
    auto got = server_.lastRequest();
    EXPECT_EQ(got.method, c.method);
    // A request with no body arrives as an empty body.
    EXPECT_EQ(got.body, c.body.value_or("")) << c.method;
    EXPECT_EQ(got.hasHeader("Content-Type"), c.body.has_value()) << c.method;
  }
}

TEST_F(HttpClientTest, RedirectsAreHandedBackNotFollowed) {
  server_.server().Get("/moved", [](auto&, httplib::Response& res) { res.set_redirect("/elsewhere", 302); });
  server_.server().Get("/elsewhere", [](auto&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  server_.start();
  HttpRequest req;
  req.url = server_.url("/moved");
  req.headers = {{"X-Secret", "s3cret"}};
  auto task = run(req);
  ASSERT_TRUE(task->response());
  EXPECT_EQ(task->response()->status, 302);
  EXPECT_EQ(task->response()->header("Location"), "/elsewhere");
  // The server sees only the one request to /moved, so the custom header goes nowhere else.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/moved");
}

TEST_F(HttpClientTest, CertificatesAndHostNamesAreChecked) {
  server_.server().Get("/", [](auto&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server_.start();
  HttpRequest req;
  req.url = server_.url("/");

  HttpClient::setCAFile("");  // the system's bundle does not hold the test CA
  auto untrusted = run(req);
  // Without the test CA the handshake fails: the task holds an error of kErrorDomain and no
  // response.
  ASSERT_TRUE(untrusted->error());
  EXPECT_FALSE(untrusted->response());
  EXPECT_EQ(untrusted->error()->domain, kv::net::kErrorDomain);

  HttpClient::setCAFile(TestCA::shared().caFile());
  auto trusted = run(req);
  EXPECT_FALSE(trusted->error());

  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  HttpsServer other;
  other.server().Get("/", [](auto&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  other.start("127.0.0.2");
  req.url = other.url("/");
  auto wrongName = run(req);
  ASSERT_TRUE(wrongName->error());
  EXPECT_FALSE(wrongName->response());
  // The mismatched name is refused before any request reaches the server.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpClientTest, TransportFailuresEndInAnError) {
  holdRequests("/slow");
  server_.start();
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"refused", "https://127.0.0.1:" + std::to_string(kv::test::unusedLoopbackPort()) + "/", 0ms},
      {"timed out", server_.url("/slow"), 300ms},
      {"bad url", "https://", 0ms},
      {"unsupported scheme", "file:///etc/passwd", 0ms},
  };
  // The cases are a port nobody listens on, a handler held past a 300 ms timeout, a URL with no
  // host, and a file scheme; each must end in an error with a message.
  for (auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    req.timeout = c.timeout;
    auto task = run(req);
    ASSERT_TRUE(task->error()) << c.name;
    EXPECT_FALSE(task->error()->message.empty()) << c.name;
  }
}

TEST_F(HttpClientTest, ACancelledRequestCompletesWithTheCancelError) {
  holdRequests("/slow");
  server_.start();
  HttpRequest req;
  req.url = server_.url("/slow");
  bool done = false;
  auto task = HttpClient::shared().start(req, [&](auto&) { done = true; });
  // Cancelling right after start, while the handler is held, still delivers the completion on the
  // main queue, with kErrorCancelled.
  task->cancel();
  ASSERT_TRUE(queue_->runUntil([&] { return done; }, 10s));
  ASSERT_TRUE(task->error());
  EXPECT_EQ(task->error()->code, kv::net::kErrorCancelled);
}

TEST_F(HttpClientTest, ManyRequestsInFlightAllComplete) {
  // The regex captures the path's digits and echoes them back, so each body shows which request it
  // answers.
  server_.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  server_.start();
  constexpr int kCount = 24;
  std::vector<std::shared_ptr<HttpTask>> tasks;
  int done = 0;
  for (int i = 0; i < kCount; ++i) {
    HttpRequest req;
    req.url = server_.url("/n/" + std::to_string(i));
    // All 24 requests start before the queue is pumped, so they are in flight together.
    tasks.push_back(HttpClient::shared().start(req, [&](auto&) { ++done; }));
  }
  ASSERT_TRUE(queue_->runUntil([&] { return done == kCount; }, 60s));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(tasks[i]->response()) << i;
    EXPECT_EQ(tasks[i]->response()->body, std::to_string(i));
  }
}

// Header values often come from the service's replies (user id, token): a
// line break inside one must not add lines of its own to the request.
TEST_F(HttpClientTest, AHeaderWithALineBreakIsRefusedNotSent) {
  server_.server().Get("/h",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  server_.start();
  struct Case {
    const char* name;
    kv::net::HttpHeader header;
  } cases[] = {
      {"CR LF in value", {"X-Token", "abc\r\nX-Injected: 1"}},
      {"LF in value", {"X-Token", "abc\nX-Injected: 1"}},
      {"CR LF in name", {"X-A\r\nX-Injected", "1"}},
  };
  for (auto& c : cases) {
    // Cleared each pass so requests() holds only this case's traffic.
    server_.clearRequests();
    HttpRequest req;
    req.url = server_.url("/h");
    req.headers = {c.header};
    auto task = run(req);
    // Any request that got through must lack X-Injected, and the next check then requires that
    // none got through at all.
    for (auto& got : server_.requests()) EXPECT_FALSE(got.hasHeader("X-Injected")) << c.name;
    EXPECT_TRUE(server_.requests().empty()) << c.name;
    ASSERT_TRUE(task->error()) << c.name;
    // The break is refused as kErrorBadHeader whether it sits in the value or in the name.
    EXPECT_EQ(task->error()->code, kv::net::kErrorBadHeader) << c.name;
  }
}
