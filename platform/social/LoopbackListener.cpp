#include "platform/social/LoopbackListener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/dispatch/Queues.h"
#include "platform/foundation/Log.h"

namespace kv::social {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr size_t kBodyLimit = 1024;
// Out of descriptors (or kernel memory): wait, then accept again.
constexpr auto kFirstBackOff = std::chrono::milliseconds(20);
constexpr auto kLastBackOff = std::chrono::milliseconds(1000);

bool isResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }
}  // namespace

// Sessions and handlers refer to the Impl by plain pointer: it outlives the
// serving thread, and the io_context it owns destroys whatever is pending.
struct LoopbackListener::Impl {
  struct Session;

  explicit Impl(Limits limits) : limits(limits) {}
  ~Impl() { closing = true; }  // sessions the io_context destroys last must not call back

  // Before the io_context, so they outlive the sessions that context destroys.
  bool closing = false;
  // Sessions still reading their request, oldest first (listener thread).
  std::list<std::weak_ptr<Session>> reading;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer backOffTimer{ioc};
  Limits limits;
  Handler handler;
  std::thread thread;
  std::thread::id owner;  // the thread that started it, which alone stops it
  uint16_t port = 0;
  std::atomic<int> nativeFd{-1};
  std::atomic<bool> replied{false};  // the awaited reply is on its way or deferred
  // Listener thread only.
  bool finished = false;
  bool waiting = false;  // an accept wait is pending
  size_t active = 0;
  std::chrono::milliseconds backOff = kFirstBackOff;
  std::weak_ptr<Session> deferredSession;

  // Waits for a connection, then takes those queued, a round of places at a
  // time so that the connections already taken are served in between.
  // accept4 makes each socket close-on-exec in the same call, so no child
  // started on another thread meanwhile can inherit it.
  void accept() {
    if (finished || closing || waiting || !acceptor.is_open()) return;
    // Every place is answering: wait for one to end.
    if (active >= limits.maxConnections && !anyReading()) return;
    waiting = true;
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      waiting = false;
      if (finished || closing) return;
      if (ec == asio::error::operation_aborted) return;
      if (ec) return retryLater(ec.message().c_str());
      for (size_t taken = 0; taken < limits.maxConnections && !finished; ++taken) {
        if (active >= limits.maxConnections && !anyReading()) break;
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          const int err = errno;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
          return retryLater(strerror(err), isResourceShortage(err));
        }
        backOff = kFirstBackOff;
        beast::error_code assignError;
        tcp::socket socket(ioc);
        socket.assign(tcp::v4(), fd, assignError);
        if (!assignError) socket.non_blocking(true, assignError);
        if (assignError) {
          ::close(fd);
          continue;
        }
        auto session = std::make_shared<Session>(this, std::move(socket));
        ++active;
        session->readingAt = reading.insert(reading.end(), session);
        session->start();
        if (active > limits.maxConnections) makeRoom();
      }
      accept();
    });
  }

  void retryLater(const char* why, bool quiet = false) {
    if (!quiet) KV_LOG_WARN("Sign-in listener: accept failed (%s); trying again", why);
    backOffTimer.expires_after(backOff);
    backOff = std::min(backOff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastBackOff));
    backOffTimer.async_wait([this](beast::error_code ec) {
      if (!ec) accept();
    });
  }

  bool anyReading() {
    while (!reading.empty() && reading.front().expired()) reading.pop_front();
    return !reading.empty();
  }

  // Frees a place. What every waiting connection has sent is read first: a
  // request that is whole is answered, never dropped (a browser sends its
  // return in one go, and it may not have been read yet when a flood comes
  // in behind it); one that hung up or sent something unreadable goes. If
  // that frees nothing, the one that has sent the least goes, the longest
  // waiting of equals: a silent or a dribbling client, not the browser.
  void makeRoom() {
    std::vector<std::shared_ptr<Session>> waiting;
    for (const auto& entry : reading)
      if (auto session = entry.lock()) waiting.push_back(std::move(session));
    for (const auto& session : waiting) session->take();
    for (const auto& session : waiting) {
      if (session->complete) session->respond();
      else if (session->failed) session->drop();
    }
    if (active <= limits.maxConnections) return;
    std::shared_ptr<Session> least;
    for (const auto& entry : reading) {
      auto session = entry.lock();
      if (session && !session->complete && (!least || session->received < least->received)) least = session;
    }
    if (least) least->drop();
  }

  void sessionEnded() {
    if (closing) return;
    if (active > 0) --active;
    accept();
  }

  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl* owner, tcp::socket socket) : owner(owner), stream(std::move(socket)), deadline(owner->ioc) {
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
    }
    ~Session() {
      if (owner->closing) return;
      leaveReading();
      if (counted) owner->sessionEnded();
    }
    void leaveReading() {
      if (readingAt) owner->reading.erase(*std::exchange(readingAt, std::nullopt));
      deadline.cancel();
    }
    Impl* owner;
    // Its entry in the owner's list while it reads its request.
    std::optional<std::list<std::weak_ptr<Session>>::iterator> readingAt;
    bool counted = true;  // holds one of the owner's places
    beast::tcp_stream stream;
    asio::steady_timer deadline;
    beast::flat_buffer buffer{kHeaderLimit + kBodyLimit};
    http::request_parser<http::string_body> parser;
    size_t received = 0;    // bytes of the request read so far
    bool complete = false;  // the whole request is read
    bool failed = false;    // the peer hung up before it, or sent what cannot be read
    http::response<http::string_body> response;
    unsigned version = 11;
    bool done = false;
    bool answered = false;  // the (deferred) page has been written or is being written
    Reply fallback;
    std::unique_ptr<asio::steady_timer> deferTimer;

    // One deadline for the whole request, however its bytes trickle in.
    void start() {
      deadline.expires_after(owner->limits.request);
      deadline.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec && self->readingAt) self->close();
      });
      // What came with the connection is read at once.
      readable();
    }

    void readable() {
      if (!readingAt) return;
      take();
      if (complete) return respond();
      if (failed) return close();
      stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->readable();
      });
    }

    // Reads what has arrived, without waiting, and parses it.
    void take() {
      auto& socket = stream.socket();
      while (!complete && !failed) {
        const size_t room = buffer.max_size() - buffer.size();
        if (room == 0) {
          failed = true;
          break;
        }
        beast::error_code ec;
        const size_t n = socket.read_some(buffer.prepare(std::min<size_t>(room, 4096)), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec || n == 0) {
          failed = true;  // gone before its request was whole
          break;
        }
        buffer.commit(n);
        received += n;
        parse();
      }
    }

    void parse() {
      while (buffer.size() > 0 && !parser.is_done()) {
        beast::error_code ec;
        const size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more) break;
        if (ec) {
          failed = true;
          return;
        }
        if (used == 0) break;
      }
      complete = parser.is_done();
    }

    // Gives up its place now: for a newer connection, or because it is gone.
    void drop() {
      leaveReading();
      if (counted && owner->active > 0) --owner->active;
      counted = false;
      close();
    }

    void respond() {
      leaveReading();
      // A request that arrives after the awaited one gets no answer.
      if (owner->finished) return close();
      const auto& req = parser.get();
      version = req.version();
      Reply reply;
      try {
        reply = owner->handler(std::string(req.method_string()), std::string(req.target()));
      } catch (...) {
        reply = Reply{500, "Internal error.\n", false, {}, {}};
      }
      if (reply.done) {
        done = true;
        owner->finished = true;
        owner->replied = true;
        beast::error_code ignored;
        owner->acceptor.close(ignored);
        owner->nativeFd = -1;
        owner->backOffTimer.cancel();
        // Requests still coming in would get no answer: they end now.
        std::vector<std::shared_ptr<Session>> others;
        for (const auto& other : owner->reading)
          if (auto session = other.lock()) others.push_back(std::move(session));
        for (const auto& session : others) session->close();
      }
      if (reply.then) reply.then();
      if (done && reply.deferred) {
        // The browser waits for the page.
        fallback.status = reply.status;
        fallback.body = std::move(reply.body);
        owner->deferredSession = shared_from_this();
        deferTimer = std::make_unique<asio::steady_timer>(owner->ioc, owner->limits.deferredReply);
        deferTimer->async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->answerFallback();
        });
        std::weak_ptr<Session> weak = shared_from_this();
        asio::io_context* ioc = &owner->ioc;
        // Dispatched: called on this thread (the answer was already known) it
        // writes at once, before a stop() posted meanwhile can answer for it.
        auto respondLater = [weak, ioc](unsigned status, std::string body) {
          asio::dispatch(*ioc, [weak, status, body = std::move(body)]() mutable {
            if (auto self = weak.lock()) self->write(status, std::move(body));
          });
        };
        reply.deferred(std::move(respondLater));
        return;
      }
      write(reply.status, std::move(reply.body));
    }

    void answerFallback() { write(fallback.status, fallback.body); }

    void write(unsigned status, std::string body) {
      if (answered) return;
      answered = true;
      if (deferTimer) deferTimer->cancel();
      response = {};
      response.version(version);
      response.result(static_cast<http::status>(status));
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      response.set(http::field::cache_control, "no-store");
      response.set("Referrer-Policy", "no-referrer");
      response.keep_alive(false);
      response.body() = std::move(body);
      response.prepare_payload();
      stream.expires_after(kWriteTimeout);
      http::async_write(stream, response, [self = shared_from_this()](beast::error_code, size_t) {
        self->close();
        if (self->done) self->owner->ioc.stop();
      });
    }

    void close() {
      leaveReading();
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
    }
  };
};

LoopbackListener::LoopbackListener() : LoopbackListener(Limits{}) {}

LoopbackListener::LoopbackListener(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}

LoopbackListener::~LoopbackListener() { stop(); }

bool LoopbackListener::start(Handler handler, std::string* error) {
  if (impl_->thread.joinable()) {
    if (error) *error = "Already listening";
    return false;
  }
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Made close-on-exec from the start: a browser launched for the sign-in
  // must not keep the port open after the answer came (RFC 8252 §8.3).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) ec = beast::error_code(errno, boost::system::system_category());
  if (!ec) impl_->acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec && fd >= 0 && !impl_->acceptor.is_open()) ::close(fd);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = "Can't listen on 127.0.0.1: " + ec.message();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return false;
  }
  // A connection is handed over only once its first bytes are in (or
  // after a second without any): the browser's return then arrives whole
  // with its connection and cannot be taken for a silent one, and silent
  // connections take no place meanwhile.
  const int deferSeconds = 1;
  if (::setsockopt(impl_->acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds,
                   sizeof deferSeconds) != 0)
    KV_LOG_DEBUG("Sign-in listener: connections are handed over before their data (%s)", strerror(errno));
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->nativeFd = impl_->acceptor.native_handle();
  impl_->handler = std::move(handler);
  impl_->owner = std::this_thread::get_id();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] {
    kv::dispatch::nameCurrentThread("kv-sign-in");
    impl->ioc.run();
  });
  return true;
}

uint16_t LoopbackListener::port() const { return impl_->port; }

int LoopbackListener::nativeHandle() const { return impl_->nativeFd; }

kv::foundation::Backends::Slot<std::function<void()>>& LoopbackListener::stopWatchSlot() {
  static auto* slot = new kv::foundation::Backends::Slot<std::function<void()>>("social.listener-stop-watch", nullptr);
  return *slot;
}

void LoopbackListener::stop() {
  if (!impl_->thread.joinable()) return;
  if (auto watch = stopWatchSlot().get()) watch();
  // The join below would hold up whatever else that thread serves.
  if (std::this_thread::get_id() != impl_->owner)
    KV_LOG_WARN("Sign-in listener: stopped on a thread other than the one that started it");
  if (!impl_->replied) {
    impl_->ioc.stop();
  } else {
    // A deferred page still unanswered gets its fallback now; a page being
    // written stops the loop when the write ends.
    asio::post(impl_->ioc, [impl = impl_.get()] {
      if (auto session = impl->deferredSession.lock()) session->answerFallback();
    });
  }
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
    return;
  }
  impl_->thread.join();
  impl_->nativeFd = -1;
}

}  // namespace kv::social
