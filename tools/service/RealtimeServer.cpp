#include "tools/service/RealtimeServer.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "platform/foundation/JsonText.h"
#include "tools/service/ServiceState.h"

namespace kv::service {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

namespace {

constexpr const char* kResource = "notifications";
constexpr int kHeartbeatSeconds = 60;
constexpr int kCloseSeconds = 60;
// Heartbeats go out well within the time-out the handshake announces.
constexpr std::chrono::seconds kHeartbeatPeriod{25};
constexpr size_t kMaxFrameBytes = 64 * 1024;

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
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<int> nextSid{1};
  // io thread only: the account of each handshake's session id, the open sessions.
  std::map<std::string, std::string> usersBySid;
  std::set<std::shared_ptr<Session>> sessions;

  explicit Impl(ServiceState& s) : state(s) {}
  void accept();
  void say(const std::string& line) {
    if (log) log(line);
  }
};

namespace {

struct Session : std::enable_shared_from_this<Session> {
  using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  RealtimeServer::Impl* server;
  WS ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  asio::steady_timer heartbeat;
  std::deque<std::string> writes;
  bool writing = false;
  bool closed = false;
  std::string userId;
  std::string username;
  std::set<std::string> rooms;

  Session(RealtimeServer::Impl* s, tcp::socket socket) : server(s), ws(std::move(socket), s->tls), heartbeat(s->io) {}

  void start() {
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    ws.next_layer().async_handshake(ssl::stream_base::server,
                                    [self = shared_from_this()](boost::system::error_code ec) {
                                      if (ec) return;
                                      http::async_read(self->ws.next_layer(), self->buffer, self->request,
                                                       [self](boost::system::error_code ec, size_t) {
                                                         if (!ec) self->onRequest();
                                                       });
                                    });
  }

  std::string field(const char* name) const {
    auto it = request.find(name);
    return it == request.end() ? std::string() : std::string(it->value());
  }

  void onRequest() {
    const std::string target(request.target());
    const std::string prefix = std::string("/") + kResource + "/1/";
    if (websocket::is_upgrade(request) && target.starts_with(prefix + "websocket/")) {
      auto it = server->usersBySid.find(target.substr(prefix.size() + 10));
      if (it != server->usersBySid.end()) return upgrade(it->second);
      return answer(http::status::not_found, "unknown session");
    }
    if (request.method() != http::verb::get || (!target.starts_with(prefix + "?") && target != prefix))
      return answer(http::status::not_found, "not found");
    if (!server->state.apiCredentialsMatch(field("X-Kova-API-Key"), field("X-Kova-API-Secret")))
      return answer(http::status::forbidden, "unknown application");
    auto account = server->state.authenticate(field("X-Kova-User-ID"), field("X-Kova-User-Token"));
    if (!account) return answer(http::status::unauthorized, "not signed in");
    const std::string sid = "rt" + std::to_string(server->nextSid++);
    server->usersBySid[sid] = account->id;
    answer(http::status::ok,
           sid + ":" + std::to_string(kHeartbeatSeconds) + ":" + std::to_string(kCloseSeconds) + ":websocket");
  }

  void answer(http::status status, std::string body) {
    server->say("realtime handshake " + std::to_string(static_cast<int>(status)));
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->keep_alive(false);
    res->set(http::field::content_type, "text/plain");
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(ws.next_layer(), *res, [self = shared_from_this(), res](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  void upgrade(const std::string& id) {
    userId = id;
    if (auto account = server->state.account(id)) username = account->username;
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kMaxFrameBytes);
    ws.async_accept(request, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->server->sessions.insert(self);
      self->server->say("realtime connected " + self->userId);
      self->send("1::");
      self->scheduleHeartbeat();
      self->read();
    });
  }

  void scheduleHeartbeat() {
    heartbeat.expires_after(kHeartbeatPeriod);
    heartbeat.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed) return;
      self->send("2::");
      self->scheduleHeartbeat();
    });
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return self->end();
      std::string frame = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      self->onFrame(frame);
      if (!self->closed) self->read();
    });
  }

  // "type:id:endpoint:data"
  void onFrame(const std::string& frame) {
    size_t c1 = frame.find(':'), c2 = c1 == std::string::npos ? c1 : frame.find(':', c1 + 1);
    if (c2 == std::string::npos) return;
    const std::string type = frame.substr(0, c1);
    const size_t c3 = frame.find(':', c2 + 1);
    const std::string endpoint = frame.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
    const std::string data = c3 == std::string::npos ? "" : frame.substr(c3 + 1);
    if (type == "1" && !endpoint.empty()) return send("1::" + endpoint);
    if (type == "0") return close();
    if (type != "5") return;
    auto event = kv::foundation::parseJsonText(data);
    if (!event || !event->is_object() || !(*event)["name"].is_string() || !(*event)["args"].is_array() ||
        (*event)["args"].empty() || !(*event)["args"][0].is_object())
      return;
    const std::string name = (*event)["name"];
    const json& arg = (*event)["args"][0];
    const std::string room = arg.value("room", "");
    if (room.empty()) return;
    if (name == "join") rooms.insert(room);
    else if (name == "leave") rooms.erase(room);
    else if (name == "msg" && arg.contains("text") && arg["text"].is_string()) {
      json message = {{"type", "msg"},
                      {"room", room},
                      {"text", arg["text"]},
                      {"user", {{"name", username}}},
                      {"created_at", nowText()}};
      const std::string packet =
          "5::" + endpoint + ":" +
          json{{"name", "msg"}, {"args", json::array({message})}}.dump(-1, ' ', false, json::error_handler_t::replace);
      for (const auto& s : server->sessions)
        if (s->rooms.count(room)) s->send(packet);
    }
  }

  void send(std::string frame) {
    if (closed) return;
    writes.push_back(std::move(frame));
    if (!writing) writeNext();
  }

  void writeNext() {
    if (writes.empty() || closed) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(writes.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) return self->end();
      self->writes.pop_front();
      self->writeNext();
    });
  }

  void close() {
    if (closed) return;
    closed = true;
    heartbeat.cancel();
    ws.async_close(websocket::close_code::normal,
                   [self = shared_from_this()](boost::system::error_code) { self->server->sessions.erase(self); });
  }

  void drop() {
    closed = true;
    heartbeat.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void end() {
    closed = true;
    heartbeat.cancel();
    server->sessions.erase(shared_from_this());
  }
};

}  // namespace

void RealtimeServer::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(this, std::move(socket))->start();
    accept();
  });
}

RealtimeServer::RealtimeServer(ServiceState& state, const std::string& certFile, const std::string& keyFile, int port,
                               std::function<void(const std::string&)> log)
    : impl_(std::make_shared<Impl>(state)) {
  impl_->log = std::move(log);
  impl_->tls.use_certificate_chain_file(certFile);
  impl_->tls.use_private_key_file(keyFile, ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RealtimeServer::~RealtimeServer() { stop(); }

void RealtimeServer::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& s : impl->sessions) s->drop();
    impl->sessions.clear();
    impl->io.stop();
  });
  impl_->thread.join();
}

}  // namespace kv::service
