// A socket.io client of protocol version 0.9, secure connections only.
//
// Connecting is the 0.9 handshake (an HTTPS GET of
// "/<resource>/1/?t=<ms>" answered "sid:heartbeat:close:transports"), made
// with the process's HTTP client and so with its CA setting, then the
// WebSocket transport at "/<resource>/1/websocket/<sid>" over TLS, with the
// peer's certificate and host name checked against the same CA source.
// Heartbeats are echoed; a server silent for longer than its heartbeat
// time-out counts as gone, and a closing handshake waits at most its close
// time-out. Inbound frames are capped in size and never throw when they
// cannot be read.
//
// All I/O runs on one thread of the process; every delegate call runs on the
// main queue. After disconnect() the client calls its delegate no more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/HttpClient.h"

namespace kv::net {

// One 0.9 packet: "type:id:endpoint:data".
struct SocketIOPacket {
  enum Type : int {
    kDisconnect = 0,
    kConnect = 1,
    kHeartbeat = 2,
    kMessage = 3,
    kJSON = 4,
    kEvent = 5,
    kAck = 6,
    kError = 7,
    kNoop = 8,
  };
  int type = kNoop;
  std::string id;            // message id; "" when none
  bool ackWithData = false;  // the id ended in "+"
  std::string endpoint;
  std::string data;

  // For an event: its "name" and "args" (an array; empty when absent).
  std::string name;
  nlohmann::json args = nlohmann::json::array();

  std::string encode() const;
  // None when the text is not a packet of a known type.
  static std::optional<SocketIOPacket> decode(std::string_view text);
  // An event packet whose data is {"name": name, "args": args}.
  static SocketIOPacket event(const std::string& name, const nlohmann::json& args, const std::string& endpoint);
  // Type name for log lines ("event", "heartbeat", ...).
  static const char* typeName(int type);
};

// The handshake answer.
struct SocketIOHandshake {
  std::string sid;
  std::chrono::seconds heartbeatTimeout{0};  // 0: the server sends no heartbeats
  std::chrono::seconds closeTimeout{0};
  std::vector<std::string> transports;

  static std::optional<SocketIOHandshake> parse(std::string_view body);
};

class SocketIOClient;

// Every call runs on the main queue. The packet's data is as it arrived.
class SocketIOClientDelegate {
 public:
  virtual ~SocketIOClientDelegate() = default;
  virtual void socketIODidConnect(SocketIOClient& client) {}
  // The connection ended (the server's disconnect packet, the transport
  // closing or failing, the server falling silent).
  virtual void socketIODidDisconnect(SocketIOClient& client, const Error& error) {}
  virtual void socketIODidReceiveMessage(SocketIOClient& client, const SocketIOPacket& packet) {}
  virtual void socketIODidReceiveJSON(SocketIOClient& client, const SocketIOPacket& packet) {}
  virtual void socketIODidReceiveEvent(SocketIOClient& client, const SocketIOPacket& packet) {}
  virtual void socketIODidSendMessage(SocketIOClient& client, const SocketIOPacket& packet) {}
  // Connecting failed (handshake, transport, TLS) or the server sent an
  // error packet; the connection is over either way.
  virtual void socketIOOnError(SocketIOClient& client, const Error& error) {}
};

class SocketIOClient : public std::enable_shared_from_this<SocketIOClient> {
 public:
  static constexpr const char* kErrorDomain = "kv.socketio";
  enum ErrorCode : long {
    kErrorHandshakeFailed = -1,         // the handshake was answered with an error status or unreadable text
    kErrorTransportsNotSupported = -2,  // the server offers no WebSocket transport
    kErrorServerDisconnected = -3,      // the server sent a disconnect packet
    kErrorHeartbeatTimeout = -4,        // nothing heard within the heartbeat time-out
    kErrorConnectionClosed = -5,        // the WebSocket was closed
    kErrorConnectionFailed = -6,        // TCP, TLS, upgrade or read/write failure
    kErrorServerError = -7,             // the server sent an error packet
    kErrorBadHost = -8,                 // no host given
  };

  // Frames larger than this end the connection.
  static constexpr size_t kDefaultMaxFrameBytes = 1u << 20;

  // The delegate is held weakly.
  static std::shared_ptr<SocketIOClient> create(std::weak_ptr<SocketIOClientDelegate> delegate);
  ~SocketIOClient();
  SocketIOClient(const SocketIOClient&) = delete;
  SocketIOClient& operator=(const SocketIOClient&) = delete;

  // Settings, read when connecting.
  void setResourceName(std::string resource) { resource_ = std::move(resource); }
  const std::string& resourceName() const { return resource_; }
  // Headers of the handshake request (besides the client's own).
  void setHandshakeHeaders(HttpHeaders headers) { headers_ = std::move(headers); }
  const HttpHeaders& handshakeHeaders() const { return headers_; }
  void setMaxFrameBytes(size_t bytes) { maxFrameBytes_ = bytes; }
  // Bounds the handshake and the opening of the transport.
  void setConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }

  // Starts connecting to host ("name", "name:port" or "[v6]:port"; port 0
  // or none: 443). query: appended to the handshake URL as it is ("&a=b" or
  // ""). endpoint: the namespace to join ("" for none). Main thread only;
  // a client connects once.
  void connectToHost(const std::string& host, int port, const std::string& query, const std::string& endpoint);
  // Sends a disconnect packet and closes the connection; the delegate is
  // not called again. Main thread only.
  void disconnect();

  // Packets sent before the connection is up wait for it (at most
  // kMaxQueuedPackets; later ones are dropped); after it ended they are
  // dropped. Main thread only.
  void sendEvent(const std::string& name, const nlohmann::json& args);
  void sendMessage(const std::string& text);
  void sendJSON(const nlohmann::json& value);
  static constexpr size_t kMaxQueuedPackets = 256;

  bool isConnected() const { return connected_; }
  bool isConnecting() const { return connecting_; }
  const std::string& host() const { return host_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& sid() const { return sid_; }
  // The handshake URL of the last connect ("" before).
  const std::string& handshakeURL() const { return handshakeURL_; }

  struct Session;

 private:
  explicit SocketIOClient(std::weak_ptr<SocketIOClientDelegate> delegate);
  void send(SocketIOPacket packet);
  void onHandshake(const std::shared_ptr<HttpTask>& task);
  void onSessionConnected();
  // Main-thread handlers of what the session reports.
  void deliverPacket(const SocketIOPacket& packet);
  void deliverSent(const SocketIOPacket& packet);
  void deliverEnd(const Error& error, bool asDisconnect);

  std::weak_ptr<SocketIOClientDelegate> delegate_;
  std::string resource_ = "socket.io";
  HttpHeaders headers_;
  size_t maxFrameBytes_ = kDefaultMaxFrameBytes;
  std::chrono::milliseconds connectTimeout_{30000};

  // Main-thread state.
  std::string host_;
  std::string hostName_;
  int port_ = 443;
  std::string endpoint_;
  std::string sid_;
  std::string handshakeURL_;
  bool started_ = false;
  bool connecting_ = false;
  bool connected_ = false;
  bool ended_ = false;  // a terminal report was made or disconnect() was called
  std::vector<SocketIOPacket> queued_;
  std::shared_ptr<HttpTask> handshakeTask_;
  std::shared_ptr<Session> session_;
};

}  // namespace kv::net
