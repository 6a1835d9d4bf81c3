/*
 * Implements a socket.io client: text packets of the form "type:id:endpoint:data", an HTTPS
 * handshake that yields a session id, time-outs and transports, then a WebSocket over TLS.
 * SocketIOClient keeps its state on the main thread. It starts the handshake through HttpClient
 * and then hands a Session, which holds copies of its settings, to one shared Asio thread. The
 * Session runs resolve, connect, TLS, upgrade and a read loop, and reports back through postMain
 * to its weakly held owner. The server's connect packet flushes packets queued before it, and
 * every end reaches the delegate once, through deliverEnd.
 */
#include "platform/net/SocketIO.h"

#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/JsonText.h"
#include "platform/foundation/Log.h"

namespace kv::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// ---- packets --------------------------------------------------------------

namespace {

// Empty text counts as all digits, so an empty packet id or an empty handshake number passes.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string dumpJSON(const nlohmann::json& value) {
  // Invalid UTF-8 in a caller's text is replaced, never thrown over.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The packet type number indexes the table directly, 0 through 8; any other value gives "unknown".
const char* SocketIOPacket::typeName(int type) {
  static const char* names[] = {"disconnect", "connect", "heartbeat", "message", "json",
                                "event",      "ack",     "error",     "noop"};
  return type >= 0 && type <= 8 ? names[type] : "unknown";
}

// Example: an event with id "12", ackWithData and endpoint "/chat" starts with "5:12+:/chat:"
// followed by its data; with no data the last colon is left out, so a heartbeat is "2::".
std::string SocketIOPacket::encode() const {
  std::string out = std::to_string(type) + ":" + id + (ackWithData ? "+" : "") + ":" + endpoint;
  if (!data.empty()) out += ":" + data;
  return out;
}

// Needs two colons, a one-digit type from 0 to 8, and an id of digits with an optional trailing
// "+"; everything after a third colon is data, colons included. Example: "3:::a:b" gives type 3,
// an empty id and endpoint, and data "a:b"; "5:x::" is rejected for its id.
std::optional<SocketIOPacket> SocketIOPacket::decode(std::string_view text) {
  size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  size_t c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  std::string_view type = text.substr(0, c1);
  if (type.size() != 1 || type[0] < '0' || type[0] > '8') return std::nullopt;
  SocketIOPacket p;
  p.type = type[0] - '0';
  std::string_view id = text.substr(c1 + 1, c2 - c1 - 1);
  if (!id.empty() && id.back() == '+') {
    p.ackWithData = true;
    id.remove_suffix(1);
  }
  if (!allDigits(id)) return std::nullopt;
  p.id = std::string(id);
  std::string_view rest = text.substr(c2 + 1);
  size_t c3 = rest.find(':');
  // Without a third colon the whole rest is the endpoint and data stays empty, as in "1::/chat".
  p.endpoint = std::string(rest.substr(0, c3));
  if (c3 != std::string_view::npos) p.data = std::string(rest.substr(c3 + 1));
  if (p.type == kEvent) {
    // An event nested too deeply is no packet: its arguments would be
    // copied and logged one call per level.
    kv::foundation::JsonTextError error = kv::foundation::JsonTextError::kNone;
    auto j = kv::foundation::parseJsonText(p.data, &error);
    if (error == kv::foundation::JsonTextError::kTooDeep) return std::nullopt;
    // An event whose data does not yield an object is still returned, with name and args left at
    // their defaults.
    if (j && j->is_object()) {
      auto name = j->find("name");
      if (name != j->end() && name->is_string()) p.name = name->get<std::string>();
      auto args = j->find("args");
      if (args != j->end() && args->is_array()) p.args = std::move(*args);
    }
  }
  return p;
}

// A single argument that is not an array is wrapped: args 5 becomes [5]. data is built from the
// same name and args, so decode on the other side recovers them.
SocketIOPacket SocketIOPacket::event(const std::string& name, const nlohmann::json& args, const std::string& endpoint) {
  SocketIOPacket p;
  p.type = kEvent;
  p.endpoint = endpoint;
  p.name = name;
  p.args = args.is_array() ? args : nlohmann::json::array({args});
  p.data = dumpJSON(nlohmann::json{{"name", name}, {"args", p.args}});
  return p;
}

// Trailing spaces and line breaks are stripped, then exactly four colon-separated fields are
// required. Example: "abc:60:25:websocket,xhr-polling\r\n" gives sid "abc", heartbeat 60 s, close
// 25 s and two transports.
std::optional<SocketIOHandshake> SocketIOHandshake::parse(std::string_view body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t colon = body.find(':', pos);
    parts.push_back(body.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts.size() != 4 || parts[0].empty() || !allDigits(parts[1]) || !allDigits(parts[2])) return std::nullopt;
  // With at most six digits std::stol stays far inside its range and cannot throw.
  if (parts[1].size() > 6 || parts[2].size() > 6) return std::nullopt;
  SocketIOHandshake h;
  h.sid = std::string(parts[0]);
  // The session id becomes part of a path: it must stay one segment.
  if (h.sid.find_first_of("/?#% \t\r\n") != std::string::npos) return std::nullopt;
  // An empty field means 0; a heartbeat of 0 arms no heartbeat watchdog, and a close time-out of 0
  // falls back to closeLimit's default.
  h.heartbeatTimeout = std::chrono::seconds(parts[1].empty() ? 0 : std::stol(std::string(parts[1])));
  h.closeTimeout = std::chrono::seconds(parts[2].empty() ? 0 : std::stol(std::string(parts[2])));
  std::string_view list = parts[3];
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    // Empty entries, as in "websocket,,flashsocket", are skipped.
    if (!t.empty()) h.transports.emplace_back(t);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return h;
}

// ---- the I/O thread -------------------------------------------------------

namespace {

// One io_context runs on one thread for every session. The work guard keeps run() from returning
// while nothing is pending, so later posts are still processed.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  IoThread() {
    thread = std::thread([this] {
      kv::dispatch::nameCurrentThread("kv-socketio");
      io.run();
    });
  }
};

// Never destroyed: sockets of clients that live in static objects may still
// refer to it while the process exits.
asio::io_context& ioContext() {
  static IoThread* t = new IoThread();
  return t->io;
}

Error makeError(long code, std::string message) {
  return Error{SocketIOClient::kErrorDomain, code, std::move(message), {}};
}

// The text before "+" picks the reason: "0", "1" and "2" map to fixed texts, other text is passed
// on as it is, and empty text gives "error". Example: "2+0" gives "unauthorized".
std::string errorReason(const std::string& data) {
  static const char* reasons[] = {"transport not supported", "client not handshaken", "unauthorized"};
  std::string reason = data.substr(0, data.find('+'));
  if (reason.size() == 1 && reason[0] >= '0' && reason[0] <= '2') return reasons[reason[0] - '0'];
  return reason.empty() ? std::string("error") : reason;
}

// True for IPv4 and IPv6 literals; only names that are not addresses get a TLS server name in
// onConnect.
bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// One WebSocket connection; every member is used on the I/O thread only.
struct SocketIOClient::Session : std::enable_shared_from_this<SocketIOClient::Session> {
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Weak, so a report still queued for the main thread is dropped once the client is gone.
  std::weak_ptr<SocketIOClient> owner;
  std::string hostName;
  int port = 443;
  // The upgrade path, "/<resource>/1/websocket/<sid>", set by onHandshake.
  std::string target;
  std::string endpoint;
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::seconds heartbeatTimeout{0};
  std::chrono::seconds closeTimeout{0};
  size_t maxFrameBytes = kDefaultMaxFrameBytes;
  std::string caFile;

  ssl::context tls{ssl::context::tls_client};
  tcp::resolver resolver{ioContext()};
  std::unique_ptr<Stream> ws;
  asio::steady_timer watchdog{ioContext()};
  beast::flat_buffer buffer;
  // Outgoing frames in send order. The packet, when present, is handed back through deliverSent
  // once its frame is written; internal frames such as heartbeats, connect and disconnect carry
  // none.
  std::deque<std::pair<std::string, std::optional<SocketIOPacket>>> writes;
  bool writing = false;
  bool open = false;       // the upgrade succeeded
  bool connected = false;  // the server's connect packet for our endpoint arrived
  bool ended = false;      // nothing more is reported or sent
  bool closing = false;    // our disconnect is under way

  template <class F>
  void toOwner(F&& f) {
    kv::dispatch::postMain([weak = owner, f = std::forward<F>(f)]() mutable {
      if (auto o = weak.lock()) f(*o);
    });
  }

  // The watchdog armed here bounds the whole connect, from resolving and TLS to the upgrade and
  // the wait for the connect packet, because it is re-armed only once connected. A CA file that
  // cannot be loaded ends the session as an error before any network work.
  void start() {
    boost::system::error_code ec;
    tls.set_verify_mode(ssl::verify_peer);
    if (!caFile.empty()) tls.load_verify_file(caFile, ec);
    else tls.set_default_verify_paths(ec);
    if (ec) return fail(makeError(kErrorConnectionFailed, "cannot load the CA certificates: " + ec.message()), false);
    ws = std::make_unique<Stream>(ioContext(), tls);
    armWatchdog(connectTimeout);
    resolver.async_resolve(hostName, std::to_string(port),
                           [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type r) {
                             self->onResolve(ec, std::move(r));
                           });
  }

  void onResolve(boost::system::error_code ec, tcp::resolver::results_type results) {
    if (ended) return;
    if (ec) return fail(makeError(kErrorConnectionFailed, "cannot resolve " + hostName + ": " + ec.message()), false);
    // The TCP layer's own expiry bounds each step on top of the overall watchdog.
    beast::get_lowest_layer(*ws).expires_after(connectTimeout);
    beast::get_lowest_layer(*ws).async_connect(
        results,
        [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) { self->onConnect(ec); });
  }

  void onConnect(boost::system::error_code ec) {
    if (ended) return;
    if (ec) return fail(makeError(kErrorConnectionFailed, "cannot connect: " + ec.message()), false);
    // Asio makes sockets without the flag.
    const int fd = beast::get_lowest_layer(*ws).socket().native_handle();
    // Keeps the socket from being inherited by programs the process starts with exec.
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    auto& tlsStream = ws->next_layer();
    if (!isIPAddress(hostName)) SSL_set_tlsext_host_name(tlsStream.native_handle(), hostName.c_str());
    tlsStream.set_verify_mode(ssl::verify_peer);
    // The peer must present a chain that verifies and a certificate that matches hostName.
    tlsStream.set_verify_callback(ssl::host_name_verification(hostName));
    beast::get_lowest_layer(*ws).expires_after(connectTimeout);
    tlsStream.async_handshake(ssl::stream_base::client,
                              [self = shared_from_this()](boost::system::error_code ec) { self->onTLS(ec); });
  }

  void onTLS(boost::system::error_code ec) {
    if (ended) return;
    if (ec) return fail(makeError(kErrorConnectionFailed, "TLS handshake failed: " + ec.message()), false);
    // Once TLS is up the TCP expiry is dropped; the WebSocket handshake time-out and then the
    // heartbeat watchdog bound the connection, and the stream's own keep-alive pings and idle
    // time-out are off.
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout opt;
    opt.handshake_timeout = connectTimeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws->set_option(opt);
    ws->read_message_max(maxFrameBytes);
    ws->text(true);
    // IPv6 literals go in brackets and the port is added only when it is not 443. Example: "::1"
    // on 8443 gives "[::1]:8443".
    std::string hostHeader = hostName.find(':') != std::string::npos ? "[" + hostName + "]" : hostName;
    if (port != 443) hostHeader += ":" + std::to_string(port);
    ws->async_handshake(hostHeader, target,
                        [self = shared_from_this()](boost::system::error_code ec) { self->onUpgrade(ec); });
  }

  void onUpgrade(boost::system::error_code ec) {
    if (ended) return;
    if (ec) return fail(makeError(kErrorConnectionFailed, "WebSocket upgrade failed: " + ec.message()), false);
    open = true;
    read();
  }

  void read() {
    ws->async_read(buffer, [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(boost::system::error_code ec) {
    if (ended) return;
    // The second argument of fail picks the report: after the connect packet a failure is a
    // disconnect, before it an error.
    if (ec == websocket::error::closed) {
      return fail(makeError(kErrorConnectionClosed, "the server closed the connection"), connected);
    }
    if (ec == websocket::error::message_too_big) {
      return fail(makeError(kErrorConnectionFailed, "a frame exceeds " + std::to_string(maxFrameBytes) + " bytes"),
                  connected);
    }
    if (ec) return fail(makeError(kErrorConnectionFailed, "connection lost: " + ec.message()), connected);
    const bool text = ws->got_text();
    // The frame is copied out and the buffer emptied, so the next async_read starts with a clean
    // buffer.
    std::string frame = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // Anything heard from the server shows it is alive.
    if (connected) armWatchdog(heartbeatTimeout);
    // Binary frames are read and dropped; only text frames are decoded.
    if (text) handleFrame(frame);
    if (!ended) read();
  }

  void handleFrame(const std::string& frame) {
    auto packet = SocketIOPacket::decode(frame);
    if (!packet) {
      KV_LOG_WARN("socket.io: dropped an unreadable frame of %zu bytes", frame.size());
      return;
    }
    // A packet with no endpoint applies to every namespace.
    const bool ours = packet->endpoint.empty() || packet->endpoint == endpoint;
    switch (packet->type) {
      case SocketIOPacket::kHeartbeat: write("2::", std::nullopt); return;
      case SocketIOPacket::kConnect:
        // A repeated connect packet is ignored once connected.
        if (connected) return;
        if (!endpoint.empty() && packet->endpoint != endpoint) {
          // Joined the server; now the namespace, which answers with its own connect packet.
          SocketIOPacket join;
          join.type = SocketIOPacket::kConnect;
          join.endpoint = endpoint;
          write(join.encode(), std::nullopt);
          return;
        }
        connected = true;
        armWatchdog(heartbeatTimeout);
        toOwner([](SocketIOClient& c) { c.onSessionConnected(); });
        return;
      case SocketIOPacket::kDisconnect: {
        if (!ours) return;
        // The session is over, the WebSocket not yet: it is closed with a
        // close frame, and the server's answer is awaited briefly.
        ended = true;
        const Error error = makeError(kErrorServerDisconnected, "the server disconnected");
        toOwner([error](SocketIOClient& c) { c.deliverEnd(error, true); });
        // The wait for the server's close frame is capped at 2 s here, or at closeLimit when that
        // is shorter.
        return startClose(std::min<std::chrono::milliseconds>(closeLimit(), kServerCloseWait));
      }
      case SocketIOPacket::kError:
        if (!ours) return;
        // A server error ends the session as an error, never as a disconnect, with the raw data
        // kept under "data".
        return fail(Error{kErrorDomain, kErrorServerError, errorReason(packet->data), {{"data", packet->data}}}, false);
      case SocketIOPacket::kMessage:
      case SocketIOPacket::kJSON:
      case SocketIOPacket::kEvent:
        if (!ours) return;
        toOwner([p = std::move(*packet)](SocketIOClient& c) { c.deliverPacket(p); });
        return;
      default:  // acks of nothing we asked for, noops
        return;
    }
  }

  // Cancelling first makes the old wait complete with an error code, which its handler ignores. A
  // limit of zero or less arms nothing, so a heartbeat time-out of 0 turns heartbeat checks off.
  void armWatchdog(std::chrono::milliseconds limit) {
    watchdog.cancel();
    if (limit.count() <= 0) return;
    watchdog.expires_after(limit);
    watchdog.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended) return;
      if (self->connected) self->fail(makeError(kErrorHeartbeatTimeout, "no heartbeat from the server in time"), true);
      else self->fail(makeError(kErrorConnectionFailed, "connecting timed out"), false);
    });
  }

  void write(std::string text, std::optional<SocketIOPacket> report) {
    // Writes before the upgrade or after the end are dropped. Only one async_write is outstanding
    // at a time, as Beast's stream requires, so the others wait in writes.
    if (ended || !open) return;
    writes.emplace_back(std::move(text), std::move(report));
    if (!writing) writeNext();
  }

  void writeNext() {
    if (writes.empty() || ended) {
      writing = false;
      // During our own close the closing handshake starts only when the queue has drained, so the
      // disconnect packet queued by close goes out first.
      if (closing && !ended) startClose();
      return;
    }
    writing = true;
    // The buffer refers to the front element, which a deque keeps in place while others are
    // appended, until onWritten pops it.
    ws->async_write(asio::buffer(writes.front().first),
                    [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(boost::system::error_code ec) {
    if (ended) return;
    if (ec) {
      writing = false;
      return fail(makeError(kErrorConnectionFailed, "sending failed: " + ec.message()), connected);
    }
    auto done = std::move(writes.front());
    writes.pop_front();
    if (done.second) toOwner([p = std::move(*done.second)](SocketIOClient& c) { c.deliverSent(p); });
    writeNext();
  }

  // Our own disconnect: a disconnect packet, then the closing handshake,
  // bounded by the close time-out; nothing more is reported.
  void close() {
    if (ended || closing) return;
    closing = true;
    // Before the upgrade there is nothing to tell the server, so the socket is simply shut.
    if (!open) return shutdown();
    SocketIOPacket bye;
    bye.type = SocketIOPacket::kDisconnect;
    bye.endpoint = endpoint;
    writes.emplace_back(bye.encode(), std::nullopt);
    if (!writing) writeNext();
  }

  // How long our closing handshake may wait for the server's close frame.
  std::chrono::milliseconds closeLimit() const {
    // Example: a close time-out of 25 s gives 25000 ms; 0 from the handshake gives 10000 ms.
    return closeTimeout.count() > 0 ? std::chrono::milliseconds(closeTimeout) : std::chrono::milliseconds(10000);
  }
  static constexpr std::chrono::milliseconds kServerCloseWait{2000};

  void startClose() { startClose(closeLimit()); }
  void startClose(std::chrono::milliseconds limit) {
    // ended is set first so that no handler reports anything more. The handshake time-out bounds
    // how long async_close may wait, and the socket is closed whatever its outcome.
    ended = true;
    watchdog.cancel();
    websocket::stream_base::timeout opt;
    opt.handshake_timeout = limit;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws->set_option(opt);
    ws->async_close(websocket::close_code::normal, [self = shared_from_this()](boost::system::error_code) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*self->ws).socket().close(ignored);
    });
  }

  void shutdown() {
    // Cancels the resolver, the watchdog and the socket; the handlers of their pending operations
    // then see ended and return.
    ended = true;
    watchdog.cancel();
    resolver.cancel();
    if (ws) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    }
  }

  void fail(const Error& error, bool asDisconnect) {
    // At most one end is reported per session, since shutdown sets ended.
    if (ended) return;
    shutdown();
    toOwner([error, asDisconnect](SocketIOClient& c) { c.deliverEnd(error, asDisconnect); });
  }
};

// ---- the client (main thread) ----------------------------------------------

SocketIOClient::SocketIOClient(std::weak_ptr<SocketIOClientDelegate> delegate) : delegate_(std::move(delegate)) {}

std::shared_ptr<SocketIOClient> SocketIOClient::create(std::weak_ptr<SocketIOClientDelegate> delegate) {
  // Clients are made only through shared_ptr, because connectToHost and deliverEnd call
  // shared_from_this.
  return std::shared_ptr<SocketIOClient>(new SocketIOClient(std::move(delegate)));
}

SocketIOClient::~SocketIOClient() {
  // The close runs on the I/O thread and its lambda holds the session, not the client, so it
  // completes after the client is gone and reports nothing.
  if (handshakeTask_) handshakeTask_->cancel();
  if (auto s = session_) asio::post(ioContext(), [s] { s->close(); });
}

void SocketIOClient::connectToHost(const std::string& host, int port, const std::string& query,
                                   const std::string& endpoint) {
  // Only the first call does anything. Example: host "[::1]" with port 8443 gives hostName_ "::1"
  // and host_ "[::1]:8443"; a port of 0 or less connects to 443 and leaves the port out of host_.
  if (started_) return;
  started_ = true;
  connecting_ = true;
  hostName_ = host;
  if (hostName_.size() > 2 && hostName_.front() == '[' && hostName_.back() == ']')
    hostName_ = hostName_.substr(1, hostName_.size() - 2);
  port_ = port > 0 ? port : 443;
  endpoint_ = endpoint;
  const std::string urlHost = hostName_.find(':') != std::string::npos ? "[" + hostName_ + "]" : hostName_;
  host_ = urlHost + (port > 0 ? ":" + std::to_string(port) : "");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  handshakeURL_ = "https://" + host_ + "/" + resource_ + "/1/?t=" + std::to_string(ms) + query;
  // A bad host is reported as an error, posted to the main queue so the delegate is never called
  // from inside connectToHost.
  if (hostName_.empty() || hostName_.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    auto self = shared_from_this();
    kv::dispatch::postMain([self] { self->deliverEnd(makeError(kErrorBadHost, "no usable host"), false); });
    return;
  }
  HttpRequest request;
  request.url = handshakeURL_;
  request.headers = headers_;
  request.timeout = connectTimeout_;
  std::weak_ptr<SocketIOClient> weak = shared_from_this();
  // The completion holds the client weakly, so a pending handshake does not keep it alive.
  handshakeTask_ = HttpClient::shared().start(std::move(request), [weak](const std::shared_ptr<HttpTask>& task) {
    if (auto self = weak.lock()) self->onHandshake(task);
  });
}

void SocketIOClient::onHandshake(const std::shared_ptr<HttpTask>& task) {
  // Every failure below ends the client as an error, never as a disconnect.
  handshakeTask_.reset();
  if (ended_) return;
  if (task->error()) {
    Error e = makeError(kErrorHandshakeFailed, "handshake failed: " + task->error()->description());
    return deliverEnd(e, false);
  }
  const HttpResponse& response = *task->response();
  if (response.status != 200) {
    Error e = makeError(kErrorHandshakeFailed, "handshake answered with status " + std::to_string(response.status));
    e.userInfo["status"] = std::to_string(response.status);
    return deliverEnd(e, false);
  }
  auto handshake = SocketIOHandshake::parse(response.body);
  if (!handshake) return deliverEnd(makeError(kErrorHandshakeFailed, "unreadable handshake answer"), false);
  if (std::find(handshake->transports.begin(), handshake->transports.end(), "websocket") ==
      handshake->transports.end()) {
    return deliverEnd(makeError(kErrorTransportsNotSupported, "the server offers no websocket transport"), false);
  }
  sid_ = handshake->sid;
  // The session gets copies of every setting it needs, because it runs on the I/O thread and never
  // reads the client's fields.
  auto session = std::make_shared<Session>();
  session->owner = weak_from_this();
  session->hostName = hostName_;
  session->port = port_;
  session->target = "/" + resource_ + "/1/websocket/" + sid_;
  session->endpoint = endpoint_;
  session->connectTimeout = connectTimeout_;
  session->heartbeatTimeout = handshake->heartbeatTimeout;
  session->closeTimeout = handshake->closeTimeout;
  session->maxFrameBytes = maxFrameBytes_;
  session->caFile = HttpClient::caFile();
  session_ = session;
  asio::post(ioContext(), [session] { session->start(); });
}

void SocketIOClient::onSessionConnected() {
  if (ended_) return;
  connecting_ = false;
  connected_ = true;
  // Packets queued while connecting are sent in their order before the delegate hears of the
  // connection.
  auto queued = std::move(queued_);
  queued_.clear();
  for (auto& p : queued) send(std::move(p));
  if (auto d = delegate_.lock()) d->socketIODidConnect(*this);
}

void SocketIOClient::disconnect() {
  // The client ends at once: ended_ makes every later report a no-op, so no delegate call follows
  // a disconnect asked for by the caller.
  if (ended_) return;
  ended_ = true;
  connecting_ = false;
  connected_ = false;
  queued_.clear();
  if (handshakeTask_) {
    handshakeTask_->cancel();
    handshakeTask_.reset();
  }
  if (auto s = session_) asio::post(ioContext(), [s] { s->close(); });
}

void SocketIOClient::send(SocketIOPacket packet) {
  if (ended_) return;
  // Before the connect packet, packets wait in queued_, up to kMaxQueuedPackets; any beyond that
  // are dropped without notice.
  if (!connected_) {
    if (queued_.size() < kMaxQueuedPackets) queued_.push_back(std::move(packet));
    return;
  }
  auto s = session_;
  if (!s) return;
  std::string text = packet.encode();
  // The text is encoded on the main thread and queued on the I/O thread, where the session writes
  // it and hands the packet back once sent.
  asio::post(ioContext(), [s, text = std::move(text), packet = std::move(packet)]() mutable {
    s->write(std::move(text), std::move(packet));
  });
}

void SocketIOClient::sendEvent(const std::string& name, const nlohmann::json& args) {
  send(SocketIOPacket::event(name, args, endpoint_));
}

void SocketIOClient::sendMessage(const std::string& text) {
  SocketIOPacket p;
  p.type = SocketIOPacket::kMessage;
  p.endpoint = endpoint_;
  p.data = text;
  send(std::move(p));
}

void SocketIOClient::sendJSON(const nlohmann::json& value) {
  SocketIOPacket p;
  p.type = SocketIOPacket::kJSON;
  p.endpoint = endpoint_;
  p.data = dumpJSON(value);
  send(std::move(p));
}

void SocketIOClient::deliverPacket(const SocketIOPacket& packet) {
  // The session forwards packets for our endpoint even before the connect packet; those, and any
  // after the end, are dropped here.
  if (ended_ || !connected_) return;
  auto d = delegate_.lock();
  if (!d) return;
  switch (packet.type) {
    case SocketIOPacket::kMessage: d->socketIODidReceiveMessage(*this, packet); break;
    case SocketIOPacket::kJSON: d->socketIODidReceiveJSON(*this, packet); break;
    case SocketIOPacket::kEvent: d->socketIODidReceiveEvent(*this, packet); break;
    default: break;
  }
}

void SocketIOClient::deliverSent(const SocketIOPacket& packet) {
  if (ended_) return;
  if (auto d = delegate_.lock()) d->socketIODidSendMessage(*this, packet);
}

void SocketIOClient::deliverEnd(const Error& error, bool asDisconnect) {
  // The only path by which an end reaches the delegate, at most once per client because ended_
  // guards it.
  if (ended_) return;
  ended_ = true;
  connecting_ = false;
  connected_ = false;
  queued_.clear();
  // Keeps the client alive through the delegate call, which may drop it.
  auto self = shared_from_this();
  auto d = delegate_.lock();
  if (!d) return;
  if (asDisconnect) d->socketIODidDisconnect(*this, error);
  else d->socketIOOnError(*this, error);
}

}  // namespace kv::net
