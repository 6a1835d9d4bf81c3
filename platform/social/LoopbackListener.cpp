#include "platform/social/LoopbackListener.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kv::social {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// A browser may open spare connections and leave them idle; none may keep
// the listener busy for long.
constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 1024;
}  // namespace

// Sessions and handlers refer to the Impl by plain pointer: it outlives the
// serving thread, and the io_context it owns destroys whatever is pending.
struct LoopbackListener::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  Handler handler;
  std::thread thread;
  uint16_t port = 0;
  std::atomic<bool> replied{false};  // the awaited reply is being written
  bool finished = false;             // listener thread only

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec || finished) return;
      std::make_shared<Session>(this, std::move(socket))->read();
      accept();
    });
  }

  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl* owner, tcp::socket socket) : owner(owner), stream(std::move(socket)) {
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
    }
    Impl* owner;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    http::response<http::string_body> response;
    bool done = false;

    void read() {
      stream.expires_after(kReadTimeout);
      http::async_read(stream, buffer, parser, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->respond();
      });
    }

    void respond() {
      // A request that arrives after the awaited one gets no answer.
      if (owner->finished) return close();
      const auto& req = parser.get();
      Reply reply;
      try {
        reply = owner->handler(std::string(req.method_string()), std::string(req.target()));
      } catch (...) {
        reply = Reply{500, "Internal error.\n", false, {}};
      }
      if (reply.done) {
        done = true;
        owner->finished = true;
        owner->replied = true;
        beast::error_code ignored;
        owner->acceptor.close(ignored);
      }
      if (reply.then) reply.then();
      response = {};
      response.version(req.version());
      response.result(static_cast<http::status>(reply.status));
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.set(http::field::cache_control, "no-store");
      response.set("Referrer-Policy", "no-referrer");
      response.keep_alive(false);
      response.body() = std::move(reply.body);
      response.prepare_payload();
      stream.expires_after(kWriteTimeout);
      http::async_write(stream, response, [self = shared_from_this()](beast::error_code, size_t) {
        self->close();
        if (self->done) self->owner->ioc.stop();
      });
    }

    void close() {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
    }
  };
};

LoopbackListener::LoopbackListener() : impl_(std::make_shared<Impl>()) {}

LoopbackListener::~LoopbackListener() { stop(); }

bool LoopbackListener::start(Handler handler, std::string* error) {
  if (impl_->thread.joinable()) {
    if (error) *error = "Already listening";
    return false;
  }
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = "Can't listen on 127.0.0.1: " + ec.message();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return false;
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->handler = std::move(handler);
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
  return true;
}

uint16_t LoopbackListener::port() const { return impl_->port; }

void LoopbackListener::stop() {
  if (!impl_->thread.joinable()) return;
  // Unless the awaited reply is on its way (its write stops the loop when
  // it ends), stop serving now.
  if (!impl_->replied) impl_->ioc.stop();
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
    return;
  }
  impl_->thread.join();
}

}  // namespace kv::social
