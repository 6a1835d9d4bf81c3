// Facebook sign-in: keeps one Facebook session, signs the user in through
// the "facebook" social provider with the read permissions "public_profile"
// and "email", fetches the user's details from the Graph API and hands one
// result dictionary to the caller.
//
// Used from the main thread. Each sign-in answers exactly once, on the main
// queue: its success or its failure callback, never both, never again for a
// later change of the session (a token extension, a sign-out).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NLUtility/NLUtility.h"

namespace kv::social {
class Provider;
}

// The session states the wrapper tests (the numbers the SDK uses).
enum NLFacebookSessionState : int {
  NLFacebookSessionStateCreated = 0,
  NLFacebookSessionStateCreatedTokenLoaded = 1,  // created with a cached token
  NLFacebookSessionStateCreatedOpening = 2,
  NLFacebookSessionStateClosedLoginFailed = 257,
  NLFacebookSessionStateClosed = 258,
  NLFacebookSessionStateOpen = 513,
  NLFacebookSessionStateOpenTokenExtended = 514,
};

class NLFacebookAuth2 : public std::enable_shared_from_this<NLFacebookAuth2> {
 public:
  // The result dictionary: "facebook_id_token", the Graph "me" answer's
  // keys, "avatar_url".
  using SuccessBlock = std::function<void(const nlohmann::json& result)>;
  // The error is absent when the session change carried none (for example
  // when "email" was not granted).
  using FailureBlock = std::function<void(const std::optional<NLError>& error)>;
  using DetailsBlock = std::function<void(const std::optional<nlohmann::json>& details)>;
  using URLBlock = std::function<void(const std::optional<std::string>& url)>;

  // Errors of a sign-in: domain kErrorDomain, the code is the error's
  // category.
  static constexpr const char* kErrorDomain = "NLFacebookAuth2";
  static constexpr int kErrorCategoryRetry = 1;          // no network
  static constexpr int kErrorCategoryServer = 4;         // refused or failed
  static constexpr int kErrorCategoryUserCancelled = 6;  // cancelled, denied, timed out

  // The shared instance, created on first use.
  static std::shared_ptr<NLFacebookAuth2> def();

  NLFacebookAuth2();
  ~NLFacebookAuth2();
  NLFacebookAuth2(const NLFacebookAuth2&) = delete;
  NLFacebookAuth2& operator=(const NLFacebookAuth2&) = delete;

  // Where it signs in and fetches details. The provider defaults to the
  // social registry's "facebook"; the Graph base address (no trailing "/")
  // has no default: without one no details are fetched.
  void setProvider(std::shared_ptr<kv::social::Provider> provider);
  std::shared_ptr<kv::social::Provider> provider() const;
  void setGraphBaseURL(std::string url);
  const std::string& graphBaseURL() const { return graphBase_; }

  // signInAllowLoginUI with the login UI allowed.
  void signInSuccess(SuccessBlock success, FailureBlock failure);
  // Keeps both callbacks for this sign-in (a sign-in still running is
  // replaced: its callbacks are dropped) and opens the session with the
  // read permissions "public_profile" and "email".
  void signInAllowLoginUI(bool allowLoginUI, SuccessBlock success, FailureBlock failure);
  // Closes an open session (513 or 514) and forgets its token.
  void signOut();
  // True in state 513 with the session open (not in 514).
  bool isLogin() const;
  // In state 1 only: opens the cached session without UI and without callbacks.
  void checkSessionStateWhenDidFinishLaunching();
  // Hands an incoming URL to the provider; whether it took it.
  bool handleOpenURL(const std::string& url, const std::optional<std::string>& sourceApplication);
  void handleDidBecomeActive();

  // Every change of the session goes here.
  void sessionStateChanged(int state, const std::optional<NLError>& error);
  void doSessionStateChanged(int state, const std::optional<NLError>& error);
  bool validateWithSession(int state, const std::optional<NLError>& error) const;

  // The Graph "me" answer, or none; the completion runs on the main queue.
  void getUserInfos(DetailsBlock completion);
  // The Graph answer's "data" -> "url" for "/me/picture" (large, 512x512,
  // no redirect), or none; the completion runs on the main queue.
  void getUserAvatarURL(URLBlock completion);
  // "<graph base>/<id>/picture?type=large&width=512&height=512", the id
  // escaped as one path segment.
  std::string getUserAvatarURLByUserID(const std::string& userID) const;

  // The session.
  int sessionState() const { return state_; }
  bool sessionIsOpen() const;
  const std::vector<std::string>& grantedPermissions() const { return permissions_; }
  bool hasAccessToken() const { return !token_.empty(); }
  // Puts the session in a state with a token, as a session cache would at
  // launch (tests; there is no token cache on the desktop).
  void restoreSession(int state, std::string accessToken, std::vector<std::string> permissions);

 private:
  struct SignIn {
    uint64_t id = 0;
    SuccessBlock success;
    FailureBlock failure;
  };
  void closeAndClearToken(int state);
  void runSuccessSteps(SuccessBlock success);
  void graphGet(const std::string& pathAndQuery, std::function<void(const std::optional<nlohmann::json>&)> done);

  std::shared_ptr<kv::social::Provider> provider_;
  std::string graphBase_;
  int state_ = NLFacebookSessionStateCreated;
  std::string token_;
  std::vector<std::string> permissions_;
  SignIn signIn_;
  uint64_t nextSignIn_ = 0;
};
