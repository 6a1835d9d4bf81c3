/*
 * Implements a Provider whose answers come from a script set by the test, and records each
 * request, registered key and URL under mutex_. The running authorisation lives in pending_:
 * authorize hands it the completion, and the scripted result finishes it either at once or, with
 * answerOnURL set, when handleURL takes a URL. Results are handed to pending_ only after mutex_ is
 * released.
 */
#include "platform/testing/ScriptedProvider.h"

#include <optional>

namespace kv::social {

ScriptedProvider::ScriptedProvider(std::string name, Behaviour behaviour)
    : name_(std::move(name)), behaviour_(behaviour), pending_(name_) {}

void ScriptedProvider::setBehaviour(Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

void ScriptedProvider::setAvailable(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void ScriptedProvider::setSuccessResult(AuthResult result) {
  std::lock_guard lock(mutex_);
  successResult_ = std::move(result);
  hasSuccessResult_ = true;
}

void ScriptedProvider::setErrorText(std::string text) {
  std::lock_guard lock(mutex_);
  errorText_ = std::move(text);
}

void ScriptedProvider::setHandlesURLs(bool handles) {
  std::lock_guard lock(mutex_);
  handlesURLs_ = handles;
}

void ScriptedProvider::setAnswerOnURL(bool answerOnURL) {
  std::lock_guard lock(mutex_);
  answerOnURL_ = answerOnURL;
}

bool ScriptedProvider::answer(AuthResult result) { return pending_.finishCurrent(std::move(result)); }

std::vector<AuthRequest> ScriptedProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ScriptedProvider::registeredKeys() const {
  std::lock_guard lock(mutex_);
  return registeredKeys_;
}

std::vector<std::string> ScriptedProvider::urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

int ScriptedProvider::authorizeCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(requests_.size());
}

int ScriptedProvider::cancelCount() const {
  std::lock_guard lock(mutex_);
  return cancelCount_;
}

int ScriptedProvider::becameActiveCount() const {
  std::lock_guard lock(mutex_);
  return becameActiveCount_;
}

bool ScriptedProvider::registerApp(const std::string& appKey) {
  std::lock_guard lock(mutex_);
  registeredKeys_.push_back(appKey);
  return true;
}

bool ScriptedProvider::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

// Called with mutex_ held.
AuthResult ScriptedProvider::scriptedResult(const AuthRequest& request) const {
  // A set success result is copied whole, then its outcome is forced to Success and its error
  // cleared; without one, each credential field gets a text prefixed with the name and the
  // requested scopes are granted.
  switch (behaviour_) {
    case Behaviour::Succeed: {
      AuthResult r;
      if (hasSuccessResult_) {
        r = successResult_;
      } else {
        r.accessToken = name_ + "-access-token";
        r.code = name_ + "-code";
        r.openId = name_ + "-open-id";
        r.idToken = name_ + "-id-token";
        r.grantedScopes = request.scopes;
      }
      r.outcome = AuthResult::Outcome::Success;
      r.error.clear();
      return r;
    }
    case Behaviour::Fail: return AuthResult::failure(name_, errorText_);
    case Behaviour::Cancel: return AuthResult::cancel(name_);
    case Behaviour::NoNetwork: return AuthResult::networkFailure(name_, errorText_);
    case Behaviour::NeverAnswer: break;
  }
  return AuthResult::failure(name_, "No answer scripted");
}

void ScriptedProvider::authorize(const AuthRequest& request, Completion completion) {
  // The completion is handed over before anything is recorded, so it is pending even when it is
  // failed right away below.
  auto id = pending_.begin(std::move(completion));
  std::optional<AuthResult> now;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    lastRequest_ = request;
    // An unavailable provider fails every request whatever the script; otherwise NeverAnswer or
    // answer-on-URL leaves the authorisation pending for handleURL, answer or cancel.
    if (!available_) {
      now = AuthResult::failure(name_, "Not available");
    } else if (!answerOnURL_ && behaviour_ != Behaviour::NeverAnswer) {
      now = scriptedResult(request);
    }
  }
  if (now) pending_.finish(id, std::move(*now));
}

bool ScriptedProvider::handleURL(const std::string& url) {
  std::optional<AuthResult> result;
  {
    std::lock_guard lock(mutex_);
    // Every URL is recorded, even one refused next.
    urls_.push_back(url);
    if (!handlesURLs_) return false;
    // The answer uses the script and the last request; a URL taken while nothing runs answers
    // nothing but still returns true.
    if (answerOnURL_ && behaviour_ != Behaviour::NeverAnswer && pending_.pending())
      result = scriptedResult(lastRequest_);
  }
  if (result) pending_.finishCurrent(std::move(*result));
  return true;
}

void ScriptedProvider::cancel() {
  {
    std::lock_guard lock(mutex_);
    // Counted on every call, even when nothing runs.
    ++cancelCount_;
  }
  pending_.finishCurrent(AuthResult::cancel(name_));
}

bool ScriptedProvider::pending() const { return pending_.pending(); }

void ScriptedProvider::applicationDidBecomeActive() {
  std::lock_guard lock(mutex_);
  ++becameActiveCount_;
}

}  // namespace kv::social
