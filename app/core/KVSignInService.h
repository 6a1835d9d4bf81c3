// The sign-in session, apart from any screen: the social providers the
// launch installs, the routing of incoming URLs to them, the e-mail sign-in
// with its Cancel, and the social flows with their Cancel and time limit.
// Every sign-in ends in one call to the service client.
//
// The sign-in screen owns one service, sends it the user's intents and
// draws what the service tells its View: an attempt waiting (with or without
// a way out), the wait over, a problem to show. The class-level parts (the
// launch and activation hooks, the providers, the URL routing) hold for the
// whole process and need no screen.
//
// Main thread only; every answer (provider, service client, time limit)
// arrives on the main queue and is dropped once the service is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTAccount.h"
#include "platform/foundation/Backends.h"
#include "platform/social/Provider.h"

class KVSignInService : public std::enable_shared_from_this<KVSignInService> {
 public:
  // Opens the user's browser at url; false when it could not.
  using Browser = std::function<bool(const std::string& url)>;

  // What an attempt waits for.
  enum class Waiting {
    kService,  // the service's answer to a social sign-in; no way out
    kEmail,    // the service's answer to the e-mail sign-in; cancel ends it, no failure shown
    kBrowser,  // the user in the browser; cancel or the time limit ends it
  };

  // Why an attempt ended without an account; each has its own text.
  enum class Problem {
    kLoginFailed,    // "Login failed!"
    kLoginCanceled,  // "Login canceled ." (QQ)
    kNoNetwork,      // "Login failed!" and "Please check your network ." (QQ)
    kWeiboMissing,   // "Please install Weibo first ."
    kWechatMissing,  // "Please install Wechat first ."
    kQQMissing,      // "Please install QQ first ."
  };

  // What the screen draws. Every member may be empty.
  struct View {
    // An attempt now waits; cancel ends it (empty for kService).
    std::function<void(Waiting, std::function<void()> cancel)> wait;
    // Every wait shown is over.
    std::function<void()> settle;
    // A problem to tell the user.
    std::function<void(Problem)> fail;
    // The blocks of every service call: the signed-in account, or the
    // service client's failure (none: no error object, e.g. after Cancel).
    KTAccountBlock success;
    KTFailureBlock failure;
  };

  static std::shared_ptr<KVSignInService> create(View view);
  ~KVSignInService();
  KVSignInService(const KVSignInService&) = delete;
  KVSignInService& operator=(const KVSignInService&) = delete;

  // ---- The process's providers ----
  // Launch: installs the browser sign-in providers that the social settings
  // set up (a service that already has a provider keeps it), registers the
  // Weibo and WeChat providers with the edition's keys and lets the Facebook
  // login check its session. True.
  static bool launch();
  static void becameActive();
  // An incoming URL's text as received, routed by its scheme (compared
  // whole, case-sensitive) in the order QQ, Weibo, WeChat, Facebook,
  // Google; true when that provider took it, false for any other scheme and
  // for text that has no valid scheme.
  static bool openURL(const std::string& url, const std::optional<std::string>& sourceApplication = std::nullopt);
  // Installs a browser sign-in provider for each of "weibo", "wechat", "qq",
  // "google" and "facebook" that settings configure (an object of provider
  // settings by name, see kv::social::OAuthConfig::fromJson); a missing
  // client id is taken from the edition's key. Facebook's settings may also
  // name the Graph API's base address ("graph_base_url"). A provider without
  // usable settings is left out, so its flow reports it as unavailable. A
  // null browser opens URLs with the desktop's default browser. Answers the
  // names installed.
  static std::vector<std::string> installSocialProviders(const nlohmann::json& settings, Browser browser = nullptr);
  // The file named by $KOVA_SOCIAL_FILE, else "social.json" beside the
  // edition file in use; an empty object when there is none or it cannot be
  // read.
  static nlohmann::json readSocialSettings();
  // How long a social flow may wait for the user in the browser:
  // "app.social-time-limit", 3 minutes unless a test shortens it.
  static kv::foundation::Backends::Slot<std::chrono::milliseconds>& socialTimeLimitSlot();
  static std::chrono::milliseconds socialTimeLimit();
  // The provider installed under name, or null.
  static std::shared_ptr<kv::social::Provider> provider(const char* name);

  // ---- Intents ----
  // Signs in with an e-mail and password sent exactly as typed; false (and
  // nothing done) while either is blank. A Cancel while the service has not
  // answered only ends the wait (the user chose it: no failure to show); a
  // success that still comes for it is signed out again unless another
  // e-mail sign-in is under way.
  bool signInWithEmail(const std::string& email, const std::string& password);
  void signInWithWeibo();
  void signInWithWechat();
  // QQ runs on the authorisation object the screen found when it was made
  // (null: QQ was installed later and the attempt fails).
  void signInWithQQ(const std::shared_ptr<kv::social::Provider>& auth);
  void signInWithGoogle();
  void signInWithFacebook();

  // ---- Provider answers ----
  // What each flow does with its provider's result: a success goes to the
  // service client with the flow's token; anything else ends the attempt
  // with the flow's problem.
  void weiboAnswered(const kv::social::AuthResult& result);
  void wechatAnswered(const kv::social::AuthResult& result);
  void qqAnswered(const kv::social::AuthResult& result);
  void googleAnswered(const kv::social::AuthResult& result);
  void facebookAnswered(const kv::social::AuthResult& result);

  // ---- State ----
  // Whether a social flow waits for its provider, or the e-mail sign-in for
  // the service.
  bool browserFlowRunning() const { return flow_ != 0; }
  bool emailSignInRunning() const { return emailSignIn_ != 0; }

 private:
  explicit KVSignInService(View view);
  // Waits for the provider's answer under a Cancel and the time limit;
  // answer gets the result, or a cancelled one when the user cancels or the
  // time runs out first. A flow still running is ended first.
  void beginFlow(const std::shared_ptr<kv::social::Provider>& provider, kv::social::AuthRequest request,
                 void (KVSignInService::*answer)(const kv::social::AuthResult&));
  void endFlow(uint64_t flow, const std::string& why);
  void cancelEmailSignIn(uint64_t attempt);
  // The service call of a social sign-in, under a wait without a way out.
  void signInWithSSO(const std::string& type, const std::string& token,
                     const std::optional<std::string>& extra = std::nullopt);
  void settle();
  void fail(Problem problem);
  void settleAndFail(Problem problem);

  View view_;
  // The running social flow (0: none) and how it ends.
  uint64_t flow_ = 0;
  uint64_t flowSeq_ = 0;
  std::shared_ptr<kv::social::Provider> flowProvider_;
  void (KVSignInService::*flowAnswer_)(const kv::social::AuthResult&) = nullptr;
  // While a flow's answer is handled: how to tell the browser's page
  // whether the service took the code (empty for other results).
  std::function<void(bool accepted)> flowPage_;
  // The e-mail sign-in waited for (0: none).
  uint64_t emailSignIn_ = 0;
  uint64_t emailSignInSeq_ = 0;
};
