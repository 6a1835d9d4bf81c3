/*
 * Tests the server-sent-events parser on streams cut into pieces of several sizes, then HttpClient
 * streaming requests against a local HTTPS server. The fixture's /stream route hands out, one per
 * call, the pieces queued by send under a mutex, and finishes once finish_ is set. The /big route
 * writes past the client's response cap. The request handlers write plain members, which the tests
 * read while pumping the fixture's main queue until the awaited state appears.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "NetClientFixture.h"
#include "platform/net/EventSource.h"
#include "platform/net/HttpClient.h"
#include "tests/support/HttpsServer.h"

using namespace std::chrono_literals;
using kv::net::EventSourceParser;
using kv::net::HttpClient;
using kv::net::HttpRequest;
using kv::net::HttpTask;
using kv::net::ServerSentEvent;

namespace {

// ---- the event-stream reader -----------------------------------------------

std::vector<ServerSentEvent> parseInPieces(const std::string& stream, size_t piece) {
  EventSourceParser parser;
  std::vector<ServerSentEvent> out;
  // The last piece may be shorter. For example, "abcde" in pieces of 2 is fed as "ab", "cd", "e",
  // and the events are collected in order.
  for (size_t i = 0; i < stream.size(); i += piece) {
    auto events = parser.feed(std::string_view(stream).substr(i, piece));
    out.insert(out.end(), events.begin(), events.end());
  }
  return out;
}

TEST(EventSourceParserTest, ReadsEventsHoweverTheStreamIsCut) {
  // The cases cover three rules. Data lines are joined with newlines, and a bare data line adds an
  // empty one, giving "a\nb\n". An id stays set for later events. An event with no data, or one
  // with no closing blank line, yields nothing.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::tuple<std::string, std::string, std::string>> events;  // event, data, id
  } cases[] = {
      {"LF", "event: put\ndata: {\"a\":1}\n\n", {{"put", "{\"a\":1}", ""}}},
      {"CRLF", "event: put\r\ndata: x\r\n\r\n", {{"put", "x", ""}}},
      {"CR", "event: put\rdata: x\r\r", {{"put", "x", ""}}},
      {"default type, joined data", "data: a\ndata:b\ndata\n\n", {{"message", "a\nb\n", ""}}},
      {"comments and unknown fields", ": hi\nfoo: bar\ndata: x\n\n", {{"message", "x", ""}}},
      {"no data, no event", "event: keep\n\nevent: put\ndata: 1\n\n", {{"put", "1", ""}}},
      {"ids carry over", "id: 7\ndata: a\n\ndata: b\n\n", {{"message", "a", "7"}, {"message", "b", "7"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {{"message", "x", ""}}},
      {"unfinished event", "data: x\n", {}},
      {"keep-alive", "event: keep-alive\ndata: null\n\n", {{"keep-alive", "null", ""}}},
  };
  for (const auto& c : cases) {
    // Pieces of 1, 2 and 3 bytes split the CRLF pairs and the three-byte mark across feeds. A
    // piece of 1000 feeds each stream whole.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(1000)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto events = parseInPieces(c.stream, piece);
      ASSERT_EQ(events.size(), c.events.size());
      for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, std::get<0>(c.events[i]));
        EXPECT_EQ(events[i].data, std::get<1>(c.events[i]));
        EXPECT_EQ(events[i].id, std::get<2>(c.events[i]));
      }
    }
  }
  EventSourceParser parser;
  // A non-numeric retry is ignored, so the earlier 2500 stays in force.
  parser.feed("retry: 2500\n\nretry: soon\n\n");
  EXPECT_EQ(parser.retry(), 2500ms);
}

TEST(EventSourceParserTest, StopsForGoodPastTheCap) {
  // With a cap of 64, one line of 106 bytes is over the cap by itself. In the second stream each
  // line is 46 bytes, under the cap, but the 80 data bytes joined together exceed it.
  const std::string oneLongLine = "data: " + std::string(100, 'x') + "\n\n";
  const std::string linesAddingUp = "data: " + std::string(40, 'x') + "\ndata: " + std::string(40, 'x') + "\n\n";
  for (const std::string& stream : {oneLongLine, linesAddingUp}) {
    EventSourceParser parser(64);
    std::vector<ServerSentEvent> events;
    for (char ch : stream) {
      auto e = parser.feed(std::string_view(&ch, 1));
      events.insert(events.end(), e.begin(), e.end());
    }
    // Overflow is lasting. Even a small, well-formed event fed afterwards yields nothing.
    auto later = parser.feed("data: small\n\n");
    EXPECT_TRUE(parser.overflowed());
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(later.empty());
  }
}

// ---- streaming requests --------------------------------------------------------

class HttpStreamTest : public kv::test::NetClientTest {
 protected:
  void SetUp() override {
    NetClientTest::SetUp();
    server_.server().Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        // Each call waits up to 100 ms for a piece or for finish_, so an idle stream keeps
        // returning control to the server.
        cv_.wait_for(lock, 100ms, [&] { return !outbox_.empty() || finish_; });
        if (!outbox_.empty()) {
          std::string piece = std::move(outbox_.front());
          outbox_.erase(outbox_.begin());
          // The lock is released before the write, so send is never blocked behind a slow socket.
          lock.unlock();
          return sink.write(piece.data(), piece.size());
        }
        if (finish_) {
          sink.done();
          return true;
        }
        // With no piece and no finish, the provider reports whether the sink can still be written.
        // This keeps the stream open while the client is there.
        return sink.is_writable();
      });
    });
    server_.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        static const std::string block(1 << 20, 'b');
        // The route writes 1 MiB blocks until the offset reaches the client's cap plus 2 MiB,
        // since 2u << 20 is 2 MiB.
        if (offset >= HttpClient::kMaxResponseBytes + (2u << 20)) {
          sink.done();
          return true;
        }
        return sink.write(block.data(), block.size());
      });
    });
    server_.start();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      // Setting finish_ ends a provider still waiting on /stream, so the server can stop without
      // waiting on an open stream.
      finish_ = true;
    }
    cv_.notify_all();
    queue_->runFor(50ms);
    server_.stop();
    NetClientTest::TearDown();
  }
  void send(std::string piece) {
    {
      std::lock_guard lock(mutex_);
      outbox_.push_back(std::move(piece));
    }
    cv_.notify_all();
  }
  std::shared_ptr<HttpTask> start(const std::string& path, std::chrono::milliseconds idle) {
    HttpRequest request;
    request.url = server_.url(path);
    kv::net::HttpStreamHandlers handlers;
    handlers.response = [this](const std::shared_ptr<HttpTask>& t) {
      heads_++;
      status_ = t->response()->status;
      // headBeforeData_ turns false if any piece arrived before the head.
      headBeforeData_ = headBeforeData_ && received_.empty();
    };
    handlers.data = [this](const std::shared_ptr<HttpTask>&, std::string chunk) {
      bytes_ += chunk.size();
      // Only the first 4096 bytes are kept. The /big test counts more than the cap without holding
      // the bytes.
      if (bytes_ <= 4096) received_ += chunk;  // small streams are compared whole
    };
    // idle is passed to startStreaming as the stream's time-out. The test below shows it counts
    // quiet time, not total time.
    return HttpClient::shared().startStreaming(std::move(request), idle, std::move(handlers),
                                               [this](const std::shared_ptr<HttpTask>& t) {
                                                 done_ = t;
                                                 completions_++;
                                               });
  }
  bool pump(const std::function<bool()>& until) { return queue_->runUntil(until, 30s); }

  kv::test::HttpsServer server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> outbox_;
  bool finish_ = false;

  int heads_ = 0;
  long status_ = 0;
  bool headBeforeData_ = true;
  std::string received_;
  size_t bytes_ = 0;
  std::shared_ptr<HttpTask> done_;
  int completions_ = 0;
};

TEST_F(HttpStreamTest, HandsOverTheHeadThenEachPieceAsItArrives) {
  auto task = start("/stream", 10s);
  send("one ");
  ASSERT_TRUE(pump([&] { return received_ == "one "; }));
  EXPECT_EQ(heads_, 1);
  EXPECT_EQ(status_, 200);
  EXPECT_TRUE(headBeforeData_);
  // The head and the first piece have arrived while the completion has not.
  EXPECT_FALSE(done_) << "the request is still open";
  send("two");
  ASSERT_TRUE(pump([&] { return received_ == "one two"; }));
  {
    std::lock_guard lock(mutex_);
    finish_ = true;
  }
  cv_.notify_all();
  // Once finish_ is set, the provider calls done, which ends the request normally.
  ASSERT_TRUE(pump([&] { return done_ != nullptr; }));
  EXPECT_FALSE(done_->error());
  EXPECT_EQ(done_->response()->body, "") << "a stream's body is not kept";
  EXPECT_EQ(heads_, 1);
}

TEST_F(HttpStreamTest, AStreamHasNoSizeCap) {
  start("/big", 10s);
  ASSERT_TRUE(pump([&] { return done_ != nullptr; }));
  EXPECT_FALSE(done_->error()) << done_->error()->description();
  // The byte count goes past kMaxResponseBytes by the whole 2 MiB, so a streaming request is not
  // held to that cap.
  EXPECT_EQ(bytes_, HttpClient::kMaxResponseBytes + (2u << 20));
}

TEST_F(HttpStreamTest, AQuietStreamTimesOutAndTheTimeOutIsIdleNotTotal) {
  auto task = start("/stream", 1500ms);
  // Pieces keep coming for longer than the idle time-out in all.
  for (int i = 0; i < 6; ++i) {
    send("x");
    ASSERT_TRUE(pump([&] { return received_.size() == static_cast<size_t>(i + 1); }));
    queue_->runFor(300ms);
  }
  EXPECT_FALSE(done_);
  // Nothing more is sent after the loop, so the request is expected to end once it has been quiet
  // for 1.5 s.
  ASSERT_TRUE(pump([&] { return done_ != nullptr; }));
  ASSERT_TRUE(done_->error());
  EXPECT_EQ(done_->error()->domain, kv::net::kErrorDomain);
  EXPECT_EQ(done_->error()->code, 28);  // curl's time-out
}

TEST_F(HttpStreamTest, CancelStopsThePiecesAndCompletesOnce) {
  auto task = start("/stream", 10s);
  send("first");
  ASSERT_TRUE(pump([&] { return received_ == "first"; }));
  send("second");
  // The second piece is queued just before cancel. Whether or not the server writes it, the client
  // must not hand it over.
  task->cancel();
  ASSERT_TRUE(pump([&] { return done_ != nullptr; }));
  // The extra 200 ms gives a late piece or a second completion time to show up.
  queue_->runFor(200ms);
  EXPECT_EQ(received_, "first") << "nothing is handed over after cancel";
  ASSERT_TRUE(done_->error());
  EXPECT_EQ(done_->error()->code, kv::net::kErrorCancelled);
  EXPECT_EQ(completions_, 1);
}

}  // namespace
