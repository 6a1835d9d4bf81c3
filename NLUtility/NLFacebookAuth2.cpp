/*
 * Runs a Facebook sign-in as a single pending request: each call gets a new id and replaces
 * signIn_, and any answer whose id no longer matches is dropped. The answer comes from a cached
 * token, a refusal, or the social provider's authorize callback. It lands in sessionStateChanged,
 * which logs, clears the token on error, picks success or failure and empties signIn_. On success
 * a Graph "me" request runs with the bearer token, and its answer, the avatar address and the
 * token are merged into one dictionary. state_, token_ and permissions_ form the session that all
 * these steps share.
 */
#include "NLUtility/NLFacebookAuth2.h"

#include <algorithm>

#include "NLUtility/NLSystemLog.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/JsonText.h"
#include "platform/net/HttpClient.h"
#include "platform/net/Url.h"
#include "platform/social/Provider.h"

using nlohmann::json;

namespace {

const std::vector<std::string> kReadPermissions = {"public_profile", "email"};

std::string describe(const std::optional<NLError>& error) {
  if (!error) return "(null)";
  return error->domain + " " + std::to_string(error->code) + ": " + error->description;
}

// The keys of a Graph answer, for the log: its values are personal data.
std::string keysOf(const std::optional<json>& answer) {
  // Only the keys are logged, in the json object's own order; the first key gets no separator
  // because out is still "{", e.g. keys id and name give "{id, name}".
  if (!answer) return "(null)";
  std::string out = "{";
  for (const auto& [key, value] : answer->items()) out += (out.size() > 1 ? ", " : "") + key;
  return out + "}";
}

}  // namespace

std::shared_ptr<NLFacebookAuth2> NLFacebookAuth2::def() {
  // A function-local static, so first use initializes it once even across threads, and it is held
  // for the whole process.
  static std::shared_ptr<NLFacebookAuth2> shared = std::make_shared<NLFacebookAuth2>();
  return shared;
}

NLFacebookAuth2::NLFacebookAuth2() = default;
NLFacebookAuth2::~NLFacebookAuth2() = default;

void NLFacebookAuth2::setProvider(std::shared_ptr<kv::social::Provider> provider) { provider_ = std::move(provider); }

std::shared_ptr<kv::social::Provider> NLFacebookAuth2::provider() const {
  if (provider_) return provider_;
  return kv::social::Registry::shared().provider(kv::social::kFacebook);
}

void NLFacebookAuth2::setGraphBaseURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  graphBase_ = std::move(url);
}

bool NLFacebookAuth2::sessionIsOpen() const {
  return state_ == NLFacebookSessionStateOpen || state_ == NLFacebookSessionStateOpenTokenExtended;
}

bool NLFacebookAuth2::isLogin() const { return state_ == NLFacebookSessionStateOpen && sessionIsOpen(); }

void NLFacebookAuth2::restoreSession(int state, std::string accessToken, std::vector<std::string> permissions) {
  state_ = state;
  token_ = std::move(accessToken);
  permissions_ = std::move(permissions);
}

void NLFacebookAuth2::signInSuccess(SuccessBlock success, FailureBlock failure) {
  signInAllowLoginUI(true, std::move(success), std::move(failure));
}

void NLFacebookAuth2::signInAllowLoginUI(bool allowLoginUI, SuccessBlock success, FailureBlock failure) {
  // Ids start at 1, so a stale answer never matches the 0 of an emptied signIn_.
  const uint64_t id = ++nextSignIn_;
  signIn_ = SignIn{id, std::move(success), std::move(failure)};
  std::weak_ptr<NLFacebookAuth2> weak = weak_from_this();
  // Every answer comes later from the main queue, never inside this call.
  auto report = [weak, id](int state, std::optional<NLError> error) {
    // state_ is written only when the posted task runs, and only if this sign-in is still the
    // current one.
    kv::dispatch::postMain([weak, id, state, error = std::move(error)] {
      auto self = weak.lock();
      if (!self || self->signIn_.id != id) return;
      self->state_ = state;
      self->sessionStateChanged(state, error);
    });
  };

  if (state_ == NLFacebookSessionStateCreatedTokenLoaded && !token_.empty()) {
    // A cached token opens the session without the browser.
    return report(NLFacebookSessionStateOpen, std::nullopt);
  }
  // Without the UI and without a cached token, the sign-in fails with a server-category error
  // instead of showing a login.
  if (!allowLoginUI) {
    return report(NLFacebookSessionStateClosedLoginFailed,
                  NLError{kErrorDomain, kErrorCategoryServer, "No cached session to open without the login UI"});
  }
  auto p = provider();
  if (!p || !p->available()) {
    return report(NLFacebookSessionStateClosedLoginFailed,
                  NLError{kErrorDomain, kErrorCategoryServer, "Facebook sign-in is not available"});
  }
  // From here the session reads as opening until the provider's callback runs.
  state_ = NLFacebookSessionStateCreatedOpening;
  kv::social::AuthRequest request{kReadPermissions, allowLoginUI};
  p->authorize(request, [weak, id](const kv::social::AuthResult& result) {
    auto self = weak.lock();
    if (!self || self->signIn_.id != id) return;  // replaced by a newer sign-in
    using Outcome = kv::social::AuthResult::Outcome;
    std::optional<NLError> error;
    // Cancelled maps to category 6, no network to 1 and failure to 4; success stores the token and
    // the granted scopes and opens the session.
    switch (result.outcome) {
      case Outcome::Success:
        self->token_ = result.accessToken;
        self->permissions_ = result.grantedScopes;
        self->state_ = NLFacebookSessionStateOpen;
        break;
      case Outcome::Cancelled: error = NLError{kErrorDomain, kErrorCategoryUserCancelled, result.error}; break;
      case Outcome::NoNetwork: error = NLError{kErrorDomain, kErrorCategoryRetry, result.error}; break;
      case Outcome::Failed: error = NLError{kErrorDomain, kErrorCategoryServer, result.error}; break;
    }
    // A success without a token still fails: state_ may already be open here, and it is then set
    // to closed-login-failed below.
    if (result.succeeded() && result.accessToken.empty()) {
      error = NLError{kErrorDomain, kErrorCategoryServer, "The sign-in gave no access token"};
    }
    if (error) self->state_ = NLFacebookSessionStateClosedLoginFailed;
    self->sessionStateChanged(self->state_, error);
  });
}

void NLFacebookAuth2::signOut() {
  // Nothing happens unless the state is 513 or 514; a sign-in still pending at that point gets its
  // failure callback with no error, since state 258 cannot validate.
  if (!sessionIsOpen()) return;
  closeAndClearToken(NLFacebookSessionStateClosed);
  sessionStateChanged(state_, std::nullopt);
}

void NLFacebookAuth2::checkSessionStateWhenDidFinishLaunching() {
  // Passes no callbacks, so validateWithSession is false and the emptied sign-in reaches no one,
  // while the session itself still opens or fails.
  if (state_ == NLFacebookSessionStateCreatedTokenLoaded) signInAllowLoginUI(false, nullptr, nullptr);
}

bool NLFacebookAuth2::handleOpenURL(const std::string& url, const std::optional<std::string>&) {
  auto p = provider();
  return p && p->handleURL(url);
}

void NLFacebookAuth2::handleDidBecomeActive() {
  if (auto p = provider()) p->applicationDidBecomeActive();
}

void NLFacebookAuth2::closeAndClearToken(int state) {
  state_ = state;
  token_.clear();
  permissions_.clear();
}

void NLFacebookAuth2::sessionStateChanged(int state, const std::optional<NLError>& error) {
  // Logging and any token clearing run first, so validateWithSession sees the session after an
  // error has closed it.
  doSessionStateChanged(state, error);
  // A sign-in answers once: whichever way this goes, its callbacks are used
  // up, so a later change (token extended, signed out) reaches no one.
  if (validateWithSession(state, error)) {
    // A clean open with a null success callback, or without "email" granted, falls to the failure
    // branch, and the session stays open in that case.
    auto success = std::move(signIn_.success);
    signIn_ = SignIn{};
    runSuccessSteps(std::move(success));
    return;
  }
  auto failure = std::move(signIn_.failure);
  signIn_ = SignIn{};
  if (failure) failure(error);
}

void NLFacebookAuth2::doSessionStateChanged(int state, const std::optional<NLError>& error) {
  // A clean open only logs and keeps the token; only an error clears it below.
  if (!error && state == NLFacebookSessionStateOpen) {
    NLSystemLog("isOpen=" + std::to_string(sessionIsOpen() ? 1 : 0) + ", token=<redacted>");
    return;
  }
  if (state == NLFacebookSessionStateClosedLoginFailed || state == NLFacebookSessionStateClosed)
    NLSystemLog("Facebook Session closed");
  if (!error) return;
  NLSystemLog("Facebook Error, " + describe(error));
  if (error->code == kErrorCategoryUserCancelled) NLSystemLog("User cancelled login");
  // An error closes the session whatever state came in: 258 stays 258 and anything else becomes
  // 257, e.g. an error while opening at 2 ends at 257.
  closeAndClearToken(state == NLFacebookSessionStateClosed ? NLFacebookSessionStateClosed
                                                           : NLFacebookSessionStateClosedLoginFailed);
}

bool NLFacebookAuth2::validateWithSession(int state, const std::optional<NLError>& error) const {
  // "email" must be among the granted permissions; public_profile alone is not enough.
  return !error && state == NLFacebookSessionStateOpen && sessionIsOpen() && signIn_.success &&
         std::find(permissions_.begin(), permissions_.end(), "email") != permissions_.end();
}

void NLFacebookAuth2::runSuccessSteps(SuccessBlock success) {
  std::weak_ptr<NLFacebookAuth2> weak = weak_from_this();
  // Copied now, so the token in the result is the one that signed in even if the session changes
  // during the Graph request.
  std::string token = token_;
  getUserInfos([weak, token, success = std::move(success)](const std::optional<json>& details) {
    json result = json::object();
    std::string id;
    if (details) {
      for (const auto& [key, value] : details->items()) result[key] = value;
      auto it = details->find("id");
      // The id may come as a string or an integer, e.g. 42 becomes "42"; any other type gives no
      // id and so no avatar_url.
      if (it != details->end() && it->is_string()) id = it->get<std::string>();
      if (it != details->end() && it->is_number_integer()) id = std::to_string(it->get<long long>());
    }
    // If this object is gone, the result still goes out, without avatar_url.
    auto self = weak.lock();
    // No picture address without an id to build it from.
    if (self && !id.empty()) {
      auto url = self->getUserAvatarURLByUserID(id);
      if (!url.empty()) result["avatar_url"] = url;
    }
    // Last, so no detail of the answer can stand in for the token.
    result["facebook_id_token"] = token;
    // success still runs when the Graph request failed, and the result then holds only
    // facebook_id_token.
    if (success) success(result);
  });
}

void NLFacebookAuth2::graphGet(const std::string& pathAndQuery, std::function<void(const std::optional<json>&)> done) {
  // Each early failure is posted instead of called, so done never runs inside this call; a base
  // that is neither secure nor loopback counts as no base.
  if (graphBase_.empty() || token_.empty() || !kv::net::isSecureOrLoopbackUrl(graphBase_)) {
    kv::dispatch::postMain([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  kv::net::HttpRequest req;
  req.url = graphBase_ + pathAndQuery;
  // The token goes in a header, never in an address that servers log.
  req.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
  kv::net::HttpClient::shared().start(std::move(req), [done = std::move(done)](
                                                          const std::shared_ptr<kv::net::HttpTask>& task) {
    std::optional<json> answer;
    std::optional<NLError> error;
    if (task->error()) {
      error = NLError{task->error()->domain, static_cast<int>(task->error()->code), task->error()->message};
    } else if (!task->response() || task->response()->status != 200) {
      error = NLError{kErrorDomain, kErrorCategoryServer,
                      "Graph answered " + std::to_string(task->response() ? task->response()->status : 0)};
    } else {
      kv::foundation::JsonTextError why = kv::foundation::JsonTextError::kNone;
      auto parsed = kv::foundation::parseJsonText(task->response()->body, &why);
      // Only a JSON object is accepted; an array or a number at the top level counts as not a
      // dictionary.
      if (parsed && parsed->is_object()) answer = std::move(*parsed);
      else if (!parsed && why == kv::foundation::JsonTextError::kTooDeep)
        error = NLError{kErrorDomain, kErrorCategoryServer, "Graph's answer is nested too deeply"};
      else error = NLError{kErrorDomain, kErrorCategoryServer, "Graph's answer is not a dictionary"};
    }
    // The error is only logged; done learns only whether an answer came.
    NLSystemLog(keysOf(answer) + ", " + describe(error));
    done(answer);
  });
}

void NLFacebookAuth2::getUserInfos(DetailsBlock completion) {
  graphGet("/me", [completion = std::move(completion)](const std::optional<json>& answer) {
    if (completion) completion(answer);
  });
}

void NLFacebookAuth2::getUserAvatarURL(URLBlock completion) {
  graphGet("/me/picture?redirect=0&type=large&width=512&height=512",
           [completion = std::move(completion)](const std::optional<json>& answer) {
             std::optional<std::string> url;
             // Each level's type is checked before it is read, so a missing or wrongly typed data
             // or url gives none.
             if (answer && answer->contains("data") && (*answer)["data"].is_object()) {
               const auto& data = (*answer)["data"];
               if (data.contains("url") && data["url"].is_string()) url = data["url"].get<std::string>();
             }
             if (completion) completion(url);
           });
}

std::string NLFacebookAuth2::getUserAvatarURLByUserID(const std::string& userID) const {
  // Returns empty when either part is missing; otherwise the id goes through percentEscape before
  // the picture path and query are appended.
  if (graphBase_.empty() || userID.empty()) return {};
  return graphBase_ + "/" + kv::net::percentEscape(userID) + "/picture?type=large&width=512&height=512";
}
