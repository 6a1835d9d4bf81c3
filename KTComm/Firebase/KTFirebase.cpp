#include "KTComm/Firebase/KTFirebase.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "NLUtility/NLStringHelper.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/JsonText.h"
#include "platform/foundation/Log.h"
#include "platform/net/EventSource.h"
#include "platform/net/HttpClient.h"
#include "platform/net/Url.h"

using nlohmann::json;

namespace {

std::mutex g_mutex;
std::optional<std::string> g_baseURL;

const char* orNull(const KTText& text) { return text ? text->c_str() : "(null)"; }

std::string dumpForLog(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// The observation of one room's messages: an event stream of the "msgs"
// node, opened again after it drops, delivering each child once.
struct KTFirebase::Listener : std::enable_shared_from_this<KTFirebase::Listener> {
  std::weak_ptr<KTFirebase> owner;
  std::string msgsURL;  // request address of the "msgs" node, without ".json"
  std::optional<std::string> token;
  std::shared_ptr<KTAccount> account;
  ReceiveBlock receive;

  std::set<std::string> delivered;
  std::string lastKey;  // the greatest key delivered
  // The greatest key of a message dropped for its size: reopening starts
  // after it, or the database would send it again.
  std::string droppedKey;
  kv::net::EventSourceParser parser;
  std::shared_ptr<kv::net::HttpTask> task;
  bool streamOK = false;  // the current reply is an accepted stream
  // Where the database moved the stream (a 307), followed a few times within
  // one attempt; each new attempt starts at the room's own address again.
  std::optional<std::string> redirect;
  int redirects = 0;
  bool authenticated = false;
  bool stopped = false;
  int attempt = 0;

  std::string authQuery() const { return token ? "&auth=" + kv::net::percentEscape(*token) : ""; }

  void open() {
    if (stopped) return;
    // The first time the window of the last messages; after a drop every
    // message from the last one delivered on, so none is missed.
    std::string url = msgsURL + ".json?orderBy=" + kv::net::percentEscape("\"$key\"");
    if (!droppedKey.empty() && droppedKey >= lastKey) {
      // Just after the dropped key: a blank sorts before every character a
      // key may hold.
      url += "&startAt=" + kv::net::percentEscape("\"" + droppedKey + " \"");
    } else if (lastKey.empty()) {
      url += "&limitToLast=" + std::to_string(kMessageWindow);
    } else {
      url += "&startAt=" + kv::net::percentEscape("\"" + lastKey + "\"");
    }
    url += authQuery();
    if (redirect) url = *std::exchange(redirect, std::nullopt);
    parser = kv::net::EventSourceParser();
    streamOK = false;
    kv::net::HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"Accept", "text/event-stream"}};
    std::chrono::milliseconds idle = KTFirebase::streamTimingSlot().get().idleTimeout;
    std::weak_ptr<Listener> weak = shared_from_this();
    kv::net::HttpStreamHandlers handlers;
    handlers.response = [weak](const std::shared_ptr<kv::net::HttpTask>& t) {
      if (auto self = weak.lock(); self && self->task == t && !self->stopped) self->onHead(*t->response());
    };
    handlers.data = [weak](const std::shared_ptr<kv::net::HttpTask>& t, std::string chunk) {
      if (auto self = weak.lock(); self && self->task == t && !self->stopped) self->onData(chunk);
    };
    task = kv::net::HttpClient::shared().startStreaming(
        std::move(request), idle, std::move(handlers), [weak](const std::shared_ptr<kv::net::HttpTask>& t) {
          if (auto self = weak.lock(); self && self->task == t && !self->stopped) self->onEnd(*t);
        });
  }

  void stop() {
    stopped = true;
    if (task) task->cancel();
    task.reset();
  }

  void onHead(const kv::net::HttpResponse& response) {
    if (response.status == 401 || response.status == 403) {
      stop();
      if (auto o = owner.lock())
        o->onAuthenticationFailed("The chat database refused the stream: status " + std::to_string(response.status));
      return;
    }
    if (response.status == 307 && redirects < kMaxRedirectsPerAttempt) {
      // The stream lives on another server of the database; its address
      // carries the query. Only to HTTPS: the token rides along.
      auto target = kv::net::resolveUrl(task->request().url, response.header("Location"));
      if (target && kv::net::isSecureOrLoopbackUrl(*target)) {
        redirect = target;
        ++redirects;
      }
      return;
    }
    if (response.status != 200) return;  // ends; tried again after a pause
    streamOK = true;
    if (!authenticated) {
      authenticated = true;
      if (token) {
        if (auto o = owner.lock()) o->onAuthenticated(account);
      }
    }
  }

  void onData(const std::string& chunk) {
    if (!streamOK) return;
    for (auto& event : parser.feed(chunk)) {
      handle(event);
      if (stopped) return;
    }
    if (parser.overflowed()) droppedOversize();
  }

  // The event is lost with the rest of this stream: the caller hears of it
  // and the stream is opened again after a pause, past the message when
  // its key can be read.
  void droppedOversize() {
    const std::string key = keyOfHead(parser.overflowHead());
    if (key.empty()) return tooLargeToSkip();
    delivered.insert(key);
    droppedKey = std::max(droppedKey, key);
    KV_LOG_ERROR("The chat stream sent an event larger than %zu bytes; it was dropped",
                 kv::net::EventSourceParser::kDefaultMaxEventBytes);
    if (auto o = owner.lock())
      o->reportFailure(KTError{kErrorDomain,
                               kErrorEventTooLarge,
                               "A chat message was too large and was dropped",
                               {{"error", "A chat message was too large and was dropped"}}});
    if (stopped || !task) return;
    auto ended = std::exchange(task, nullptr);
    ended->cancel();
    retryLater("an event was too large");
  }

  // The window of the last messages (or the backlog after a drop) arrives
  // as one event: with no key to start after, opening the stream again
  // would only download the same event again. The room stops, once.
  void tooLargeToSkip() {
    KV_LOG_ERROR("The chat stream sent its messages as one event larger than %zu bytes; the room stops",
                 kv::net::EventSourceParser::kDefaultMaxEventBytes);
    stop();
    if (auto o = owner.lock())
      o->reportFailure(KTError{kErrorDomain,
                               kErrorWindowTooLarge,
                               "The chat room's messages are too large to receive",
                               {{"error", "The chat room's messages are too large to receive"}}});
  }

  // The child key of a put of one message ({"path":"/<key>", ...}), "" when
  // the head shows no such put.
  static std::string keyOfHead(const std::string& head) {
    auto pathAt = head.find("\"path\"");
    if (pathAt == std::string::npos) return {};
    auto colon = head.find_first_not_of(" \t", pathAt + 6);
    if (colon == std::string::npos || head[colon] != ':') return {};
    auto open = head.find_first_not_of(" \t", colon + 1);
    if (open == std::string::npos || head.compare(open, 2, "\"/") != 0) return {};
    auto close = head.find('"', open + 2);
    if (close == std::string::npos) return {};
    std::string key = head.substr(open + 2, close - open - 2);
    if (key.empty() || key.find_first_of("/\\") != std::string::npos) return {};
    return key;
  }

  void handle(const kv::net::ServerSentEvent& event) {
    if (event.event == "keep-alive") return;
    if (event.event == "cancel") {
      KV_LOG_ERROR("The chat database cancelled the stream: %s", event.data.c_str());
      stop();
      return;
    }
    if (event.event == "auth_revoked") {
      stop();
      if (auto o = owner.lock()) o->onAuthenticationFailed("The chat database revoked the token");
      return;
    }
    if (event.event != "put" && event.event != "patch") return;
    // Data came through: the next failure starts the pauses from the shortest.
    attempt = 0;
    kv::foundation::JsonTextError error = kv::foundation::JsonTextError::kNone;
    auto parsed = kv::foundation::parseJsonText(event.data, &error);
    if (!parsed) {
      KV_LOG_WARN("The chat stream sent an unreadable \"%s\" event (%s); it is dropped", event.event.c_str(),
                  kv::foundation::jsonTextErrorText(error).c_str());
      return;
    }
    json& body = *parsed;
    if (!body.is_object()) return;
    auto path = body.find("path");
    auto data = body.find("data");
    if (path == body.end() || !path->is_string() || data == body.end()) return;
    const std::string p = path->get<std::string>();
    if (p == "/") {
      // The whole window (put) or several children (patch), in key order:
      // push ids sort by creation time.
      if (!data->is_object()) return;
      for (auto& [key, value] : data->items()) deliver(key, value);
    } else if (event.event == "put" && p.size() > 1 && p[0] == '/' && p.find('/', 1) == std::string::npos) {
      deliver(p.substr(1), *data);
    }
    // Anything deeper changes a message already delivered: not a new one.
  }

  void deliver(const std::string& key, const json& value) {
    if (value.is_null() || delivered.count(key)) return;
    delivered.insert(key);
    lastKey = std::max(lastKey, key);
    KV_LOG_VERBOSE("%s", dumpForLog(value).c_str());
    if (!value.is_object()) return;
    try {
      auto message = KTJSONModel::fromDictionary<KTFBMsg>(value);
      if (!message) return;
      KV_LOG_DEBUG("Receive NEW Msg: %s", message->toJSONString().c_str());
      if (receive) receive(message);
    } catch (const std::exception& e) {
      KV_LOG_WARN("exception: %s", e.what());
    }
  }

  void onEnd(const kv::net::HttpTask& t) {
    task.reset();
    if (redirect) return open();
    std::string why = t.error() ? t.error()->description()
                                : "status " + std::to_string(t.response() ? t.response()->status : 0);
    retryLater(why);
  }

  // Ends this attempt; the next one starts after a pause that grows while
  // attempts keep failing.
  void retryLater(const std::string& why) {
    redirects = 0;
    KTFirebase::StreamTiming timing = KTFirebase::streamTimingSlot().get();
    auto delay = timing.firstRetry * (1LL << std::min(attempt, 20));
    delay = std::min<std::chrono::milliseconds>(delay, timing.maxRetry);
    ++attempt;
    KV_LOG_WARN("The chat stream ended (%s); opening it again in %lld ms", why.c_str(),
                static_cast<long long>(delay.count()));
    std::weak_ptr<Listener> weak = shared_from_this();
    kv::dispatch::MainQueue::get().postDelayed(delay, [weak] {
      if (auto self = weak.lock(); self && !self->stopped && !self->task) self->open();
    });
  }
};

void KTFirebase::setupBaseURL(std::string address) {
  std::lock_guard lock(g_mutex);
  g_baseURL = std::move(address);
}

std::string KTFirebase::baseURLSetting() {
  std::lock_guard lock(g_mutex);
  return g_baseURL.value_or("");
}

kv::foundation::Backends::Slot<KTFirebase::StreamTiming>& KTFirebase::streamTimingSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new kv::foundation::Backends::Slot<StreamTiming>("comm.stream-timing", StreamTiming{});
  return *slot;
}

std::shared_ptr<KTFirebase> KTFirebase::init() {
  std::optional<std::string> base;
  {
    std::lock_guard lock(g_mutex);
    base = g_baseURL;
  }
  if (!base || base->empty()) {
    KV_LOG_ERROR("Need set BASE_URL firstly!");
    kv::log::flush();
    std::abort();
  }
  auto chat = std::shared_ptr<KTFirebase>(new KTFirebase());
  chat->baseURL_ = *base;
  chat->connectedURL_ = *base + "/.info/connected";
  chat->roomsURL_ = *base + "/rooms/";
  return chat;
}

KTFirebase::~KTFirebase() { stopListening(); }

bool KTFirebase::isValidRoomName(const std::optional<std::string>& room) {
  if (!NLStringHelper::isNotBlank(room)) return false;
  // One node name: nothing that reaches another path or breaks the address.
  return std::none_of(room->begin(), room->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == ' ' || std::string_view("/.#$[]?").find(c) != std::string_view::npos;
  });
}

void KTFirebase::stopListening() {
  if (listener_) listener_->stop();
  listener_.reset();
}

void KTFirebase::joinRoom(const std::optional<std::string>& room, ReceiveBlock receive, FailureBlock failure) {
  if (!isValidRoomName(room)) {
    KV_LOG_WARN("Invalid room: \"%s\"", orNull(room));
    return;
  }
  if (!kv::net::isSecureOrLoopbackUrl(baseURL_)) {
    KV_LOG_ERROR("The chat database address must be HTTPS: %s", baseURL_.c_str());
    return;
  }
  // The room joined before stops delivering: its messages are not this room's.
  stopListening();
  me_.reset();
  failure_ = std::move(failure);
  auto account = KTAccount::loadMemo();
  KV_LOG_INFO("Join room: \"%s\", my_id=%s, my_name=%s", room->c_str(), account ? orNull(account->id()) : "(null)",
              account ? orNull(account->username()) : "(null)");
  connectedRef_ = KTFirebaseRef(connectedURL_);
  roomsRef_ = KTFirebaseRef(roomsURL_ + *room);
  msgRef_ = roomsRef_->child("msgs");
  msgQueryRef_ = KTFirebaseQuery{*msgRef_, kMessageWindow};

  auto listener = std::make_shared<Listener>();
  listener->owner = weak_from_this();
  listener->msgsURL = roomsURL_ + kv::net::percentEscape(*room) + "/msgs";
  if (account && account->firebaseJwt() && !account->firebaseJwt()->empty()) listener->token = account->firebaseJwt();
  listener->account = account;
  listener->receive = std::move(receive);
  listener_ = listener;
  listener->open();
}

void KTFirebase::onAuthenticated(const std::shared_ptr<KTAccount>& account) {
  KV_LOG_VERBOSE("%s", dumpForLog(json{{"uid", account && account->id() ? *account->id() : ""}}).c_str());
  me_ = account;
}

void KTFirebase::onAuthenticationFailed(const std::string& why) {
  KV_LOG_ERROR("%s", why.c_str());
  me_.reset();
  reportFailure(KTError{kErrorDomain, kErrorAuthentication, why, {{"error", why}}});
}

void KTFirebase::reportFailure(const KTError& error) {
  // A copy: the block may join another room, which replaces it.
  if (auto failure = failure_) failure(error);
}

void KTFirebase::leaveRoom(const std::optional<std::string>& room) {
  stopListening();
  failure_ = nullptr;
  connectedRef_.reset();
  roomsRef_.reset();
  msgRef_.reset();
  presenceRef_.reset();
  msgQueryRef_.reset();
  me_.reset();
  KV_LOG_INFO("Leave room: \"%s\"", orNull(room));
}

void KTFirebase::sendMessage(const std::optional<std::string>& text) {
  if (!me_ || !listener_ || !listener_->token || !msgRef_) {
    KV_LOG_ERROR("Can't validte user token");
    return;
  }
  if (!text) {
    KV_LOG_WARN("No text to send");
    return;
  }
  auto message = std::make_shared<KTFBMsg>();
  message->setText(text);
  message->setPlatform(std::string(kPlatform));
  message->setUserId(me_->id());
  message->setUserName(me_->username());
  if (me_->avatar()) message->setUserAvatarUrl(me_->avatar()->smallUrl());
  message->setUserWebUrl(me_->webUrl());
  message->setCreatedAt(KTFBMsg::serverTimestampText());
  const json dict = message->toDictionary();
  KV_LOG_DEBUG("Send msg: %s", dumpForLog(dict).c_str());

  kv::net::HttpRequest request;
  request.method = "POST";
  request.url = listener_->msgsURL + ".json?" + listener_->authQuery().substr(1);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dumpForLog(dict);
  const KTFirebaseRef ref = *msgRef_;
  kv::net::HttpClient::shared().start(std::move(request), [ref](const std::shared_ptr<kv::net::HttpTask>& t) {
    if (t->error()) {
      KV_LOG_ERROR("%s", t->error()->description().c_str());
      return;
    }
    const long status = t->response()->status;
    json reply = kv::foundation::parseJsonText(t->response()->body).value_or(json());
    auto name = reply.is_object() ? reply.find("name") : reply.end();
    if (status != 200 || name == reply.end() || !name->is_string()) {
      KV_LOG_ERROR("The chat database did not store the message: status %ld", status);
      return;
    }
    KV_LOG_DEBUG("Msg send complete, %s", ref.child(name->get<std::string>()).url().c_str());
  });
}
