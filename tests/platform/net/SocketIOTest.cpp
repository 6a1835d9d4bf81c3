/*
 * Tests the Socket.IO 0.9 client in two layers. First, the packet and handshake codecs are checked
 * on literal frames. Then the client runs against a loopback test server, using the NetClientTest
 * fixture's pumped main queue and trusted test CA. Recorder is the delegate: it stores every
 * callback and notes whether each one came on the main thread. The client fixture creates a client
 * with the resource name notifications, and each test pumps the queue until the recorder or the
 * server shows the awaited state. Tear-down disconnects the client, drains pending work, and stops
 * the server before the base fixture undoes the queue and the CA.
 */
#include <gtest/gtest.h>

#include "NetClientFixture.h"
#include "platform/net/SocketIO.h"
#include "tests/support/SocketIO09Server.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using kv::net::Error;
using kv::net::HttpClient;
using kv::net::SocketIOClient;
using kv::net::SocketIOHandshake;
using kv::net::SocketIOPacket;
using kv::test::SocketIO09Server;

namespace {

// ---- the packet codec -------------------------------------------------------

TEST(SocketIOPacketTest, DecodesTheFrameKinds) {
  // Each case lists the fields expected from one frame. For example, "4:2+:ep:{...}" gives type 4,
  // id 2 with ackWithData set by the trailing +, endpoint ep, and everything after the third colon
  // as data. That is why "hello: world" keeps its own colon.
  struct Case {
    const char* frame;
    int type;
    const char* id;
    bool ackWithData;
    const char* endpoint;
    const char* data;
  } cases[] = {
      {"0::", 0, "", false, "", ""},
      {"1::/chat", 1, "", false, "/chat", ""},
      {"2::", 2, "", false, "", ""},
      {"3:1::hello: world", 3, "1", false, "", "hello: world"},
      {"4:2+:ep:{\"a\":1}", 4, "2", true, "ep", "{\"a\":1}"},
      {"5:::{\"name\":\"msg\",\"args\":[{\"text\":\"hi\"}]}", 5, "", false, "",
       "{\"name\":\"msg\",\"args\":[{\"text\":\"hi\"}]}"},
      {"7:::2+0", 7, "", false, "", "2+0"},
      {"8::", 8, "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto p = SocketIOPacket::decode(c.frame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->ackWithData, c.ackWithData);
    EXPECT_EQ(p->endpoint, c.endpoint);
    EXPECT_EQ(p->data, c.data);
  }
  // Only event frames (type 5) have their data split into a JSON name and args.
  auto event = SocketIOPacket::decode("5:::{\"name\":\"msg\",\"args\":[{\"text\":\"hi\"}]}");
  EXPECT_EQ(event->name, "msg");
  EXPECT_EQ(event->args, nlohmann::json::parse(R"([{"text":"hi"}])"));
}

TEST(SocketIOPacketTest, RefusesWhatIsNoPacketWithoutThrowing) {
  // Each input is refused with an empty result rather than a throw. The inputs are: nothing at
  // all, a type with too few colons, an unknown type 9, a letter or two-digit type, a non-numeric
  // id, and an empty type.
  for (const char* frame : {"", "5", "5:", "9::", "x::", "55::", "3:a::x", ":::"}) {
    SCOPED_TRACE(frame);
    EXPECT_FALSE(SocketIOPacket::decode(frame));
  }
  // An event whose data is not JSON is still an event, with no name.
  auto p = SocketIOPacket::decode("5:::{not json");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "");
  EXPECT_TRUE(p->args.empty());
}

TEST(SocketIOPacketTest, EventsEncodeAsJSONWhateverTheText) {
  // The text holds a quote, a colon and a newline. A frame built by pasting strings would break on
  // these, so the round trip shows the data is written as real JSON.
  auto p = SocketIOPacket::event("msg", nlohmann::json::array({{{"text", "a\":\"b\n"}, {"room", "r"}}}), "host");
  const std::string frame = p.encode();
  // The id is empty, so the endpoint host follows two colons.
  ASSERT_TRUE(frame.starts_with("5::host:")) << frame;
  auto back = SocketIOPacket::decode(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "msg");
  EXPECT_EQ(back->args[0]["text"], "a\":\"b\n");
  // A default-constructed packet is type 8 with all other fields empty.
  EXPECT_EQ(SocketIOPacket{}.encode(), "8::");
}

TEST(SocketIOHandshakeTest, ParsesTheAnswer) {
  // The answer is the sid, then the heartbeat and close time-outs in seconds, then a
  // comma-separated list of transports. Here 60 becomes 60s and 25 becomes 25s.
  auto h = SocketIOHandshake::parse("4d4f185e96a7b:60:25:websocket,flashsocket,xhr-polling\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sid, "4d4f185e96a7b");
  EXPECT_EQ(h->heartbeatTimeout, 60s);
  EXPECT_EQ(h->closeTimeout, 25s);
  EXPECT_EQ(h->transports, (std::vector<std::string>{"websocket", "flashsocket", "xhr-polling"}));
  // Empty time-out fields are accepted and read as zero.
  auto none = SocketIOHandshake::parse("abc:::websocket");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->heartbeatTimeout, 0s);
  // These are refused: an empty or one-field answer, a missing transport field, an empty sid, a
  // non-numeric time-out, a slash in the sid, a time-out too large to take, and an HTML body.
  for (const char* bad : {"", "abc", "abc:60:60", ":60:60:websocket", "abc:x:60:websocket", "a/b:60:60:websocket",
                          "abc:99999999:60:websocket", "<html>oops</html>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SocketIOHandshake::parse(bad));
  }
}

// ---- the client against a loopback server -------------------------------------

struct Recorder : kv::net::SocketIOClientDelegate {
  int connects = 0;
  std::vector<Error> disconnects;
  std::vector<Error> errors;
  std::vector<SocketIOPacket> events, messages, jsons, sent;
  bool allOnMain = true;

  // The && keeps allOnMain false once any single callback has come off the main thread.
  void note() { allOnMain = allOnMain && kv::dispatch::isMainThread(); }
  void socketIODidConnect(SocketIOClient&) override { note(), ++connects; }
  void socketIODidDisconnect(SocketIOClient&, const Error& e) override { note(), disconnects.push_back(e); }
  void socketIOOnError(SocketIOClient&, const Error& e) override { note(), errors.push_back(e); }
  void socketIODidReceiveEvent(SocketIOClient&, const SocketIOPacket& p) override { note(), events.push_back(p); }
  void socketIODidReceiveMessage(SocketIOClient&, const SocketIOPacket& p) override { note(), messages.push_back(p); }
  void socketIODidReceiveJSON(SocketIOClient&, const SocketIOPacket& p) override { note(), jsons.push_back(p); }
  void socketIODidSendMessage(SocketIOClient&, const SocketIOPacket& p) override { note(), sent.push_back(p); }
  // A connection can end as a disconnect or as an error. The tests expect exactly one of these per
  // connection.
  size_t ends() const { return disconnects.size() + errors.size(); }
};

class SocketIOClientTest : public kv::test::NetClientTest {
 protected:
  void TearDown() override {
    // The client disconnects while the server still runs, and the 50 ms pump lets its last
    // callbacks land before the server stops.
    if (client_) client_->disconnect();
    queue_->runFor(50ms);
    server_.stop();
    NetClientTest::TearDown();
  }
  void connect(const std::string& endpoint = "") {
    client_ = SocketIOClient::create(recorder_);
    client_->setResourceName("notifications");
    // The endpoint is the namespace joined once the connection is up. An empty endpoint joins
    // none.
    client_->connectToHost("127.0.0.1", server_.port(), "", endpoint);
  }
  // Thirty seconds is only a ceiling. runUntil returns as soon as the condition holds.
  bool pump(const std::function<bool()>& until) { return queue_->runUntil(until, 30s); }

  SocketIO09Server server_;
  // The recorder is shared with the client. Looping tests replace it for each case, so counts
  // start at zero.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<SocketIOClient> client_;
};

TEST_F(SocketIOClientTest, JoinsTheNamespaceAndSendsQueuedPacketsOnceUp) {
  connect("/chat");
  // This event is sent before the connection is up. The test expects it to be held and sent after
  // the namespace join, which makes it frames[1] with the join as frames[0].
  client_->sendEvent("join", nlohmann::json::array({{{"room", "r1"}}}));  // before the connection is up
  ASSERT_TRUE(pump([&] { return recorder_->connects == 1 && recorder_->sent.size() == 1; }));
  ASSERT_TRUE(pump([&] { return server_.connections().size() == 1 && server_.connections()[0].frames.size() >= 2; }));
  auto c = server_.connections()[0];
  // The upgrade target puts the resource name before the protocol number, the transport and the
  // session id.
  EXPECT_TRUE(c.target.starts_with("/notifications/1/websocket/sid")) << c.target;
  EXPECT_EQ(c.frames[0], "1::/chat");
  // nlohmann::json keeps object keys sorted, so args is written before name whatever order the
  // event was built in.
  EXPECT_EQ(c.frames[1], R"(5::/chat:{"args":[{"room":"r1"}],"name":"join"})");
  EXPECT_EQ(recorder_->sent[0].name, "join");
  EXPECT_TRUE(recorder_->allOnMain);
}

TEST_F(SocketIOClientTest, PushedPacketsReachTheirDelegateCallsAndOtherNamespacesAreIgnored) {
  connect("/chat");
  ASSERT_TRUE(pump([&] { return recorder_->connects == 1; }));
  // Packets for another namespace, junk text and the over-deep event are pushed first. They must
  // produce no callback and no end.
  server_.push("5::/other:{\"name\":\"x\",\"args\":[]}");
  server_.push("not a packet");
  // An event nested far deeper than any reader takes: dropped, not copied.
  server_.push(R"(5::/chat:{"name":"n","args":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  server_.push("3::/chat:plain");
  server_.push("4::/chat:{\"k\":1}");
  server_.push("5::/chat:{\"name\":\"msg\",\"args\":[{\"text\":\"hi\"}]}");
  // Only the event is awaited. The message and JSON packets pushed before it are expected to have
  // been delivered by then, because the test relies on in-order handling.
  ASSERT_TRUE(pump([&] { return recorder_->events.size() == 1; }));
  EXPECT_EQ(recorder_->events[0].name, "msg");
  ASSERT_EQ(recorder_->messages.size(), 1u);
  EXPECT_EQ(recorder_->messages[0].data, "plain");
  ASSERT_EQ(recorder_->jsons.size(), 1u);
  EXPECT_EQ(recorder_->ends(), 0u);
  EXPECT_TRUE(client_->isConnected());
}

TEST_F(SocketIOClientTest, EchoesHeartbeatsAndStaysUpWhileTheyCome) {
  SocketIO09Server::Script script;
  // The time-out is 2 s and beats come every 200 ms, so 15 echoed heartbeats take about 3 s. That
  // is longer than the time-out, so the connection has to survive on the echoes alone.
  script.heartbeatTimeout = 2;
  script.heartbeatPeriod = 200ms;
  server_.setScript(script);
  connect();
  ASSERT_TRUE(pump([&] { return recorder_->connects == 1; }));
  // Longer than the heartbeat time-out: the connection lives on heartbeats.
  ASSERT_TRUE(pump([&] {
    auto c = server_.connections();
    return !c.empty() && c[0].heartbeatsReceived >= 15;
  }));
  EXPECT_EQ(recorder_->ends(), 0u);
  EXPECT_TRUE(recorder_->sent.empty()) << "heartbeats are not reported as sent messages";
}

TEST_F(SocketIOClientTest, ASilentServerEndsTheConnectionOnce) {
  SocketIO09Server::Script script;
  // The time-out is one second and the script sets no heartbeat period. The client is expected to
  // end the connection itself with kErrorHeartbeatTimeout.
  script.heartbeatTimeout = 1;
  server_.setScript(script);
  connect();
  ASSERT_TRUE(pump([&] { return recorder_->ends() > 0; }));
  // The extra 100 ms would let a second report land, so the count below really checks that there
  // is only one.
  queue_->runFor(100ms);
  ASSERT_EQ(recorder_->disconnects.size(), 1u);
  EXPECT_EQ(recorder_->disconnects[0].code, SocketIOClient::kErrorHeartbeatTimeout);
  EXPECT_EQ(recorder_->errors.size(), 0u);
  // After ending the connection, the client also closes its side of the socket toward the server.
  EXPECT_TRUE(pump([&] { return server_.openConnections() == 0; }));
}

TEST_F(SocketIOClientTest, HowAConnectionEnds) {
  struct Case {
    const char* name;
    std::function<void(SocketIO09Server&)> act;
    bool asDisconnect;
    long code;
    int closeCode = 0;  // the close frame the server hears from the client; 0: not looked at
  } cases[] = {
      // The session ends, then the WebSocket with a close frame (not 1006, "abnormal").
      {"disconnect packet", [](SocketIO09Server& s) { s.push("0::"); }, true, SocketIOClient::kErrorServerDisconnected,
       1000},
      {"close frame", [](SocketIO09Server& s) { s.closeAll(); }, true, SocketIOClient::kErrorConnectionClosed},
      {"dropped", [](SocketIO09Server& s) { s.dropAll(); }, true, SocketIOClient::kErrorConnectionFailed},
      {"error packet", [](SocketIO09Server& s) { s.push("7:::2+0"); }, false, SocketIOClient::kErrorServerError},
      {"frame too large", [](SocketIO09Server& s) { s.push("3:::" + std::string(2048, 'x')); }, true,
       SocketIOClient::kErrorConnectionFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder and client are made for each case, while the one server is reused across
    // cases.
    recorder_ = std::make_shared<Recorder>();
    client_ = SocketIOClient::create(recorder_);
    client_->setResourceName("notifications");
    client_->setMaxFrameBytes(1024);
    client_->connectToHost("127.0.0.1", server_.port(), "", "");
    ASSERT_TRUE(pump([&] { return recorder_->connects == 1; }));
    c.act(server_);
    ASSERT_TRUE(pump([&] { return recorder_->ends() > 0; }));
    queue_->runFor(100ms);
    // After the extra 100 ms, a duplicate report from the same connection would have raised this
    // count to two.
    ASSERT_EQ(recorder_->ends(), 1u) << "one report per connection";
    const Error& e = c.asDisconnect ? recorder_->disconnects.at(0) : recorder_->errors.at(0);
    EXPECT_EQ(e.code, c.code);
    EXPECT_FALSE(client_->isConnected());
    // Only the error-packet case checks the message text.
    if (std::string(c.name) == "error packet") {
      EXPECT_EQ(e.message, "unauthorized");
    }
    ASSERT_TRUE(pump([&] { return server_.openConnections() == 0; }));
    // The last recorded connection belongs to this case, because each earlier case waited until
    // the server had none open.
    if (c.closeCode) EXPECT_EQ(server_.connections().back().closeCode, c.closeCode);
  }
}

TEST_F(SocketIOClientTest, ConnectingFailuresAreErrors) {
  // The second server presents a certificate issued by a CA the fixture never trusted.
  kv::test::TestCA other;  // a CA the client does not trust
  SocketIO09Server untrusted(other.certFile(), other.keyFile(), "notifications");
  struct Case {
    const char* name;
    int port;
    SocketIO09Server::Script script;
    long code;
  } cases[] = {
      {"handshake refused", server_.port(), {.handshakeStatus = 401}, SocketIOClient::kErrorHandshakeFailed},
      {"no websocket",
       server_.port(),
       {.transports = "xhr-polling,jsonp-polling"},
       SocketIOClient::kErrorTransportsNotSupported},
      {"untrusted certificate", untrusted.port(), {}, SocketIOClient::kErrorHandshakeFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script goes to server_ even in the untrusted case, where that server is never contacted.
    server_.setScript(c.script);
    recorder_ = std::make_shared<Recorder>();
    client_ = SocketIOClient::create(recorder_);
    client_->setResourceName("notifications");
    client_->connectToHost("127.0.0.1", c.port, "", "");
    ASSERT_TRUE(pump([&] { return recorder_->ends() > 0; }));
    queue_->runFor(50ms);
    ASSERT_EQ(recorder_->errors.size(), 1u);
    EXPECT_EQ(recorder_->errors[0].code, c.code);
    // None of these failures may first report a connect.
    EXPECT_EQ(recorder_->connects, 0);
  }
  // No connection reached the untrusted server, because the client refused the certificate before
  // getting that far.
  EXPECT_TRUE(untrusted.connections().empty());
}

TEST_F(SocketIOClientTest, TheWebSocketChecksTheCertificateToo) {
  // The handshake request is checked against the CA file of its start; the
  // transport reads the setting once the handshake answer is handled, which
  // happens only when the main queue is pumped. Trusting another CA in
  // between leaves the server's certificate untrusted for the transport.
  kv::test::TestCA other;
  connect();
  // Waiting with eventually, rather than pumping, leaves the main queue untouched. This lets the
  // CA be swapped before the handshake answer is handled.
  ASSERT_TRUE(kv::test::eventually([&] { return server_.handshakes().size() == 1; }));
  HttpClient::setCAFile(other.caFile());
  ASSERT_TRUE(pump([&] { return recorder_->ends() > 0; }));
  ASSERT_EQ(recorder_->errors.size(), 1u);
  EXPECT_EQ(recorder_->errors[0].code, SocketIOClient::kErrorConnectionFailed);
  // The message names TLS, which shows the failure came from the certificate check and not from
  // the server.
  EXPECT_NE(recorder_->errors[0].message.find("TLS"), std::string::npos) << recorder_->errors[0].message;
  EXPECT_EQ(recorder_->connects, 0);
  EXPECT_TRUE(server_.connections().empty()) << "no upgrade over an untrusted connection";
}

TEST_F(SocketIOClientTest, DisconnectClosesAndSilencesTheClient) {
  connect();
  ASSERT_TRUE(pump([&] { return recorder_->connects == 1; }));
  client_->disconnect();
  // This event is pushed after the client has disconnected, so it must not reach the recorder.
  server_.push("5:::{\"name\":\"late\",\"args\":[]}");
  ASSERT_TRUE(pump([&] { return server_.openConnections() == 0; }));
  queue_->runFor(100ms);
  auto c = server_.connections();
  ASSERT_EQ(c.size(), 1u);
  // The client's last frame to the server is the disconnect packet.
  EXPECT_EQ(c[0].frames.back(), "0::");
  // A disconnect the client asks for itself reports neither a disconnect nor an error.
  EXPECT_EQ(recorder_->ends(), 0u);
  EXPECT_TRUE(recorder_->events.empty());
  // Sending after a disconnect produces no sent callback, even after the queue runs.
  client_->sendEvent("x", nlohmann::json::array());
  queue_->runFor(50ms);
  EXPECT_TRUE(recorder_->sent.empty());
}

}  // namespace
