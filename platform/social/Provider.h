// Sign-in providers of the outside services ("weibo", "wechat", "qq",
// "google", "facebook"). The phone's provider SDKs switch to the service's
// application and come back by URL; on the desktop a provider authorises in
// the system browser. Callers see one shape either way: ask a provider to
// authorise, get exactly one AuthResult on the main queue.
//
// Providers are used from the main thread. No field of a result may be
// logged: tokens and codes are credentials.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::social {

// The providers' names, which are also the service's social sign-in types.
inline constexpr const char* kWeibo = "weibo";
inline constexpr const char* kWechat = "wechat";
inline constexpr const char* kQQ = "qq";
inline constexpr const char* kGoogle = "google";
inline constexpr const char* kFacebook = "facebook";

struct AuthRequest {
  // Scopes (permissions) to ask for; empty: the provider's configured ones.
  std::vector<std::string> scopes;
  // False: answer only from what the provider already holds, show nothing.
  bool allowUI = true;
};

struct AuthResult {
  enum class Outcome {
    Success,
    Cancelled,  // the user cancelled, denied access or let the time run out
    Failed,     // the flow could not run or the service refused it
    NoNetwork,  // the service could not be reached
  };

  Outcome outcome = Outcome::Failed;
  std::string provider;  // the provider's name

  // What the flows need; each provider fills what it has.
  std::string accessToken;                 // Weibo, QQ, Facebook (and Google)
  std::string code;                        // WeChat: the authorization code
  std::string codeVerifier;                // with a code: the PKCE verifier its exchange needs
  std::string redirectUri;                 // with a code: the redirect URI its exchange needs
  std::string openId;                      // QQ
  std::string idToken;                     // Google
  std::vector<std::string> grantedScopes;  // Facebook's granted permissions

  // Why it did not succeed, for logs and developers; never a credential.
  std::string error;

  // With a code that the application's service still has to accept: tell
  // the browser's page whether it did (the first call counts). The page
  // waits until then, and says the sign-in failed when the last copy of the
  // result goes without a call. Empty for every other result.
  std::function<void(bool accepted)> settlePage;

  bool succeeded() const { return outcome == Outcome::Success; }
  bool cancelled() const { return outcome == Outcome::Cancelled; }
  bool noNetwork() const { return outcome == Outcome::NoNetwork; }
  bool hasScope(const std::string& scope) const;

  static AuthResult success(std::string provider);
  static AuthResult failure(std::string provider, std::string error);
  static AuthResult cancel(std::string provider, std::string why = "Cancelled");
  static AuthResult networkFailure(std::string provider, std::string error);
};

// "Success", "Cancelled", "Failed" or "NoNetwork".
const char* outcomeName(AuthResult::Outcome outcome);

class Provider {
 public:
  using Completion = std::function<void(const AuthResult&)>;

  virtual ~Provider() = default;

  virtual std::string name() const = 0;

  // The launch-time registration with the service's application key (the
  // OAuth client id). Returns whether the provider accepted it.
  virtual bool registerApp(const std::string& appKey) = 0;

  // Whether authorise can work now (configured, and the browser or the
  // service's application is there). The phone's "is installed" check.
  virtual bool available() const = 0;

  // Starts an authorisation. The completion runs exactly once, on the main
  // queue and never before this call has returned: with the result, or with
  // a failure when the flow cannot start (not available, browser did not
  // open). A new authorise while one runs ends the running one as cancelled.
  virtual void authorize(const AuthRequest& request, Completion completion) = 0;

  // An incoming URL (a return by URL scheme). True when the provider took
  // it; a URL it does not expect is refused and changes nothing.
  virtual bool handleURL(const std::string& url) = 0;

  // Ends a running authorisation; its completion gets a cancelled result.
  // Nothing happens when none runs.
  virtual void cancel() = 0;

  // Whether an authorisation is running.
  virtual bool pending() const = 0;

  // The application became active again (nothing to do for most providers).
  virtual void applicationDidBecomeActive() {}
};

// The process's providers by name. A name without a provider has none
// installed: callers treat it as not available.
class Registry {
 public:
  static Registry& shared();

  // Installs the provider under its name, replacing one of the same name.
  void install(std::shared_ptr<Provider> provider);
  void remove(const std::string& name);
  void clear();
  // The provider of that name, or null.
  std::shared_ptr<Provider> provider(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Provider>> providers_;
};

}  // namespace kv::social
