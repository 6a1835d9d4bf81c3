// The stand-in service's realtime notification server: socket.io 0.9 on
// TLS at 127.0.0.1, resource "notifications". The handshake GET must carry
// the API key and secret and a signed-in account's id and token (the same
// headers as the REST API); the WebSocket transport then takes the "join",
// "leave" and "msg" events, and each text sent to a room is pushed to every
// connection in that room as a "msg" event. Boost.Beast on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kv::service {

class ServiceState;

class RealtimeServer {
 public:
  // Listens on 127.0.0.1:port (0: any free port). Throws when it cannot.
  RealtimeServer(ServiceState& state, const std::string& certFile, const std::string& keyFile, int port,
                 std::function<void(const std::string&)> log);
  ~RealtimeServer();
  RealtimeServer(const RealtimeServer&) = delete;
  RealtimeServer& operator=(const RealtimeServer&) = delete;

  int port() const { return port_; }
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kv::service
