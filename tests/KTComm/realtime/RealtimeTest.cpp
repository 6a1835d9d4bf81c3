/*
 * Drives KTRealtime against a local Socket.IO 0.9 test server over TLS and checks connecting,
 * sending, receiving and disconnecting. SetUp installs a pumped main queue, so callbacks run only
 * when a test pumps it. It also points the app paths at a temp dir, trusts the test CA, sets the
 * API keys, resets the KTRestfulKova and KTRealtime singletons and aims KTRealtime at the server's
 * port. connect records every callback into a Seen, connected waits for success and for the
 * server-side namespace join, and frames reads what the server received on one connection.
 * TearDown undoes SetUp roughly in reverse, resetting KTRealtime and pumping before the server
 * stops.
 */
#include <gtest/gtest.h>

#include <regex>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/Realtime/KTRealtime.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/AppPaths.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SocketIO09Server.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

using namespace std::chrono_literals;
using kv::net::SocketIOPacket;
using kv::test::SocketIO09Server;

namespace {

// The log test searches for kUserToken and kApiSecret as substrings, so these values must be
// distinctive enough not to appear in a log line by chance.
constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kApiSecret = "fedcba9876543210fedcba9876543210";
constexpr const char* kUserToken = "tok-5e2f8c1d9a7b";

// What the blocks of one connect saw.
struct Seen {
  // Tests wait for this to reach exactly 1, so a second success call would show up as a failed
  // wait or a later mismatch.
  int successes = 0;
  std::vector<KTError> failures;
  // Kept parallel to failures, index for index, so failureClients[i] is the client passed with
  // failures[i].
  std::vector<KTRealtime::SocketClient> failureClients;
  KTRealtime::SocketClient client;
  // Starts true and is ANDed with isMainThread on every callback, so a single callback off the
  // main thread makes it false for good.
  bool onMain = true;
};

class RealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Work posted to the main queue runs only while a test pumps queue_, so results can be
    // observed at chosen points.
    queue_ = std::make_shared<kv::dispatch::PumpedMainQueue>();
    kv::dispatch::MainQueue::install(queue_);
    kv::foundation::AppPaths::setRoot(dir_.path());
    kv::net::HttpClient::setCAFile(kv::test::TestCA::shared().caFile());
    // The REST base points at loopback port 1; these tests serve only the realtime host that is
    // set a few lines below.
    KTRestfulBase::setupAPIKey(kApiKey, kApiSecret, "https://127.0.0.1:1", "application/json",
                               "TamoTV/Client/Recorder/");
    // Both singletons are reset so that a signed-in user or a live socket from an earlier test
    // cannot carry over.
    KTRestfulKova::resetDefForTesting();
    KTRealtime::resetDefForTesting();
    KTRealtime::setupHost("127.0.0.1:" + std::to_string(server_.port()));
  }
  void TearDown() override {
    // KTRealtime is reset first, so the client closes its socket while the server is still
    // running. The 50 ms pump then lets the work posted by that close run.
    KTRealtime::resetDefForTesting();
    queue_->runFor(50ms);
    server_.stop();
    KTRestfulKova::resetDefForTesting();
    KTRestfulBase::resetAPIKeyForTesting();
    KTRealtime::setupHost("");
    kv::net::HttpClient::setCAFile("");
    kv::foundation::AppPaths::setRoot({});
    kv::dispatch::MainQueue::install(nullptr);
  }

  // connect requires this id and token, and the handshake test expects them back as X-Kova-User-ID
  // and X-Kova-User-Token.
  static void signIn() { KTRestfulKova::def()->updateUserID("u-42", kUserToken); }

  // Both blocks capture seen by reference, so seen must outlive every callback this connect can
  // produce.
  void connect(Seen& seen) {
    KTRealtime::def()->connectSuccess(
        [&seen](const KTRealtime::SocketClient& c) {
          ++seen.successes;
          seen.client = c;
          seen.onMain = seen.onMain && kv::dispatch::isMainThread();
        },
        [&seen](const KTRealtime::SocketClient& c, const KTError& e) {
          seen.failures.push_back(e);
          seen.failureClients.push_back(c);
          seen.onMain = seen.onMain && kv::dispatch::isMainThread();
        });
  }
  // Returns false after 30 s, so an ASSERT_TRUE around it fails instead of hanging the run.
  bool pump(const std::function<bool()>& until) { return queue_->runUntil(until, 30s); }
  // Connected, with the namespace joined on the server's side.
  void connected(Seen& seen) {
    signIn();
    connect(seen);
    ASSERT_TRUE(pump([&] { return seen.successes == 1; }));
    // Success alone is not enough: the namespace-join frame must have reached the server before
    // any test counts frames on connection 0.
    ASSERT_TRUE(pump([&] { return frames(0).size() >= 1; }));
  }
  // Returns a snapshot, or an empty list while the connection has not been accepted yet. This lets
  // a pump predicate poll it before the socket opens.
  std::vector<std::string> frames(size_t connection) {
    auto c = server_.connections();
    return connection < c.size() ? c[connection].frames : std::vector<std::string>{};
  }

  kv::test::LogCapture log_;
  kv::test::TempDir dir_{"kvrealtime"};
  SocketIO09Server server_;
  std::shared_ptr<kv::dispatch::PumpedMainQueue> queue_;
};

// Each case lacks an id or a non-empty token. connectSuccess must then fail synchronously with
// code -101 and no client, and keep neither block.
TEST_F(RealtimeTest, ConnectingWithoutASignedInUserFailsAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> id, token;
  } cases[] = {{"signed out", std::nullopt, std::nullopt},
               {"no token", "u-42", std::nullopt},
               {"no id", std::nullopt, kUserToken},
               {"empty token", "u-42", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KTRestfulKova::def()->updateUserID(c.id, c.token);
    Seen seen;
    connect(seen);
    // Called before connectSuccess returns.
    ASSERT_EQ(seen.failures.size(), 1u);
    EXPECT_EQ(seen.failures[0].domain, "Realtime");
    EXPECT_EQ(seen.failures[0].code, -101);
    EXPECT_EQ(seen.failures[0].userInfo, (std::map<std::string, std::string>{{"error", "Invalid user"}}));
    EXPECT_EQ(seen.failureClients[0], nullptr);
    EXPECT_EQ(KTRealtime::def()->socketIO(), nullptr);
    EXPECT_FALSE(KTRealtime::def()->connectfailureBlk()) << "the blocks are not kept";
  }
  KTRealtime::def()->connectSuccess(nullptr, nullptr);  // no failure block: nothing at all
  // Before any connection, events go nowhere.
  KTRealtime::def()->joinRoom("r1");
  // With no socket, joinRoom and sendMessage must not open one: after 200 ms of pumping the server
  // has recorded no handshake.
  KTRealtime::def()->sendMessage("hi", "r1");
  queue_->runFor(200ms);
  EXPECT_TRUE(server_.handshakes().empty());
}

// One signed-in connect must produce exactly one handshake. Its target must match the
// notifications path with a 13-digit t query, and each of the five headers must appear once with
// the expected value.
TEST_F(RealtimeTest, TheHandshakeCarriesTheFiveIdentifyingHeaders) {
  Seen seen;
  connected(seen);
  EXPECT_EQ(seen.client, KTRealtime::def()->socketIO());
  EXPECT_TRUE(seen.onMain);
  ASSERT_EQ(server_.handshakes().size(), 1u);
  auto h = server_.handshakes()[0];
  EXPECT_TRUE(std::regex_match(h.target, std::regex(R"(/notifications/1/\?t=\d{13})"))) << h.target;
  const std::pair<const char*, std::string> expected[] = {
      {"User-Agent", KTRestfulKova::def()->userAgent()},
      {"X-Kova-API-Key", kApiKey},
      {"X-Kova-API-Secret", kApiSecret},
      {"X-Kova-User-ID", "u-42"},
      {"X-Kova-User-Token", kUserToken},
  };
  for (auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    // count guards against a duplicated header, while header checks the value.
    EXPECT_EQ(h.count(name), 1u);
    EXPECT_EQ(h.header(name), value);
  }
  // The namespace is the host name.
  EXPECT_EQ(frames(0)[0], "1::127.0.0.1");
  EXPECT_TRUE(log_.contains("socket.IO did connect"));
}

// join, msg and leave go out as Socket.IO 0.9 event packets (type 5) on the host namespace. Frame
// 0 is the namespace join, so the three events are frames 1 to 3, in call order.
TEST_F(RealtimeTest, RoomsAndTextsGoOutAsEvents) {
  Seen seen;
  connected(seen);
  auto rt = KTRealtime::def();
  rt->joinRoom("r1");
  rt->sendMessage("hello \"there\"", "r1");
  rt->leaveRoom("r1");
  ASSERT_TRUE(pump([&] { return frames(0).size() >= 4; }));
  const auto f = frames(0);
  struct Case {
    const char* name;
    nlohmann::json argument;
  } cases[] = {
      {"join", {{"room", "r1"}}},
      {"msg", {{"text", "hello \"there\""}, {"room", "r1"}}},
      {"leave", {{"room", "r1"}}},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string prefix = "5::127.0.0.1:";
    ASSERT_TRUE(f[i + 1].starts_with(prefix)) << f[i + 1];
    // After the prefix comes JSON with the event name and an args array holding one object; the
    // msg case checks that the quotes in the text survive escaping.
    auto data = nlohmann::json::parse(f[i + 1].substr(prefix.size()));
    EXPECT_EQ(data["name"], cases[i].name);
    EXPECT_EQ(data["args"], nlohmann::json::array({cases[i].argument}));
  }
  // The log lines are matched with their exact spelling as written.
  EXPECT_TRUE(log_.contains("Jion in chat room: r1"));
  EXPECT_TRUE(log_.contains("Leave chat room: r1"));
  // The send confirmation is logged asynchronously, so the test pumps until it appears rather than
  // checking at once.
  ASSERT_TRUE(pump([&] { return log_.contains("socket.IO did send msg, "); }));
}

// Only the type 5 event reaches the receive block. The message (3) and json (4) packets are only
// logged with their payloads, which is why packets stops at size 1.
TEST_F(RealtimeTest, PushedEventsReachTheBlockAndOtherPacketsAreOnlyLogged) {
  Seen seen;
  connected(seen);
  std::vector<SocketIOPacket> packets;
  KTRealtime::def()->setReceivePacketsblk(
      [&](const KTRealtime::SocketClient&, const SocketIOPacket& p) { packets.push_back(p); });
  server_.push("3::127.0.0.1:plain text");
  server_.push("4::127.0.0.1:{\"k\":1}");
  const std::string event =
      R"({"name":"msg","args":[{"type":"chat","room":"r1","text":"hi","num":7,)"
      R"("user":{"name":"Ann","link":"https://example.org/ann","avatar":"https://example.org/a.png"},)"
      R"("created_at":"2014-05-06T07:08:09+0000"}]})";
  server_.push("5::127.0.0.1:" + event);
  ASSERT_TRUE(pump([&] { return packets.size() == 1; }));
  EXPECT_EQ(packets[0].name, "msg");
  EXPECT_TRUE(log_.contains("socket.IO did receive msg, plain text"));
  EXPECT_TRUE(log_.contains("socket.IO did receive json, {\"k\":1}"));
  EXPECT_TRUE(log_.contains("socket.IO did receive event, " + event));

  // The payload maps to the event records.
  auto message = KTJSONModel::fromJSONString<KTMessage>(packets[0].data);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->name(), "msg");
  ASSERT_TRUE(message->args() && message->args()->size() == 1);
  auto arg = message->args()->at(0);
  EXPECT_EQ(arg->room(), "r1");
  EXPECT_EQ(arg->text(), "hi");
  // The JSON number 7 must come back as the string "7".
  EXPECT_EQ(arg->num(), "7");
  ASSERT_TRUE(arg->user());
  EXPECT_EQ(arg->user()->name(), "Ann");
  EXPECT_EQ(arg->user()->avatar(), "https://example.org/a.png");
  ASSERT_TRUE(arg->createdAt());
  // The created_at string with its +0000 offset must convert to exactly this many seconds since
  // the epoch.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*arg->createdAt()), 1399360089);
}

// The server can end a session three ways: a WebSocket close, a disconnect packet or an error
// packet. Each must call the failure block exactly once, pass the current socket and log the
// matching line.
TEST_F(RealtimeTest, AnEndedConnectionReportsFailureOnce) {
  struct Case {
    const char* name;
    std::function<void(SocketIO09Server&)> end;
    const char* line;
  } cases[] = {
      {"close frame", [](SocketIO09Server& s) { s.closeAll(); }, "socket.IO did disconnect, "},
      {"disconnect packet", [](SocketIO09Server& s) { s.push("0::127.0.0.1"); }, "socket.IO did disconnect, "},
      {"error packet", [](SocketIO09Server& s) { s.push("7::127.0.0.1:2+0"); }, "socket.IO on error, "},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log per case means the line check sees only this case's connection.
    log_.logger()->clear();
    Seen seen;
    connect(seen);
    ASSERT_TRUE(pump([&] { return seen.successes == 1; }));
    c.end(server_);
    ASSERT_TRUE(pump([&] { return !seen.failures.empty(); }));
    // Another 200 ms of pumping gives a second failure call time to appear before the count is
    // checked.
    queue_->runFor(200ms);
    EXPECT_EQ(seen.failures.size(), 1u);
    EXPECT_EQ(seen.failureClients[0], KTRealtime::def()->socketIO());
    EXPECT_TRUE(log_.contains(c.line));
    // Waits until the server side has closed as well, so the next case starts with no open
    // connection.
    ASSERT_TRUE(pump([&] { return server_.openConnections() == 0; }));
  }
}

// A second connectSuccess replaces the socket. The client closes the first connection with a
// disconnect packet, the first connection's blocks get no further calls, and received packets come
// with the new client.
TEST_F(RealtimeTest, ASecondConnectClosesTheFirstAndIgnoresIt) {
  Seen first;
  connected(first);
  auto firstClient = KTRealtime::def()->socketIO();
  std::vector<SocketIOPacket> packets;
  KTRealtime::def()->setReceivePacketsblk([&](const KTRealtime::SocketClient& c, const SocketIOPacket& p) {
    // Each delivered packet must carry the client that is current at delivery time.
    EXPECT_EQ(c, KTRealtime::def()->socketIO());
    packets.push_back(p);
  });
  Seen second;
  connect(second);
  ASSERT_TRUE(pump([&] { return second.successes == 1; }));
  EXPECT_NE(second.client, firstClient);
  // The first connection was closed by the client, and reported nothing.
  ASSERT_TRUE(pump([&] { return server_.connections().size() == 2 && server_.connections()[0].ended; }));
  EXPECT_EQ(frames(0).back(), "0::127.0.0.1");
  server_.push("5::127.0.0.1:{\"name\":\"n\",\"args\":[]}");  // reaches the open (second) connection only
  ASSERT_TRUE(pump([&] { return packets.size() == 1; }));
  // The extra pumping confirms that the push was delivered only once.
  queue_->runFor(200ms);
  EXPECT_EQ(packets.size(), 1u);
  EXPECT_TRUE(first.failures.empty());
  EXPECT_TRUE(second.failures.empty());
  // The first Seen keeps its single success; being replaced caused neither a second success nor a
  // failure.
  EXPECT_EQ(first.successes, 1);

  // An explicit disconnect ends the second one quietly as well.
  KTRealtime::def()->disconnect();
  ASSERT_TRUE(pump([&] { return server_.openConnections() == 0; }));
  queue_->runFor(100ms);
  // disconnect() ends the socket without calling the failure block, even after the server side has
  // closed.
  EXPECT_TRUE(second.failures.empty());
}

// The server's certificate comes from a CA other than the one trusted in SetUp, so TLS fails
// before any request is sent. The test expects one failure, no success and no recorded HTTP
// handshake.
TEST_F(RealtimeTest, AnUntrustedServerFails) {
  kv::test::TestCA other;
  SocketIO09Server untrusted(other.certFile(), other.keyFile(), "notifications");
  // Replaces the host set in SetUp, so server_ goes unused in this test.
  KTRealtime::setupHost("127.0.0.1:" + std::to_string(untrusted.port()));
  signIn();
  Seen seen;
  connect(seen);
  ASSERT_TRUE(pump([&] { return !seen.failures.empty(); }));
  queue_->runFor(100ms);
  EXPECT_EQ(seen.failures.size(), 1u);
  EXPECT_EQ(seen.successes, 0);
  EXPECT_TRUE(untrusted.handshakes().empty()) << "no request, and so no header, went out";
  EXPECT_TRUE(log_.contains("socket.IO on error, "));
}

// An empty host fails synchronously with kErrorNoHost, even when a user is signed in, because no
// pumping happens before the check.
TEST_F(RealtimeTest, NoHostConfiguredIsAnError) {
  KTRealtime::setupHost("");
  signIn();
  Seen seen;
  connect(seen);
  ASSERT_EQ(seen.failures.size(), 1u);
  EXPECT_EQ(seen.failures[0].domain, "Realtime");
  EXPECT_EQ(seen.failures[0].code, KTRealtime::kErrorNoHost);
}

// Runs a connect, a join and a server-side close, then scans every captured log line for the user
// token and the API secret as substrings.
TEST_F(RealtimeTest, NoTokenOrSecretInTheLog) {
  Seen seen;
  connected(seen);
  KTRealtime::def()->joinRoom("r1");
  server_.closeAll();
  ASSERT_TRUE(pump([&] { return !seen.failures.empty(); }));
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find(kUserToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kApiSecret), std::string::npos) << line;
  }
}

}  // namespace
