/*
 * Implements a socket.io 0.9 server core on TLS at 127.0.0.1. It has string helpers for the
 * handshake answer, target matching and packet splitting. Listener owns the io_context, the TLS
 * context, the acceptor and one thread running the loop. Each accepted socket becomes a Session
 * that does the TLS handshake, reads one HTTP request, then either answers in plain text or
 * upgrades to WebSocket with heartbeats and a write queue. Every handler runs on that one io
 * thread, and each captures shared_from_this so a session lives while an operation is pending.
 */
#include "tools/socketio09/SocketIO09Core.h"

#include <pthread.h>

#include <boost/asio/post.hpp>

namespace kv::socketio09 {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// For example, ("abc", 60, 25, "websocket") gives "abc:60:25:websocket".
std::string handshakeBody(const std::string& sid, int heartbeatTimeout, int closeTimeout,
                          const std::string& transports) {
  return sid + ":" + std::to_string(heartbeatTimeout) + ":" + std::to_string(closeTimeout) + ":" + transports;
}

// With resource "socket.io", "/socket.io/1/" and "/socket.io/1/?t=1" match;
// "/socket.io/1/websocket/x" does not.
bool isHandshakeTarget(const std::string& target, const std::string& resource) {
  const std::string prefix = "/" + resource + "/1/";
  return target.starts_with(prefix + "?") || target == prefix;
}

// Returns everything after the prefix, query included; it is empty when the target is just the
// prefix.
std::optional<std::string> websocketSid(const std::string& target, const std::string& resource) {
  const std::string prefix = "/" + resource + "/1/websocket/";
  if (!target.starts_with(prefix)) return std::nullopt;
  return target.substr(prefix.size());
}

// Needs at least two colons, and only the first three split, so data may hold colons. For example,
// "5:1+::{"a":1}" gives type "5", id "1+", an empty endpoint and data {"a":1}. "1::" gives only a
// type, and "2:" gives nullopt.
std::optional<Packet> parsePacket(const std::string& frame) {
  const size_t c1 = frame.find(':');
  const size_t c2 = c1 == std::string::npos ? c1 : frame.find(':', c1 + 1);
  if (c2 == std::string::npos) return std::nullopt;
  const size_t c3 = frame.find(':', c2 + 1);
  Packet p;
  p.type = frame.substr(0, c1);
  p.id = frame.substr(c1 + 1, c2 - c1 - 1);
  p.endpoint = frame.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
  if (c3 != std::string::npos) p.data = frame.substr(c3 + 1);
  return p;
}

// Loading the certificate or key, binding or listening throws on failure. With port 0, port_ is
// read back from the bound endpoint.
Listener::Listener(const std::string& certFile, const std::string& keyFile, int port, bool reuseAddress) {
  tls_.use_certificate_chain_file(certFile);
  tls_.use_private_key_file(keyFile, ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor_.open(endpoint.protocol());
  if (reuseAddress) acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

// Does nothing when the thread never started or was already joined.
Listener::~Listener() { stop(nullptr); }

// The first accept is queued before the thread starts, so run() has work and does not return at
// once.
void Listener::start(std::function<void(tcp::socket)> onAccept) {
  onAccept_ = std::move(onAccept);
  accept();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kv-socketio09");
    io_.run();
  });
}

// Re-arms after each connection; an error, such as the acceptor being closed by stop(), ends the
// chain.
void Listener::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    onAccept_(std::move(socket));
    accept();
  });
}

// Posted so that closing the acceptor and beforeStop run on the io thread with every other
// handler; join then waits for the loop to end.
void Listener::stop(const std::function<void()>& beforeStop) {
  if (!thread_.joinable()) return;
  asio::post(io_, [this, beforeStop] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (beforeStop) beforeStop();
    io_.stop();
  });
  thread_.join();
}

Session::Session(Listener& listener, tcp::socket socket)
    : ws_(std::move(socket), listener.tls()), heartbeat_(listener.io()) {}

void Session::start() {
  // A 30-second deadline covers the TLS handshake and the request read, so a stalled client is cut
  // off.
  beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
  ws_.next_layer().async_handshake(ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    http::async_read(self->ws_.next_layer(), self->buffer_, self->request_,
                     [self](boost::system::error_code ec, size_t) {
                       if (!ec) self->onRequest();
                     });
  });
}

std::string Session::field(const char* name) const {
  auto it = request_.find(name);
  return it == request_.end() ? std::string() : std::string(it->value());
}

// The response lives in a shared_ptr held by the handler until async_write finishes; the socket is
// then shut down even if the write failed.
void Session::answer(unsigned status, std::string body) {
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(11);
  res->result(status);
  res->keep_alive(false);
  res->set(http::field::content_type, "text/plain");
  res->body() = std::move(body);
  res->prepare_payload();
  http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](boost::system::error_code, size_t) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
}

void Session::upgrade(size_t maxFrameBytes) {
  // The HTTP deadline is cleared because the WebSocket timeout option handles idle connections
  // from here on.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  if (maxFrameBytes > 0) ws_.read_message_max(maxFrameBytes);
  ws_.async_accept(request_, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return self->end();
    self->onOpen();
    self->scheduleHeartbeat();
    self->read();
  });
}

void Session::scheduleHeartbeat() {
  if (heartbeatPeriod_.count() <= 0 || closed_) return;
  heartbeat_.expires_after(heartbeatPeriod_);
  heartbeat_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    // cancel() in close, drop or end fails the wait, which ends the heartbeat chain.
    if (ec || self->closed_) return;
    self->send("2::");
    self->scheduleHeartbeat();
  });
}

void Session::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
    if (ec) {
      self->onReadError(ec);
      return self->end();
    }
    // The whole message is copied, then the buffer is emptied so the next read starts fresh.
    std::string frame = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    if (self->onFrame(frame)) self->read();
  });
}

// Only one async_write may be pending on the stream. writing_ marks it, and later frames wait in
// order in writes_.
void Session::send(std::string frame) {
  if (closed_) return;
  writes_.push_back(std::move(frame));
  if (!writing_) writeNext();
}

void Session::writeNext() {
  if (writes_.empty() || closed_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  ws_.text(true);
  // The frame stays at the front of writes_ until its write completes, so the buffer stays valid.
  ws_.async_write(asio::buffer(writes_.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
    if (ec) return self->end();
    self->writes_.pop_front();
    self->writeNext();
  });
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  heartbeat_.cancel();
  ws_.async_close(websocket::close_code::normal,
                  [self = shared_from_this()](boost::system::error_code) { self->onClosed(); });
}

// Closing the socket fails any pending read, whose handler then calls end().
void Session::drop() {
  closed_ = true;
  heartbeat_.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void Session::end() {
  closed_ = true;
  heartbeat_.cancel();
  onEnd();
}

}  // namespace kv::socketio09
