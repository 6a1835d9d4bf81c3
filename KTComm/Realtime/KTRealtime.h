// The realtime notification socket: connects the signed-in user to the
// service's notification server over socket.io 0.9 on TLS (resource
// "notifications"), identified by the same headers as the REST API; joins
// and leaves chat rooms, sends chat texts and hands every event the server
// pushes to a block.
//
// The notification host comes from the edition file's "realtimeHost", handed
// over by the application's start-up (setupHost).
// Main thread only; the blocks run on the main queue. A new connect closes
// the connection it replaces, whose callbacks are then ignored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KTComm/RESTful/KTRestfulBase.h"
#include "KTComm/Realtime/KTMessage.h"
#include "platform/net/SocketIO.h"

class KTRealtime : public kv::net::SocketIOClientDelegate, public std::enable_shared_from_this<KTRealtime> {
 public:
  using SocketClient = std::shared_ptr<kv::net::SocketIOClient>;
  using ReceivePacketsBlock = std::function<void(const SocketClient& client, const kv::net::SocketIOPacket& packet)>;
  using ConnectSuccessBlock = std::function<void(const SocketClient& client)>;
  // The client is none when no connection was ever made.
  using ConnectFailureBlock = std::function<void(const SocketClient& client, const KTError& error)>;

  // "Realtime" -101 {"error": "Invalid user"}: no signed-in user.
  static constexpr const char* kErrorDomain = "Realtime";
  static constexpr long kErrorInvalidUser = -101;
  // "Realtime" -102 {"error": "No realtime host"}: setupHost was not called.
  static constexpr long kErrorNoHost = -102;
  static constexpr const char* kResource = "notifications";

  static std::shared_ptr<KTRealtime> def();
  // Drops the shared object (closing its connection); for tests.
  static void resetDefForTesting();

  // The notification server: "host" or "host:port" (no port: 443). The
  // socket.io namespace is the host name.
  static void setupHost(std::string host);
  static std::string host();

  void connectSuccess(ConnectSuccessBlock success, ConnectFailureBlock failure);
  void joinRoom(const std::string& room);
  void leaveRoom(const std::string& room);
  void sendMessage(const std::string& text, const std::string& toRoom);
  // Closes the current connection without calling a block; the blocks are
  // dropped.
  void disconnect();

  const ReceivePacketsBlock& receivePacketsblk() const { return receivePacketsblk_; }
  void setReceivePacketsblk(ReceivePacketsBlock block) { receivePacketsblk_ = std::move(block); }
  const ConnectSuccessBlock& connectSuccessBlk() const { return connectSuccessBlk_; }
  void setConnectSuccessBlk(ConnectSuccessBlock block) { connectSuccessBlk_ = std::move(block); }
  const ConnectFailureBlock& connectfailureBlk() const { return connectfailureBlk_; }
  void setConnectfailureBlk(ConnectFailureBlock block) { connectfailureBlk_ = std::move(block); }
  const SocketClient& socketIO() const { return socketIO_; }
  void setSocketIO(SocketClient client) { socketIO_ = std::move(client); }

  // ---- the socket client's delegate ----
  void socketIODidConnect(kv::net::SocketIOClient& client) override;
  void socketIODidDisconnect(kv::net::SocketIOClient& client, const kv::net::Error& error) override;
  void socketIODidReceiveMessage(kv::net::SocketIOClient& client, const kv::net::SocketIOPacket& packet) override;
  void socketIODidReceiveJSON(kv::net::SocketIOClient& client, const kv::net::SocketIOPacket& packet) override;
  void socketIODidReceiveEvent(kv::net::SocketIOClient& client, const kv::net::SocketIOPacket& packet) override;
  void socketIODidSendMessage(kv::net::SocketIOClient& client, const kv::net::SocketIOPacket& packet) override;
  void socketIOOnError(kv::net::SocketIOClient& client, const kv::net::Error& error) override;

 private:
  KTRealtime() = default;
  void emit(const std::string& event, const nlohmann::json& argument);
  // The client when it is the current one (events of a replaced client are ignored).
  SocketClient current(kv::net::SocketIOClient& client) const;

  ReceivePacketsBlock receivePacketsblk_;
  ConnectSuccessBlock connectSuccessBlk_;
  ConnectFailureBlock connectfailureBlk_;
  SocketClient socketIO_;
};
