#include "SocketIO09Server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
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

#include "TestCA.h"

namespace kv::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

bool equalNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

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
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string resource;
  std::atomic<int> nextSid{1};

  mutable std::mutex mutex;
  Script script;
  std::vector<Handshake> handshakes;
  std::vector<std::shared_ptr<Connection>> connections;  // recorded state, under mutex
  std::vector<std::weak_ptr<Session>> sessions;          // io thread only

  void accept();
};

struct Session : std::enable_shared_from_this<Session> {
  using WS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  SocketIO09Server::Impl* server;
  WS ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::shared_ptr<SocketIO09Server::Connection> record;
  SocketIO09Server::Script script;
  asio::steady_timer heartbeat;
  std::deque<std::string> writes;
  bool writing = false;
  bool closed = false;

  Session(SocketIO09Server::Impl* s, tcp::socket socket) : server(s), ws(std::move(socket), s->tls), heartbeat(s->io) {}

  void start() {
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    ws.next_layer().async_handshake(ssl::stream_base::server, [self =
                                                                   shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      http::async_read(self->ws.next_layer(), self->buffer, self->request,
                       [self](boost::system::error_code ec, size_t) { self->onRequest(ec); });
    });
  }

  void onRequest(boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(server->mutex);
      script = server->script;
    }
    const std::string target(request.target());
    if (websocket::is_upgrade(request)) return upgrade(target);
    SocketIO09Server::Handshake h;
    h.target = target;
    for (auto& f : request) h.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    {
      std::lock_guard lock(server->mutex);
      server->handshakes.push_back(h);
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->keep_alive(false);
    const std::string prefix = "/" + server->resource + "/1/";
    if (!target.starts_with(prefix + "?") && target != prefix) {
      res->result(http::status::not_found);
    } else if (script.handshakeStatus != 200) {
      res->result(static_cast<unsigned>(script.handshakeStatus));
      res->body() = "handshake refused";
    } else {
      res->result(http::status::ok);
      res->body() = "sid" + std::to_string(server->nextSid++) + ":" + std::to_string(script.heartbeatTimeout) + ":" +
                    std::to_string(script.closeTimeout) + ":" + script.transports;
    }
    res->set(http::field::content_type, "text/plain");
    res->prepare_payload();
    http::async_write(ws.next_layer(), *res, [self = shared_from_this(), res](boost::system::error_code, size_t) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  void upgrade(const std::string& target) {
    record = std::make_shared<SocketIO09Server::Connection>();
    record->target = target;
    {
      std::lock_guard lock(server->mutex);
      server->connections.push_back(record);
    }
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.async_accept(request, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->end();
      self->server->sessions.push_back(self);
      if (self->script.sendConnectOnOpen) self->send("1::");
      self->scheduleHeartbeat();
      self->read();
    });
  }

  void scheduleHeartbeat() {
    if (script.heartbeatPeriod.count() <= 0 || closed) return;
    heartbeat.expires_after(script.heartbeatPeriod);
    heartbeat.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->closed) return;
      self->send("2::");
      self->scheduleHeartbeat();
    });
  }

  void read() {
    ws.async_read(buffer, [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) {
        {
          std::lock_guard lock(self->server->mutex);
          self->record->closeCode = ec == websocket::error::closed ? static_cast<int>(self->ws.reason().code) : 1006;
        }
        return self->end();
      }
      std::string frame = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      {
        std::lock_guard lock(self->server->mutex);
        self->record->frames.push_back(frame);
        if (frame == "2::") self->record->heartbeatsReceived++;
      }
      if (frame.starts_with("1::") && frame.size() > 3 && self->script.echoNamespaceConnect) self->send(frame);
      self->read();
    });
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
    ws.async_close(websocket::close_code::normal, [self = shared_from_this()](boost::system::error_code) {});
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
    std::lock_guard lock(server->mutex);
    if (record) record->ended = true;
  }
};

void SocketIO09Server::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(this, std::move(socket))->start();
    accept();
  });
}

SocketIO09Server::SocketIO09Server(std::string resource)
    : SocketIO09Server(TestCA::shared().certFile(), TestCA::shared().keyFile(), std::move(resource)) {}

SocketIO09Server::SocketIO09Server(const std::string& certFile, const std::string& keyFile, std::string resource)
    : impl_(std::make_shared<Impl>()) {
  impl_->resource = std::move(resource);
  impl_->tls.use_certificate_chain_file(certFile);
  impl_->tls.use_private_key_file(keyFile, ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SocketIO09Server::~SocketIO09Server() { stop(); }

void SocketIO09Server::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->drop();
    impl->io.stop();
  });
  impl_->thread.join();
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
  for (auto& c : impl_->connections) out.push_back(*c);
  return out;
}

size_t SocketIO09Server::openConnections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<size_t>(
      std::count_if(impl_->connections.begin(), impl_->connections.end(), [](auto& c) { return !c->ended; }));
}

void SocketIO09Server::push(const std::string& frame) {
  asio::post(impl_->io, [impl = impl_.get(), frame] {
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->send(frame);
  });
}

void SocketIO09Server::closeAll() {
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->close();
  });
}

void SocketIO09Server::dropAll() {
  asio::post(impl_->io, [impl = impl_.get()] {
    for (auto& w : impl->sessions)
      if (auto s = w.lock()) s->drop();
  });
}

}  // namespace kv::test
