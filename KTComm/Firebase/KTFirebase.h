// The live chat kept in the hosted realtime database, spoken over the
// database's REST and event-stream interface: a room is the node
// "<base>/rooms/<room>", its messages the children of its "msgs" node. A
// joining user receives the last 20 messages, oldest first, then each new
// one; a user authenticated with the account's database token writes
// messages stamped by the database's clock.
//
// The stream reconnects with growing pauses when it drops, and a message is
// delivered at most once per join. The token never appears in a log line.
// Main thread only; the receive block runs on the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KTComm/Firebase/KTFBMsg.h"
#include "KTComm/RESTful/KTRestfulBase.h"
#include "KTComm/RESTful/Models/KTAccount.h"
#include "platform/foundation/Backends.h"

// A location in the database, by its address.
class KTFirebaseRef {
 public:
  explicit KTFirebaseRef(std::string url) : url_(std::move(url)) {}
  const std::string& url() const { return url_; }
  KTFirebaseRef child(const std::string& name) const { return KTFirebaseRef(url_ + "/" + name); }

 private:
  std::string url_;
};

// A location's children limited to the last few by key.
struct KTFirebaseQuery {
  KTFirebaseRef ref;
  int limitToLast = 0;
};

class KTFirebase : public std::enable_shared_from_this<KTFirebase> {
 public:
  using ReceiveBlock = std::function<void(const std::shared_ptr<KTFBMsg>& message)>;
  // Why the joined room stopped or missed messages (on the main queue).
  using FailureBlock = std::function<void(const KTError& error)>;
  static constexpr int kMessageWindow = 20;
  // 307s followed in a row within one attempt to open the stream.
  static constexpr int kMaxRedirectsPerAttempt = 3;
  // "Chat" -1: an event of the stream was larger than the cap; it was
  // dropped and the stream is opened again. "Chat" -2: the database refused
  // or revoked the token. "Chat" -3: the room's messages came as one event
  // larger than the cap, with nothing to skip; the stream is not opened again.
  static constexpr const char* kErrorDomain = "Chat";
  static constexpr long kErrorEventTooLarge = -1;
  static constexpr long kErrorAuthentication = -2;
  static constexpr long kErrorWindowTooLarge = -3;
  // What messages are written as coming from: other clients of the
  // database read it.
  static constexpr const char* kPlatform = "iOS";

  // The database's base address for every later creation: HTTPS (plain
  // HTTP only to a loopback host, for local test services).
  static void setupBaseURL(std::string address);
  static std::string baseURLSetting();
  // How the message stream is kept: it counts as dropped after idleTimeout
  // without a byte (the database sends keep-alives), and is opened again
  // after a pause that doubles from firstRetry up to maxRetry.
  struct StreamTiming {
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds maxRetry{60000};
  };
  // "comm.stream-timing": the defaults above unless a test shortens them.
  static kv::foundation::Backends::Slot<StreamTiming>& streamTimingSlot();

  // Needs setupBaseURL first: without it logs "Need set BASE_URL firstly!"
  // and stops the process.
  static std::shared_ptr<KTFirebase> init();
  ~KTFirebase();

  // Room names are one node name: blank ones and ones with "/", ".", "#",
  // "$", "[", "]", "?", blanks or control characters are refused (a warning
  // line, nothing else). Joining while another room is joined leaves it.
  // `failure`, when given, hears of stream failures the room cannot mend by
  // itself; the stream keeps being opened again after it, except after
  // kErrorAuthentication and kErrorWindowTooLarge.
  void joinRoom(const std::optional<std::string>& room, ReceiveBlock receive, FailureBlock failure = nullptr);
  void leaveRoom(const std::optional<std::string>& room);
  void sendMessage(const std::optional<std::string>& text);

  static bool isValidRoomName(const std::optional<std::string>& room);

  const std::string& baseURL() const { return baseURL_; }
  void setBaseURL(std::string v) { baseURL_ = std::move(v); }
  const std::string& connectedURL() const { return connectedURL_; }
  void setConnectedURL(std::string v) { connectedURL_ = std::move(v); }
  const std::string& roomsURL() const { return roomsURL_; }
  void setRoomsURL(std::string v) { roomsURL_ = std::move(v); }
  const std::optional<KTFirebaseRef>& connectedRef() const { return connectedRef_; }
  void setConnectedRef(std::optional<KTFirebaseRef> v) { connectedRef_ = std::move(v); }
  const std::optional<KTFirebaseRef>& roomsRef() const { return roomsRef_; }
  void setRoomsRef(std::optional<KTFirebaseRef> v) { roomsRef_ = std::move(v); }
  const std::optional<KTFirebaseRef>& msgRef() const { return msgRef_; }
  void setMsgRef(std::optional<KTFirebaseRef> v) { msgRef_ = std::move(v); }
  const std::optional<KTFirebaseRef>& presenceRef() const { return presenceRef_; }
  void setPresenceRef(std::optional<KTFirebaseRef> v) { presenceRef_ = std::move(v); }
  const std::optional<KTFirebaseQuery>& msgQueryRef() const { return msgQueryRef_; }
  void setMsgQueryRef(std::optional<KTFirebaseQuery> v) { msgQueryRef_ = std::move(v); }
  const std::shared_ptr<KTAccount>& me() const { return me_; }
  void setMe(std::shared_ptr<KTAccount> v) { me_ = std::move(v); }

  struct Listener;

 private:
  KTFirebase() = default;
  void stopListening();
  void onAuthenticated(const std::shared_ptr<KTAccount>& account);
  void onAuthenticationFailed(const std::string& why);
  void reportFailure(const KTError& error);

  std::string baseURL_;
  std::string connectedURL_;
  std::string roomsURL_;
  std::optional<KTFirebaseRef> connectedRef_;
  std::optional<KTFirebaseRef> roomsRef_;
  std::optional<KTFirebaseRef> msgRef_;
  std::optional<KTFirebaseRef> presenceRef_;
  std::optional<KTFirebaseQuery> msgQueryRef_;
  std::shared_ptr<KTAccount> me_;
  std::shared_ptr<Listener> listener_;
  FailureBlock failure_;
};
