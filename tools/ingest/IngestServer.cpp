/*
 * Runs a blocking TLS WebSocket server: one thread accepts connections, and each connection gets a
 * worker thread. The worker does the TLS handshake, reads the raw request head and asks the policy
 * for an answer. It then either writes an error or redirect response by hand, or upgrades through
 * Beast and reads messages until the close. All shared state, including the Session objects the
 * workers fill in, sits under one mutex, and every change notifies the condition variable that
 * waitForEnded waits on. stop() wakes every thread by shutting its socket down, then joins them.
 */
#include "tools/ingest/IngestServer.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kv::ingest {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Lengths are compared first, then each character through tolower; the cast to unsigned char keeps
// bytes above 127 out of tolower's undefined range.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only the status text of the response line; any status not listed is sent as "Status".
std::string reasonFor(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Splits a raw head into request line, header block and fields.
UpgradeRequest parseHead(const std::string& head) {
  UpgradeRequest r;
  r.head = head;
  size_t eol = head.find("\r\n");
  r.requestLine = head.substr(0, eol);
  // For "GET /live?x=1 HTTP/1.1\r\nHost: a\r\n\r\n" the first space is at 3 and the last at 13, so
  // target is "/live?x=1"; a request line with a single space leaves target empty.
  size_t sp1 = r.requestLine.find(' ');
  size_t sp2 = r.requestLine.rfind(' ');
  if (sp1 != std::string::npos && sp2 > sp1) r.target = r.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t start = eol == std::string::npos ? head.size() : eol + 2;
  // The head ends in the blank line, so only its final CR LF is dropped and each header line keeps
  // its own; the example above gives the block "Host: a\r\n".
  size_t end = head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0 ? head.size() - 2 : head.size();
  if (start < end) r.headerBlock = head.substr(start, end - start);
  size_t pos = 0;
  while (pos < r.headerBlock.size()) {
    size_t e = r.headerBlock.find("\r\n", pos);
    if (e == std::string::npos) e = r.headerBlock.size();
    std::string line = r.headerBlock.substr(pos, e - pos);
    // Lines without a colon are skipped; spaces and tabs before a value are stripped, those after
    // it are kept.
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      size_t v = value.find_first_not_of(" \t");
      r.fields.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : value.substr(v));
    }
    pos = e + 2;
  }
  return r;
}

// Whether a Sec-WebSocket-Key is the Base64 text of 16 bytes (RFC 6455
// 4.1): 22 digits of the alphabet and "==".
bool isValidWebSocketKey(const std::string& key) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || key.compare(22, 2, "==") != 0) return false;
  // '=' is not in the alphabet, so the first foreign character being at 22 means all 22 before it
  // are Base64 digits.
  return key.find_first_not_of(kAlphabet) == 22;
}

}  // namespace

// An absent field and a field with an empty value both give ""; count() tells them apart.
std::string UpgradeRequest::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (equalNoCase(k, name)) return v;
  return {};
}

size_t UpgradeRequest::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return equalNoCase(f.first, name); }));
}

// Empty when the answer did not keep frames, even if bytes were received.
std::string Session::stream() const {
  std::string out;
  for (const auto& f : binaryFrames) out += f;
  return out;
}

struct IngestServer::Impl {
  net::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  // Guards policy, sessions, workers, openFds, stopping and every Session reached through
  // sessions.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Policy policy;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::thread> workers;
  std::vector<int> openFds;
  std::thread acceptThread;
  bool stopping = false;

  template <class F>
  void update(const std::shared_ptr<Session>& s, F&& f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      f(*s);
    }
    changed.notify_all();
  }

  void acceptLoop() {
    pthread_setname_np(pthread_self(), "kv-ingest");
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      // The lock is taken only after accept returns, so a blocked accept never holds it.
      acceptor.accept(socket, ec);
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping || ec) {
        // A shut-down or closed acceptor reports bad_descriptor or invalid_argument and ends the
        // loop; other accept errors are retried. A connection accepted while stopping is closed
        // when socket goes out of scope.
        if (stopping || ec == net::error::bad_descriptor || ec == net::error::invalid_argument) return;
        continue;
      }
      auto session = std::make_shared<Session>();
      // Ids count from 1 in arrival order, so a session's index for writeStream is id - 1.
      session->id = static_cast<int>(sessions.size()) + 1;
      sessions.push_back(session);
      openFds.push_back(socket.native_handle());
      workers.emplace_back([this, session, sock = std::move(socket)]() mutable {
        pthread_setname_np(pthread_self(), "kv-ingest-conn");
        serve(session, std::move(sock));
      });
    }
  }

  // Only the first error is kept, and an empty error marks an ending by close frame. Once fd is
  // removed, stop() no longer shuts down that descriptor number.
  void finish(const std::shared_ptr<Session>& s, int fd, const std::string& error) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      s->ended = true;
      if (!error.empty() && s->error.empty()) s->error = error;
      openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
    }
    changed.notify_all();
  }

  void serve(std::shared_ptr<Session> s, tcp::socket socket) {
    int fd = socket.native_handle();
    boost::system::error_code ec;
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls);
    auto& stream = ws.next_layer();
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return finish(s, fd, "TLS handshake: " + ec.message());

    std::string raw;
    // At most 65536 bytes are read looking for the blank line; a longer head ends the session with
    // an error. n counts up to and including the delimiter.
    size_t n = net::read_until(stream, net::dynamic_buffer(raw, 65536), "\r\n\r\n", ec);
    if (ec) return finish(s, fd, "reading the request: " + ec.message());
    UpgradeRequest request = parseHead(raw.substr(0, n));
    Policy p;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Copied under the lock and called without it, so a slow policy does not block other
      // connections or setPolicy.
      p = policy;
    }
    Answer answer = p ? p(request) : Answer::accept();
    // As standards-compliant WebSocket servers do: a key that is not the
    // Base64 text of 16 bytes is a bad request, whatever the policy says.
    if (answer.status == 101 && !isValidWebSocketKey(request.field("Sec-WebSocket-Key"))) answer = Answer::reject(400);
    // Recorded before any reply goes out, so observers see the request even when the rest fails.
    update(s, [&](Session& x) {
      x.request = request;
      x.answer = answer;
    });

    if (answer.status != 101) {
      // Written by hand, with no body and Connection: close; the session's error then reads, for
      // example, "answered 403".
      std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonFor(answer.status) + "\r\n";
      if (!answer.location.empty()) response += "Location: " + answer.location + "\r\n";
      response += "Content-Length: 0\r\nConnection: close\r\n\r\n";
      net::write(stream, net::buffer(response), ec);
      boost::system::error_code ignored;
      stream.shutdown(ignored);
      return finish(s, fd, "answered " + std::to_string(answer.status));
    }

    http::request_parser<http::empty_body> parser;
    parser.eager(true);
    // The head was read by hand, so it is fed to Beast through a parser; accept() then upgrades
    // from this request instead of reading it from the socket.
    parser.put(net::buffer(request.head), ec);
    if (ec || !parser.is_done()) return finish(s, fd, "unparsable request: " + ec.message());
    std::string protocol = request.field("Sec-WebSocket-Protocol");
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, "kvwp");
    }));
    // A single message above 64 MiB makes read fail and ends the session.
    ws.read_message_max(64 * 1024 * 1024);
    // Seen as it arrives: a client that closes its socket right after the
    // close frame makes Beast's close reply fail, which hides the frame.
    ws.control_callback([this, s, &ws](websocket::frame_type kind, boost::beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      int code = static_cast<int>(ws.reason().code);
      update(s, [&](Session& x) {
        x.closeReceived = true;
        x.closeCode = code;
      });
    });
    ws.accept(parser.get(), ec);
    if (ec) return finish(s, fd, "upgrade refused: " + ec.message());
    update(s, [](Session& x) { x.upgraded = true; });

    std::ofstream out;
    // The file is truncated at the upgrade and flushed after each binary message, so it stays
    // current while the session runs.
    if (!answer.saveTo.empty()) out.open(answer.saveTo, std::ios::binary | std::ios::trunc);
    boost::beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer, ec);
      // A close frame ends the session with no error.
      if (ec == websocket::error::closed) return finish(s, fd, {});
      if (ec) return finish(s, fd, "reading frames: " + ec.message());
      std::string payload = boost::beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      bool binary = ws.got_binary();
      if (binary && out.is_open()) {
        out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
        out.flush();
      }
      update(s, [&](Session& x) {
        if (binary) {
          ++x.binaryFrameCount;
          x.bytesReceived += payload.size();
          if (answer.keepFrames) x.binaryFrames.push_back(std::move(payload));
        } else {
          x.otherFrames++;
        }
      });
    }
  }
};

// Certificate and key are loaded before the socket opens; the asio calls used here throw when they
// fail, so the constructor throws.
IngestServer::IngestServer(const std::string& certFile, const std::string& keyFile, Policy policy, int port)
    : impl_(std::make_unique<Impl>()) {
  impl_->policy = std::move(policy);
  impl_->tls.use_certificate_chain_file(certFile);
  impl_->tls.use_private_key_file(keyFile, ssl::context::pem);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With port 0 the system picks the port; local_endpoint reads back the one it chose.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

IngestServer::~IngestServer() { stop(); }

std::string IngestServer::url(const std::string& path) const {
  return "kvwp://127.0.0.1:" + std::to_string(port_) + path;
}

void IngestServer::setPolicy(Policy policy) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->policy = std::move(policy);
}

// Copies every Session under the lock, kept frames included, so the copy can be large.
std::vector<Session> IngestServer::sessions() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<Session> out;
  for (const auto& s : impl_->sessions) out.push_back(*s);
  return out;
}

size_t IngestServer::sessionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->sessions.size();
}

bool IngestServer::waitForEnded(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Counts ended sessions among those accepted so far; a count of 0 is true at once.
  return impl_->changed.wait_for(lock, timeout, [&] {
    size_t ended = 0;
    for (const auto& s : impl_->sessions) ended += s->ended ? 1 : 0;
    return ended >= count;
  });
}

bool IngestServer::writeStream(size_t index, const std::string& path) const {
  std::string data;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (index >= impl_->sessions.size()) return false;
    // The stream is copied under the lock and written to disk outside it.
    data = impl_->sessions[index]->stream();
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

void IngestServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // shutdown() wakes a blocked accept or read at once, from any thread.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  // The accept thread is joined before the workers are taken, so no new worker can be added after
  // the swap.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, since each worker still takes it in finish() and update().
  for (auto& t : workers)
    if (t.joinable()) t.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace kv::ingest
