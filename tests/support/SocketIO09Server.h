// A socket.io 0.9 server on 127.0.0.1 for tests: TLS with a certificate of
// the test CA, the handshake GET ("/<resource>/1/?t=...") answered with a
// scripted status and "sid:heartbeat:close:transports", the WebSocket
// transport at "/<resource>/1/websocket/<sid>", a connect packet on open,
// the namespace's connect packet echoed, heartbeats sent at a scripted
// period, and pushes, close frames and raw frames on demand. Records every
// handshake request and every frame it received. Boost.Beast on one thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::test {

class SocketIO09Server {
 public:
  struct Handshake {
    std::string target;                                 // path and query as sent
    std::multimap<std::string, std::string> headers;    // names as sent
    std::string header(const std::string& name) const;  // any letter case; "" when absent
    size_t count(const std::string& name) const;
  };
  struct Connection {
    std::string target;               // the upgrade request's target
    std::vector<std::string> frames;  // text frames received, in order
    int heartbeatsReceived = 0;
    bool ended = false;
    // The close code of the client's close frame once the connection ended;
    // 1006 when it ended without one.
    int closeCode = 0;
  };
  struct Script {
    int handshakeStatus = 200;
    std::string transports = "websocket,xhr-polling";
    int heartbeatTimeout = 60;  // seconds, as sent in the handshake
    int closeTimeout = 60;
    // How often the server sends "2::"; 0: never.
    std::chrono::milliseconds heartbeatPeriod{0};
    bool sendConnectOnOpen = true;  // "1::" right after the upgrade
    bool echoNamespaceConnect = true;
  };

  // With the shared test CA's certificate.
  explicit SocketIO09Server(std::string resource = "notifications");
  SocketIO09Server(const std::string& certFile, const std::string& keyFile, std::string resource);
  ~SocketIO09Server();
  SocketIO09Server(const SocketIO09Server&) = delete;
  SocketIO09Server& operator=(const SocketIO09Server&) = delete;

  int port() const { return port_; }
  void setScript(const Script& script);

  std::vector<Handshake> handshakes() const;
  std::vector<Connection> connections() const;
  size_t openConnections() const;

  // To every open connection: a raw text frame, a close frame, or the end
  // of the TCP connection without one.
  void push(const std::string& frame);
  void closeAll();
  void dropAll();
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kv::test
