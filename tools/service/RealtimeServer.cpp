/*
 * Serves the realtime side of the service over socket.io 0.9. The Listener hands each accepted TLS
 * socket to a new Session. A plain GET handshake is answered with a fresh session id, once the API
 * credentials and the account's id and token check out. A WebSocket upgrade that names a known id
 * opens the session for that account. Open sessions are kept in Impl::sessions, and each "msg"
 * event is fanned out to every open session that has joined the event's room. usersBySid and
 * sessions are touched only on the io thread.
 */
#include "tools/service/RealtimeServer.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/foundation/JsonText.h"
#include "tools/service/ServiceState.h"
#include "tools/socketio09/SocketIO09Core.h"

namespace kv::service {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

namespace {

// The resource path segment that both the handshake and the WebSocket targets must carry.
constexpr const char* kResource = "notifications";
// Heartbeat and close time-outs, in seconds, announced to the client in the handshake body.
constexpr int kHeartbeatSeconds = 60;
constexpr int kCloseSeconds = 60;
// Heartbeats go out well within the time-out the handshake announces.
constexpr std::chrono::seconds kHeartbeatPeriod{25};
// Largest WebSocket frame accepted once the connection is upgraded.
constexpr size_t kMaxFrameBytes = 64 * 1024;

// Current UTC time in ISO form ending in "Z", used as a message's created_at. ServiceState's
// formatDate ends in "+0000" instead.
std::string nowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Session;

}  // namespace

struct RealtimeServer::Impl {
  ServiceState& state;
  std::function<void(const std::string&)> log;
  socketio09::Listener listener;
  // Session ids are "rt" plus this counter, so the first handshakes get "rt1", "rt2" and so on.
  std::atomic<int> nextSid{1};
  // io thread only: the account of each handshake's session id, the open sessions.
  std::map<std::string, std::string> usersBySid;
  std::set<std::shared_ptr<Session>> sessions;

  Impl(ServiceState& s, const std::string& certFile, const std::string& keyFile, int port)
      : state(s), listener(certFile, keyFile, port, true) {}
  void say(const std::string& line) {
    if (log) log(line);
  }
};

namespace {

struct Session : socketio09::Session {
  RealtimeServer::Impl* server;
  std::string userId;
  std::string username;
  std::set<std::string> rooms;

  Session(RealtimeServer::Impl* s, tcp::socket socket)
      : socketio09::Session(s->listener, std::move(socket)), server(s) {}

  // An upgrade request is handled first: a known session id opens the WebSocket and an unknown one
  // gets 404. Anything else must be a GET to the handshake target. The API credentials are checked
  // before the account, so a wrong key gives 403 even with a valid sign-in, and a right key with a
  // bad token gives 401.
  void onRequest() override {
    const std::string target(request().target());
    if (boost::beast::websocket::is_upgrade(request())) {
      if (auto sid = socketio09::websocketSid(target, kResource)) {
        auto it = server->usersBySid.find(*sid);
        if (it != server->usersBySid.end()) return open(it->second);
        return reply(http::status::not_found, "unknown session");
      }
    }
    if (request().method() != http::verb::get || !socketio09::isHandshakeTarget(target, kResource))
      return reply(http::status::not_found, "not found");
    if (!server->state.apiCredentialsMatch(field("X-Kova-API-Key"), field("X-Kova-API-Secret")))
      return reply(http::status::forbidden, "unknown application");
    auto account = server->state.authenticate(field("X-Kova-User-ID"), field("X-Kova-User-Token"));
    if (!account) return reply(http::status::unauthorized, "not signed in");
    const std::string sid = "rt" + std::to_string(server->nextSid++);
    // The session id is bound to the account here, so the later upgrade needs no credentials of
    // its own.
    server->usersBySid[sid] = account->id;
    reply(http::status::ok, socketio09::handshakeBody(sid, kHeartbeatSeconds, kCloseSeconds, "websocket"));
  }

  void reply(http::status status, std::string body) {
    // Only the status is logged, never header values such as tokens.
    server->say("realtime handshake " + std::to_string(static_cast<int>(status)));
    answer(static_cast<unsigned>(status), std::move(body));
  }

  // The username is looked up once, when the session opens, and is used as the sender name of
  // every message this connection sends. The heartbeat period is set before the upgrade.
  void open(const std::string& id) {
    userId = id;
    if (auto account = server->state.account(id)) username = account->username;
    setHeartbeatPeriod(kHeartbeatPeriod);
    upgrade(kMaxFrameBytes);
  }

  // The session joins the broadcast set before the socket.io connect packet "1::" is sent.
  void onOpen() override {
    server->sessions.insert(self<Session>());
    server->say("realtime connected " + userId);
    send("1::");
  }

  // Returns false once handle has closed the session, for example after a disconnect packet.
  bool onFrame(const std::string& frame) override {
    handle(frame);
    return !closed_;
  }

  // Unparseable packets and packet types other than connect "1", disconnect "0" and event "5" are
  // ignored. An event must be a JSON object with a string "name" and a non-empty "args" array
  // whose first item is an object with a non-empty "room"; anything else is dropped silently.
  void handle(const std::string& frame) {
    auto packet = socketio09::parsePacket(frame);
    if (!packet) return;
    const std::string& endpoint = packet->endpoint;
    if (packet->type == "1" && !endpoint.empty()) return send("1::" + endpoint);
    if (packet->type == "0") return close();
    if (packet->type != "5") return;
    auto event = kv::foundation::parseJsonText(packet->data);
    if (!event || !event->is_object() || !(*event)["name"].is_string() || !(*event)["args"].is_array() ||
        (*event)["args"].empty() || !(*event)["args"][0].is_object())
      return;
    const std::string name = (*event)["name"];
    const json& arg = (*event)["args"][0];
    const std::string room = arg.value("room", "");
    if (room.empty()) return;
    // join and leave are idempotent set operations. Sending a msg does not need a join, but the
    // sender gets its own message back only when it is in the room.
    if (name == "join") rooms.insert(room);
    else if (name == "leave") rooms.erase(room);
    else if (name == "msg" && arg.contains("text") && arg["text"].is_string()) {
      json message = {{"type", "msg"},
                      {"room", room},
                      {"text", arg["text"]},
                      {"user", {{"name", username}}},
                      {"created_at", nowText()}};
      const std::string packetText =
          "5::" + endpoint + ":" +
          json{{"name", "msg"}, {"args", json::array({message})}}.dump(-1, ' ', false, json::error_handler_t::replace);
      // Every open session is checked, and the packet goes to each one whose rooms include this
      // room, using the endpoint of the incoming packet.
      for (const auto& s : server->sessions)
        if (s->rooms.count(room)) s->send(packetText);
    }
  }

  // Both ways a session can end take it out of the broadcast set, so no message is sent to it
  // afterwards.
  void onClosed() override { server->sessions.erase(self<Session>()); }
  void onEnd() override { server->sessions.erase(self<Session>()); }
};

}  // namespace

RealtimeServer::RealtimeServer(ServiceState& state, const std::string& certFile, const std::string& keyFile, int port,
                               std::function<void(const std::string&)> log)
    : impl_(std::make_shared<Impl>(state, certFile, keyFile, port)) {
  impl_->log = std::move(log);
  // Read from the listener after it is built, so a requested port of 0 is reported as the port
  // actually bound.
  port_ = impl_->listener.port();
  impl_->listener.start(
      [impl = impl_.get()](tcp::socket socket) { std::make_shared<Session>(impl, std::move(socket))->start(); });
}

RealtimeServer::~RealtimeServer() { stop(); }

void RealtimeServer::stop() {
  // The callback given to stop drops every open session and then empties the set.
  impl_->listener.stop([impl = impl_.get()] {
    for (const auto& s : impl->sessions) s->drop();
    impl->sessions.clear();
  });
}

}  // namespace kv::service
