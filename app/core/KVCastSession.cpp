/*
 * Runs one broadcast or local recording per session from intent to idle. An intent first opens the
 * media libraries; a broadcast then asks the service for a server, and each answer is checked
 * against the current selection number and the account that asked, so `cancelStart`,
 * `stopEverything`, a newer start or a change of account make it start nothing. `start` builds the
 * header block and makes the recorder, and registers the recording's action, which forwards the
 * recorder's reports back to `recorder`. `applyRecorderState` turns each report into an update
 * and, on an ending state, calls `reset`. The static `reportedBy` map, shared by all sessions,
 * records which session resumed each reporter, so only that session pauses it.
 */
#include "app/core/KVCastSession.h"

#include <map>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTModels.h"
#include "app/Config.h"
#include "app/KVBox.h"
#include "app/KVCastAnalysis.h"
#include "app/KVHomeAction.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/MediaLibraries.h"
#include "platform/net/Url.h"
#include "recording_kit/Muxer/kvwp.h"

namespace {

// "" both when no account is stored and when it has no id; the server answer compares this against
// the value taken when the selection began.
std::string accountID() {
  auto account = KTAccount::loadMemo();
  return account ? account->id().value_or("") : "";
}

// The session whose recording each reporter reports: only it may pause it.
std::map<const KVCastAnalysis*, const KVCastSession*>& reportedBy() {
  // One entry per reporter: the session that most recently reached the recording state overwrites
  // any older one.
  static std::map<const KVCastAnalysis*, const KVCastSession*> sessions;
  return sessions;
}

// The string is built with an explicit length of 3 so that NUL is searched too; a plain "\r\n\0"
// literal would stop at the NUL.
bool fitsHeaderLine(const std::string& value) {
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

// Sessions must live in a shared_ptr, because `startBroadcast` and `start` hand out
// `weak_from_this()`; this function guarantees that.
std::shared_ptr<KVCastSession> KVCastSession::make(std::shared_ptr<KVHomeActions> actions) {
  return std::make_shared<KVCastSession>(Token{}, std::move(actions));
}

// A null `actions` falls back to the shared registry, and the default reporter is set running at
// construction.
KVCastSession::KVCastSession(Token, std::shared_ptr<KVHomeActions> actions)
    : actions_(actions ? std::move(actions) : KVHomeActions::shared()), reporter_(&KVCastAnalysis::def()) {
  reporter_->run();
}

KVCastSession::~KVCastSession() {
  // Nothing of a recording may run on without its session.
  observer_ = nullptr;
  pauseReporter();
  // Drops any entry that still names this session, such as one for a reporter replaced by
  // `setReporter`, so the map never keeps a pointer to a destroyed session.
  std::erase_if(reportedBy(), [this](const auto& entry) { return entry.second == this; });
  stopEverything();
}

void KVCastSession::notify(const Update& update) {
  if (observer_) observer_(update);
}

// ---------------------------------------------------------------------------
// Intents

void KVCastSession::startBroadcast() {
  // An answer may still be on its way: one selection at a time.
  if (selectingServer_ || recorder_) return;
  // Set before the library check, so a `failStart` from it reports the start as live.
  live_ = true;
  if (!openMediaLibraries()) return;
  selectingServer_ = true;
  notify({Update::Kind::SelectingServer});
  const std::string askedFor = accountID();
  // Every later increment, from `cancelStart`, `stopEverything` or a new start, makes this answer
  // stale.
  const uint64_t selection = ++selection_;
  std::weak_ptr<KVCastSession> weak = weak_from_this();
  // The session whose answer this is, while the answer still counts.
  auto current = [weak, selection, askedFor]() -> std::shared_ptr<KVCastSession> {
    auto self = weak.lock();
    // A stale answer returns here without touching `selectingServer_`, which the newer state owns.
    if (!self || self->selection_ != selection) return nullptr;
    self->selectingServer_ = false;
    if (accountID() != askedFor) {
      // Signed out or another account meanwhile: this answer starts nothing.
      self->live_ = false;
      self->notify({Update::Kind::SelectionEnded});
      return nullptr;
    }
    return self;
  };
  // Both the server and the error callback go through `current`; the error's content is not used.
  KTRestfulKova::def()->selectServerByRegion(
      serverRegion(),
      [current](const std::shared_ptr<KTServer>& server) {
        if (auto self = current()) self->didSelectServer(server);
      },
      [current](const std::optional<KTError>&) {
        if (auto self = current()) self->failStart(Failure::NoLiveServer);
      });
}

void KVCastSession::didSelectServer(const std::shared_ptr<KTServer>& server) {
  // A null server gives "", which the address check rejects.
  const std::string address = server ? server->address().value_or("") : "";
  if (!isLiveServerAddress(address)) {
    // Never a local path or a plain upload, whatever the service says.
    KV_LOG_ERROR("The service named no live server address for region %s",
                 server ? server->region().value_or("").c_str() : "");
    failStart(Failure::NoLiveServer);
    return;
  }
  outURL_ = liveOutputURL(address);
  start(outURL_, KVRecorderSettings::broadcast());
  // Sent after `start`, so the view sees Started, or StartFailed, before the wait ends.
  notify({Update::Kind::SelectionEnded});
}

void KVCastSession::startRecording() {
  if (selectingServer_ || recorder_) return;
  live_ = false;
  // Before a file is claimed: a start that cannot run leaves none behind.
  if (!openMediaLibraries()) return;
  outURL_ = KVBox::calcUserRecordindAddress();
  if (outURL_.empty()) {
    failStart(Failure::NoFile);
    return;
  }
  start(outURL_, KVRecorderSettings::recording());
}

bool KVCastSession::openMediaLibraries() {
  const std::optional<std::string> missing = kv::media::openMediaLibraries();
  if (!missing) return true;
  KV_LOG_ERROR("Cannot start: a media library cannot be loaded: %s", missing->c_str());
  failStart(Failure::NoLibrary, *missing);
  return false;
}

// `update.live` takes `live_` before it is cleared, so the view learns which kind of start failed.
void KVCastSession::failStart(Failure failure, const std::string& detail) {
  Update update{Update::Kind::StartFailed};
  update.live = live_;
  update.failure = failure;
  update.detail = detail;
  notify(update);
  live_ = false;
  outURL_.clear();
}

void KVCastSession::start(const std::string& url, const KVRecorderSettings& settings) {
  // `start` is public and can be called directly, so it repeats the check the intents already
  // made.
  if (!openMediaLibraries()) return;
  std::optional<std::string> headers = accountHeaderBlock();
  if (!headers) {
    // Only a broadcast needs the header block; for a recording, a value that does not fit just
    // means no headers are sent.
    if (settings.live) {
      // A value with a line break would add lines to the live request.
      KV_LOG_ERROR("A service value does not fit in a header line; the broadcast is not started");
      failStart(Failure::NoConnection);
      return;
    }
    headers = "";  // a local file sends no headers
  }
  recorder_ = KVRecorder::recorderWithOutURL(url);
  // The action holds the session only weakly, and the registry keeps the action, so the recording
  // can finish its file after the session is gone.
  auto action = std::make_shared<KVHomeAction>(recorder_, settings.live, weak_from_this());
  actions_->add(action);
  recorder_->setDelegate(action);
  // Settings are applied after the delegate and before `startRecording`, so the first report
  // already reaches the action.
  recorder_->setSettings(settings.recorderSettings(*headers));
  recorder_->startRecording();
  notify({Update::Kind::Started, 0, settings.live});
}

void KVCastSession::cancelStart() {
  if (!selectingServer_) return;
  // Raising the number is enough to make the answer's `current` check return null when the answer
  // arrives.
  ++selection_;  // the answer no longer counts
  selectingServer_ = false;
  // The user's own choice, not a failure: the wait ends and nothing is told.
  live_ = false;
  outURL_.clear();
  notify({Update::Kind::SelectionEnded});
}

void KVCastSession::stop() {
  if (!recorder_) return;
  recorder_->stopRecording();
  // Dropping the pointer frees the session for a new start; reports keep arriving through the
  // action.
  recorder_.reset();
}

void KVCastSession::stopEverything() {
  // Raised even when no selection runs, so no answer that is still outstanding can start anything
  // later.
  ++selection_;
  if (selectingServer_) {
    selectingServer_ = false;
    Update update{Update::Kind::SelectionEnded};
    // Not animated: this path runs on sign-out or quitting, and the view's indicators should not
    // fade.
    update.animated = false;
    notify(update);
  }
  stop();
}

// ---------------------------------------------------------------------------
// Reports

void KVCastSession::recorder(KVRecorder& recorder, int32_t state) {
  // The timestamp is taken before the state is applied, because the recording case passes it to
  // the reporter.
  if (state == KVRecorderStateRecording) startTimestamp_ = recorder.startTimestamp();
  applyRecorderState(state);
}

void KVCastSession::applyRecorderState(int32_t state) {
  Update update{Update::Kind::Report, state, live_};
  bool ends = false;
  switch (state) {
    case KVRecorderStateIdle:
    case KVRecorderStateStopped:
      // The recording's own action has moved its file into Documents.
      ends = true;
      break;
    case KVRecorderStateInterrupted:
      update.failure = Failure::Interrupted;
      ends = true;
      break;
    case KVRecorderStateFailed:
      update.failure = Failure::NoConnection;
      ends = true;
      break;
    case KVRecorderStateRecording:
      // Claims the reporter for this session before resuming it, so that an older session's
      // `pauseReporter` leaves it running.
      reportedBy()[reporter_] = this;
      reporter_->startWithTimestamp(startTimestamp_);
      break;
    default: break;
  }
  notify(update);
  // The report goes out first, so the view sees the failure before the Reset update.
  if (ends) reset();
}

void KVCastSession::reset() {
  // Pausing comes first, while the map still names this session as the reporter's owner.
  pauseReporter();
  live_ = false;
  outURL_.clear();
  startTimestamp_ = 0;
  notify({Update::Kind::Reset});
  if (recorder_) {
    recorder_->stopRecording();
    recorder_.reset();
  }
}

void KVCastSession::pauseReporter() {
  auto it = reportedBy().find(reporter_);
  // Nothing is done when the reporter is not registered, or when a newer session owns it.
  if (it == reportedBy().end() || it->second != this) return;
  reportedBy().erase(it);
  reporter_->pause();
}

// ---------------------------------------------------------------------------
// The preference dictionary

nlohmann::json KVCastSession::preference(const std::string& url, const nlohmann::json& settings, bool live) {
  // A settings value that is not an object is replaced by an empty one; "url", "headers" and
  // "isLive" overwrite any keys of the same name.
  nlohmann::json preference = settings.is_object() ? settings : nlohmann::json::object();
  auto headers = accountHeaderBlock();
  preference["url"] = url;
  // JSON null when a value would break a header line; `configure` then reads the headers as "".
  preference["headers"] = headers ? nlohmann::json(*headers) : nlohmann::json();
  preference["isLive"] = live;
  return preference;
}

void KVCastSession::configure(KVRecorder& recorder, const nlohmann::json& preference,
                              std::weak_ptr<KVRecorderDelegate> target) {
  recorder.setDelegate(std::move(target));
  // `find` is called only on an object; a "headers" entry that is missing or not a string gives
  // "".
  auto headers = preference.is_object() ? preference.find("headers") : preference.end();
  recorder.setSettings(
      KVRecorderSettings::fromPreference(preference)
          .recorderSettings(headers != preference.end() && headers->is_string() ? headers->get<std::string>() : ""));
}

// ---------------------------------------------------------------------------
// Rules

std::string KVCastSession::serverRegion() {
  return kv::foundation::UserDefaults::standard()->stringForKey("broadcast_server").value_or("closest");
}

std::optional<std::string> KVCastSession::headerBlock(const std::string& userAgent, const std::string& accept,
                                                      const std::string& apiKey, const std::string& apiSecret,
                                                      const std::string& userID, const std::string& userToken) {
  // All six values are checked before anything is joined, so a single CR, LF or NUL in any of them
  // yields no block at all.
  for (const std::string* v : {&userAgent, &accept, &apiKey, &apiSecret, &userID, &userToken})
    if (!fitsHeaderLine(*v)) return std::nullopt;
  // Each field ends in CRLF, the last one too: for example, user agent "A" starts the block with
  // "User-Agent: A\r\nAccept: ".
  return "User-Agent: " + userAgent + "\r\nAccept: " + accept + "\r\nX-Kova-API-Key: " + apiKey +
         "\r\nX-Kova-API-Secret: " + apiSecret + "\r\nX-Kova-User-ID: " + userID +
         "\r\nX-Kova-User-Token: " + userToken + "\r\n";
}

std::optional<std::string> KVCastSession::accountHeaderBlock() {
  const Config* config = Config::def();
  auto account = KTAccount::loadMemo();
  return headerBlock(config->apiUserAgent(), config->apiAccept(), config->apiKey(), config->apiSecret(),
                     account ? account->id().value_or("") : "", account ? account->token().value_or("") : "");
}

bool KVCastSession::isLiveServerAddress(const std::string& address) {
  if (!kvwp_is_url(address.c_str())) return false;
  // "kvwp://" then the host: the URL parser would take a path for a host.
  const size_t authority = address.find("://");
  if (authority == std::string::npos || address.compare(authority + 3, 1, "/") == 0) return false;
  auto parts = kv::net::parseUrl(address);
  return parts && parts->scheme == "kvwp" && !parts->host.empty();
}

std::string KVCastSession::liveOutputURL(const std::string& serverAddress) {
  return serverAddress + "&" + KTDevice::currentDevice()->toURLParameterString();
}

std::string KVCastSession::accountViewerURL() {
  const Config* config = Config::def();
  return viewerURL(config->isTamo() ? config->schemeViewerTamo() : config->schemeViewerKova(), accountID());
}

std::string KVCastSession::accountWebURL() {
  auto account = KTAccount::loadMemo();
  return account ? account->webUrl().value_or("") : "";
}

std::string KVCastSession::viewerURL(const std::string& scheme, const std::string& userID) {
  return scheme + "://open?user_id=" + kv::net::percentEscape(userID) + "&goto=video_chat&live=1";
}
