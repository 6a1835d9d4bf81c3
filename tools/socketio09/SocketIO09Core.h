// The common core of a socket.io 0.9 server on TLS at 127.0.0.1: the
// handshake and WebSocket paths, packet framing, the listening thread, and a
// session that reads the handshake GET or the WebSocket upgrade, answers
// plain-text HTTP, runs the WebSocket transport (queued text frames,
// heartbeats, close and drop). Servers build their handshake rules and what
// they do with each frame on top of it. Boost.Beast on one thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kv::socketio09 {

// The handshake answer: "sid:heartbeat:close:transports".
std::string handshakeBody(const std::string& sid, int heartbeatTimeout, int closeTimeout,
                          const std::string& transports);
// Whether target is the handshake GET, "/<resource>/1/" with or without a query.
bool isHandshakeTarget(const std::string& target, const std::string& resource);
// The session id of a WebSocket transport target "/<resource>/1/websocket/<sid>".
std::optional<std::string> websocketSid(const std::string& target, const std::string& resource);

// A packet "type:id:endpoint:data" (data and the colon before it optional).
struct Packet {
  std::string type;
  std::string id;
  std::string endpoint;
  std::string data;
};
std::optional<Packet> parsePacket(const std::string& frame);

// The io thread, the TLS context and the acceptor on 127.0.0.1.
class Listener {
 public:
  // port 0: any free port. Throws when it cannot listen.
  Listener(const std::string& certFile, const std::string& keyFile, int port, bool reuseAddress);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  boost::asio::io_context& io() { return io_; }
  boost::asio::ssl::context& tls() { return tls_; }

  // Accepts connections, each handed to onAccept on the io thread, and starts that thread.
  void start(std::function<void(boost::asio::ip::tcp::socket)> onAccept);
  // On the io thread: closes the acceptor, runs beforeStop, ends the loop; then joins the thread.
  void stop(const std::function<void()>& beforeStop);

 private:
  void accept();

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::function<void(boost::asio::ip::tcp::socket)> onAccept_;
  int port_ = 0;
};

// One connection: the TLS handshake, one HTTP request, then either a plain
// answer or the WebSocket transport. Lives on the io thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Listener& listener, boost::asio::ip::tcp::socket socket);
  virtual ~Session() = default;

  void start();
  // Queues a text frame; nothing once closed.
  void send(std::string frame);
  // A close frame with the normal code.
  void close();
  // Ends the TCP connection without a close frame.
  void drop();

 protected:
  using WS = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  // The request has been read (request()).
  virtual void onRequest() = 0;
  // The WebSocket transport is open; heartbeats and reading start after it.
  virtual void onOpen() {}
  // A text frame received; returns whether to read on.
  virtual bool onFrame(const std::string& frame) = 0;
  // Reading failed (the peer's close frame included), before end().
  virtual void onReadError(const boost::system::error_code&) {}
  // The close this side began has finished.
  virtual void onClosed() {}
  // The connection ended (read or write failed, or the upgrade failed).
  virtual void onEnd() {}

  const boost::beast::http::request<boost::beast::http::string_body>& request() const { return request_; }
  std::string field(const char* name) const;  // "" when absent
  // A plain-text answer, then the connection ends.
  void answer(unsigned status, std::string body);
  // Accepts the upgrade; maxFrameBytes 0 keeps the default limit.
  void upgrade(size_t maxFrameBytes = 0);
  // How often "2::" goes out once open; 0: never.
  void setHeartbeatPeriod(std::chrono::milliseconds period) { heartbeatPeriod_ = period; }
  void end();

  template <class T>
  std::shared_ptr<T> self() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

  WS ws_;
  bool closed_ = false;

 private:
  void scheduleHeartbeat();
  void read();
  void writeNext();

  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  boost::asio::steady_timer heartbeat_;
  std::chrono::milliseconds heartbeatPeriod_{0};
  std::deque<std::string> writes_;
  bool writing_ = false;
};

}  // namespace kv::socketio09
