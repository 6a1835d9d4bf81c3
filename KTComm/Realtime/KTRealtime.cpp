/*
 * Holds one shared realtime client that connects the signed-in REST user to a socket.io server,
 * then sends room and chat events and routes the socket's callbacks to stored blocks. The host
 * text is set process-wide under g_mutex and parsed again on each connect. The REST singleton
 * supplies the credentials that go into the handshake headers. Only the client held in socketIO_
 * is served: every delegate callback first checks through current() that it came from that client,
 * so callbacks from a replaced client fall through.
 */
#include "KTComm/Realtime/KTRealtime.h"

#include <mutex>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "platform/foundation/Log.h"

namespace {

// Guards g_def and g_host only; it is not recursive, so no code holding it may call back into
// def(), host() or setupHost().
std::mutex g_mutex;
std::shared_ptr<KTRealtime> g_def;
std::string g_host;

// Wraps a failure in the Realtime domain and repeats the text under the "error" key, e.g. code
// -102 gives {"error": "No realtime host"}.
KTError realtimeError(long code, const std::string& text) {
  return KTError{KTRealtime::kErrorDomain, code, text, {{"error", text}}};
}

// "name", "name:port", "[v6]" or "[v6]:port" -> name and port (0: none).
bool splitHost(const std::string& text, std::string& name, int& port) {
  // Bracketed text ends the name at the first ']' and other text at the first ':', e.g.
  // "host:8443" gives "host" and 8443, and "[::1]" gives "::1" and 0; "a:b:c" fails because ":b:c"
  // is not all digits, and "[]" fails on the empty name.
  std::string rest;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    name = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    size_t colon = text.find(':');
    name = text.substr(0, colon);
    rest = colon == std::string::npos ? "" : text.substr(colon);
  }
  port = 0;
  if (!rest.empty()) {
    // At most five digits may follow the colon, so std::stoi cannot overflow; the range check then
    // turns away 0 and values such as 99999.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    for (size_t i = 1; i < rest.size(); ++i)
      if (rest[i] < '0' || rest[i] > '9') return false;
    port = std::stoi(rest.substr(1));
    if (port <= 0 || port > 65535) return false;
  }
  return !name.empty();
}

}  // namespace

std::shared_ptr<KTRealtime> KTRealtime::def() {
  std::lock_guard lock(g_mutex);
  // The constructor is private, so make_shared cannot reach it; the object must live in a
  // shared_ptr because connectSuccess hands weak_from_this() to the socket client.
  if (!g_def) g_def = std::shared_ptr<KTRealtime>(new KTRealtime());
  return g_def;
}

void KTRealtime::resetDefForTesting() {
  // The object is taken out under the lock but disconnected after the lock is released, so a
  // callback from disconnect that reaches def() or host() does not block on g_mutex.
  std::shared_ptr<KTRealtime> old;
  {
    std::lock_guard lock(g_mutex);
    old.swap(g_def);
  }
  if (old) old->disconnect();
}

void KTRealtime::setupHost(std::string host) {
  std::lock_guard lock(g_mutex);
  g_host = std::move(host);
}

std::string KTRealtime::host() {
  std::lock_guard lock(g_mutex);
  return g_host;
}

void KTRealtime::connectSuccess(ConnectSuccessBlock success, ConnectFailureBlock failure) {
  auto api = KTRestfulKova::def();
  const auto& userID = api->userID();
  const auto& userToken = api->userToken();
  // Both credentials must be present and non-empty. This failure and the host failure below call
  // failure at once with whatever socketIO_ holds (none before the first connect), and they leave
  // the stored blocks and the current connection unchanged.
  if (!userID || userID->empty() || !userToken || userToken->empty()) {
    if (failure) failure(socketIO_, realtimeError(kErrorInvalidUser, "Invalid user"));
    return;
  }
  std::string hostName;
  int port = 0;
  const std::string hostText = host();
  if (!splitHost(hostText, hostName, port)) {
    KV_LOG_ERROR("No usable realtime host: \"%s\"", hostText.c_str());
    if (failure) failure(socketIO_, realtimeError(kErrorNoHost, "No realtime host"));
    return;
  }

  connectSuccessBlk_ = std::move(success);
  connectfailureBlk_ = std::move(failure);
  // The replaced connection is closed; it reports nothing more.
  if (socketIO_) socketIO_->disconnect();
  // A fresh client is made for each connect, so current() can tell it apart from the replaced one
  // by address.
  socketIO_ = kv::net::SocketIOClient::create(weak_from_this());
  socketIO_->setResourceName(kResource);
  socketIO_->setHandshakeHeaders({
      {"User-Agent", api->userAgent()},
      {"X-Kova-API-Key", api->apiKey()},
      {"X-Kova-API-Secret", api->apiSecret()},
      {"X-Kova-User-ID", *userID},
      {"X-Kova-User-Token", *userToken},
  });
  // The host name is passed both as the host and as the last argument; when the text has no port,
  // 0 goes through.
  socketIO_->connectToHost(hostName, port, "", hostName);
}

void KTRealtime::disconnect() {
  // The blocks are cleared before the close, so callbacks raised by the close find nothing to
  // call; receivePacketsblk_ is kept.
  connectSuccessBlk_ = nullptr;
  connectfailureBlk_ = nullptr;
  if (socketIO_) socketIO_->disconnect();
}

void KTRealtime::emit(const std::string& event, const nlohmann::json& argument) {
  // The argument is wrapped as a one-element array, e.g. joinRoom("r1") sends "join" with
  // [{"room": "r1"}]; with no client the event is dropped.
  if (socketIO_) socketIO_->sendEvent(event, nlohmann::json::array({argument}));
}

void KTRealtime::joinRoom(const std::string& room) {
  KV_LOG_VERBOSE("Jion in chat room: %s", room.c_str());
  emit("join", {{"room", room}});
}

void KTRealtime::leaveRoom(const std::string& room) {
  KV_LOG_VERBOSE("Leave chat room: %s", room.c_str());
  emit("leave", {{"room", room}});
}

void KTRealtime::sendMessage(const std::string& text, const std::string& toRoom) {
  emit("msg", {{"text", text}, {"room", toRoom}});
}

KTRealtime::SocketClient KTRealtime::current(kv::net::SocketIOClient& client) const {
  // Matches by address and returns the owning pointer, so the blocks receive a strong reference to
  // the very client that called.
  return socketIO_.get() == &client ? socketIO_ : nullptr;
}

void KTRealtime::socketIODidConnect(kv::net::SocketIOClient& client) {
  auto c = current(client);
  if (!c) return;
  KV_LOG_INFO("socket.IO did connect");
  if (connectSuccessBlk_) connectSuccessBlk_(c);
}

void KTRealtime::socketIODidDisconnect(kv::net::SocketIOClient& client, const kv::net::Error& error) {
  auto c = current(client);
  if (!c) return;
  KV_LOG_ERROR("socket.IO did disconnect, %s", error.description().c_str());
  // Disconnects and errors both go to the failure block, so it can run more than once for one
  // connection.
  if (connectfailureBlk_) connectfailureBlk_(c, error);
}

void KTRealtime::socketIOOnError(kv::net::SocketIOClient& client, const kv::net::Error& error) {
  auto c = current(client);
  if (!c) return;
  KV_LOG_ERROR("socket.IO on error, %s", error.description().c_str());
  if (connectfailureBlk_) connectfailureBlk_(c, error);
}

void KTRealtime::socketIODidReceiveEvent(kv::net::SocketIOClient& client, const kv::net::SocketIOPacket& packet) {
  auto c = current(client);
  if (!c) return;
  KV_LOG_DEBUG("socket.IO did receive event, %s", packet.data.c_str());
  // Only events reach receivePacketsblk_; messages, JSON and sent packets below are only logged.
  if (receivePacketsblk_) receivePacketsblk_(c, packet);
}

void KTRealtime::socketIODidReceiveMessage(kv::net::SocketIOClient& client, const kv::net::SocketIOPacket& packet) {
  if (!current(client)) return;
  KV_LOG_DEBUG("socket.IO did receive msg, %s", packet.data.c_str());
}

void KTRealtime::socketIODidReceiveJSON(kv::net::SocketIOClient& client, const kv::net::SocketIOPacket& packet) {
  if (!current(client)) return;
  KV_LOG_DEBUG("socket.IO did receive json, %s", packet.data.c_str());
}

void KTRealtime::socketIODidSendMessage(kv::net::SocketIOClient& client, const kv::net::SocketIOPacket& packet) {
  if (!current(client)) return;
  KV_LOG_DEBUG("socket.IO did send msg, %s", packet.data.c_str());
}
