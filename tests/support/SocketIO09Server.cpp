/*
 * Runs a scripted Socket.IO 0.9 server for tests on the socketio09 Listener and Session, with TLS
 * from the test CA by default. Each accepted socket becomes a Session that copies the current
 * Script when its request arrives. A session either answers the handshake GET or upgrades to a
 * WebSocket, and records the handshakes, frames, heartbeats and close codes in Impl under its
 * mutex; the public accessors return copies. Live sessions are kept as weak pointers used only on
 * the listener's io thread, so push, closeAll and dropAll post their work there.
 */
#include "SocketIO09Server.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "TestCA.h"
#include "tools/socketio09/SocketIO09Core.h"

namespace kv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Header names are compared case-insensitively, byte by byte in ASCII.
bool equalNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Returns the first match, or "" when there is none, so an absent header and an empty one look the
// same; count() shows repeats.
std::string SocketIO09Server::Handshake::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (equalNoCase(k, name)) return v;
  return "";
}

size_t SocketIO09Server::Handshake::count(const std::string& name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](auto& h) { return equalNoCase(h.first, name); }));
}

struct Session;

struct SocketIO09Server::Impl {
  socketio09::Listener listener;
  std::string resource;
  // Session ids run "sid1", "sid2", ..., one for each handshake answered 200.
  std::atomic<int> nextSid{1};

  mutable std::mutex mutex;
  Script script;
  std::vector<Handshake> handshakes;
  // Held by shared_ptr so a connection's record outlives its session.
  std::vector<std::shared_ptr<Connection>> connections;  // recorded state, under mutex
  // Weak, so ended sessions are not kept alive; expired entries are skipped by lock() and never
  // erased.
  std::vector<std::weak_ptr<Session>> sessions;          // io thread only

  Impl(const std::string& certFile, const std::string& keyFile, std::string r)
      : listener(certFile, keyFile, 0, false), resource(std::move(r)) {}
};

// The scripted part: handshake status and timings from the script, and a
// record of each handshake and of each connection's frames.
struct Session : socketio09::Session {
  SocketIO09Server::Impl* server;
  std::shared_ptr<SocketIO09Server::Connection> record;
  SocketIO09Server::Script script;

  Session(SocketIO09Server::Impl* s, tcp::socket socket)
      : socketio09::Session(s->listener, std::move(socket)), server(s) {}

  void onRequest() override {
    {
      std::lock_guard lock(server->mutex);
      // Copied once per request, so a later setScript() does not change a connection already under
      // way.
      script = server->script;
    }
    const std::string target(request().target());
    // Upgrade requests are recorded as connections in open(), not as handshakes.
    if (websocket::is_upgrade(request())) return open(target);
    SocketIO09Server::Handshake h;
    h.target = target;
    // Recorded before the target is checked, so refused and 404 handshakes appear in handshakes()
    // too.
    for (auto& f : request()) h.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    {
      std::lock_guard lock(server->mutex);
      server->handshakes.push_back(h);
    }
    // A wrong resource gets 404 whatever the script says; otherwise a non-200 handshakeStatus is
    // answered as is, with no session id used.
    if (!socketio09::isHandshakeTarget(target, server->resource))
      answer(static_cast<unsigned>(http::status::not_found), "");
    else if (script.handshakeStatus != 200) answer(static_cast<unsigned>(script.handshakeStatus), "handshake refused");
    else
      answer(static_cast<unsigned>(http::status::ok),
             socketio09::handshakeBody("sid" + std::to_string(server->nextSid++), script.heartbeatTimeout,
                                       script.closeTimeout, script.transports));
  }

  void open(const std::string& target) {
    // Created before the upgrade, so frames and close codes always have a record to land in.
    record = std::make_shared<SocketIO09Server::Connection>();
    record->target = target;
    {
      std::lock_guard lock(server->mutex);
      server->connections.push_back(record);
    }
    setHeartbeatPeriod(script.heartbeatPeriod);
    upgrade();
  }

  void onOpen() override {
    server->sessions.push_back(self<Session>());
    // "1::" is sent as the connect packet only when the script asks for it.
    if (script.sendConnectOnOpen) send("1::");
  }

  bool onFrame(const std::string& frame) override {
    {
      std::lock_guard lock(server->mutex);
      record->frames.push_back(frame);
      if (frame == "2::") record->heartbeatsReceived++;
    }
    // Only namespaced connects such as "1::/chat" are echoed; a bare "1::" has size 3 and is not.
    if (frame.starts_with("1::") && frame.size() > 3 && script.echoNamespaceConnect) send(frame);
    return true;
  }

  void onReadError(const boost::system::error_code& ec) override {
    std::lock_guard lock(server->mutex);
    // A clean close records the peer's close code; any other read error is recorded as 1006.
    record->closeCode = ec == websocket::error::closed ? static_cast<int>(ws_.reason().code) : 1006;
  }

  void onEnd() override {
    std::lock_guard lock(server->mutex);
    // record is null for a session that never upgraded, such as a plain handshake GET.
    if (record) record->ended = true;
  }
};

SocketIO09Server::SocketIO09Server(std::string resource)
    : SocketIO09Server(TestCA::shared().certFile(), TestCA::shared().keyFile(), std::move(resource)) {}

SocketIO09Server::SocketIO09Server(const std::string& certFile, const std::string& keyFile, std::string resource)
    : impl_(std::make_shared<Impl>(certFile, keyFile, std::move(resource))) {
  port_ = impl_->listener.port();
  impl_->listener.start(
      [impl = impl_.get()](tcp::socket socket) { std::make_shared<Session>(impl, std::move(socket))->start(); });
}

SocketIO09Server::~SocketIO09Server() { stop(); }

void SocketIO09Server::stop() {
  impl_->listener.stop([impl = impl_.get()] {
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->drop();
  });
}

void SocketIO09Server::setScript(const Script& script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = script;
}

std::vector<SocketIO09Server::Handshake> SocketIO09Server::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::vector<SocketIO09Server::Connection> SocketIO09Server::connections() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Connection> out;
  // Each Connection is copied under the lock, so the caller gets a consistent snapshot.
  for (auto& c : impl_->connections) out.push_back(*c);
  return out;
}

size_t SocketIO09Server::openConnections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<size_t>(
      std::count_if(impl_->connections.begin(), impl_->connections.end(), [](auto& c) { return !c->ended; }));
}

void SocketIO09Server::push(const std::string& frame) {
  // The frame is copied into the posted task and sent to every session that has reached onOpen and
  // is still alive.
  asio::post(impl_->listener.io(), [impl = impl_.get(), frame] {
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->send(frame);
  });
}

void SocketIO09Server::closeAll() {
  asio::post(impl_->listener.io(), [impl = impl_.get()] {
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->close();
  });
}

void SocketIO09Server::dropAll() {
  asio::post(impl_->listener.io(), [impl = impl_.get()] {
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->drop();
  });
}

}  // namespace kv::test
