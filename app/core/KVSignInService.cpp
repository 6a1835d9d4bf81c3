#include "app/core/KVSignInService.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <QUrl>

#include "KTComm/RESTful/Models/KTRegister.h"
#include "NLUtility/NLFacebookAuth2.h"
#include "NLUtility/NLStringHelper.h"
#include "app/Config.h"
#include "app/EditionFile.h"
#include "app/KovaLog.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/JsonText.h"
#include "platform/foundation/Log.h"
#include "platform/qt/UrlOpener.h"
#include "platform/social/OAuthProvider.h"

using kv::social::AuthRequest;
using kv::social::AuthResult;
using kv::social::Provider;
using kv::social::Registry;

namespace {

// The Facebook login wrapper seen as a provider, so its flow gets the same
// Cancel and time limit as the others. A success carries the wrapper's
// "facebook_id_token" as the access token.
class FacebookFlow : public Provider {
 public:
  std::string name() const override { return kv::social::kFacebook; }
  bool registerApp(const std::string&) override { return true; }
  bool available() const override {
    auto p = NLFacebookAuth2::def()->provider();
    return p && p->available();
  }
  void authorize(const AuthRequest&, Completion completion) override {
    auto fb = NLFacebookAuth2::def();
    // Every tap opens a new Facebook session.
    if (fb->isLogin()) fb->signOut();
    auto done = std::make_shared<Completion>(std::move(completion));
    fb->signInSuccess(
        [done](const nlohmann::json& result) {
          AuthResult r = AuthResult::success(kv::social::kFacebook);
          auto token = result.find("facebook_id_token");
          if (token != result.end() && token->is_string()) r.accessToken = token->get<std::string>();
          (*done)(r);
        },
        [done](const std::optional<NLError>&) {
          (*done)(AuthResult::failure(kv::social::kFacebook, "The Facebook login failed"));
        });
  }
  bool handleURL(const std::string& url) override { return NLFacebookAuth2::def()->handleOpenURL(url, std::nullopt); }
  void cancel() override {
    if (auto p = NLFacebookAuth2::def()->provider()) p->cancel();
  }
  bool pending() const override {
    auto p = NLFacebookAuth2::def()->provider();
    return p && p->pending();
  }
};

// A URL scheme as written: an ASCII letter, then ASCII letters, digits,
// "+", "-" or ".", up to the first ":"; none when the text has no such.
std::optional<std::string> schemeOf(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 128; };
  const auto letter = [&](char c) { return ascii(c) && std::isalpha(static_cast<unsigned char>(c)); };
  if (!letter(url[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!ascii(c) || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  }
  return url.substr(0, colon);
}

}  // namespace

std::shared_ptr<KVSignInService> KVSignInService::create(View view) {
  return std::shared_ptr<KVSignInService>(new KVSignInService(std::move(view)));
}

KVSignInService::KVSignInService(View view) : view_(std::move(view)) {}

KVSignInService::~KVSignInService() {
  // A flow still running must not answer into a session that is gone.
  if (flow_ && flowProvider_) flowProvider_->cancel();
}

// ---- The process's providers ----

std::shared_ptr<Provider> KVSignInService::provider(const char* name) { return Registry::shared().provider(name); }

bool KVSignInService::launch() {
  // The desktop's browser sign-ins, for every service the settings set up
  // and that has no provider yet.
  nlohmann::json settings = readSocialSettings();
  for (const auto& name : Registry::shared().names()) settings.erase(name);
  installSocialProviders(settings);

  const Config* config = Config::def();
  if (auto weibo = provider(kv::social::kWeibo)) weibo->registerApp(config->appKeyWeibo());
  if (auto wechat = provider(kv::social::kWechat)) wechat->registerApp(config->appKeyWechat());
  NLFacebookAuth2::def()->checkSessionStateWhenDidFinishLaunching();
  return true;
}

void KVSignInService::becameActive() { NLFacebookAuth2::def()->handleDidBecomeActive(); }

bool KVSignInService::openURL(const std::string& url, const std::optional<std::string>& sourceApplication) {
  const auto scheme = schemeOf(url);
  if (!scheme) return false;
  const Config* config = Config::def();
  const std::pair<const std::string*, const char*> routes[] = {
      {&config->schemeQQ(), kv::social::kQQ},
      {&config->schemeWeibo(), kv::social::kWeibo},
      {&config->schemeWechat(), kv::social::kWechat},
      {&config->schemeFacebook(), kv::social::kFacebook},
      {&config->schemeGooglePlus(), kv::social::kGoogle},
  };
  for (const auto& [edition, name] : routes) {
    if (edition->empty() || *edition != *scheme) continue;
    if (std::string(name) == kv::social::kFacebook)
      return NLFacebookAuth2::def()->handleOpenURL(url, sourceApplication);
    auto p = provider(name);
    return p && p->handleURL(url);
  }
  return false;
}

kv::foundation::Backends::Slot<std::chrono::milliseconds>& KVSignInService::socialTimeLimitSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot =
      new kv::foundation::Backends::Slot<std::chrono::milliseconds>("app.social-time-limit", std::chrono::minutes(3));
  return *slot;
}

std::chrono::milliseconds KVSignInService::socialTimeLimit() { return socialTimeLimitSlot().get(); }

nlohmann::json KVSignInService::readSocialSettings() {
  std::filesystem::path file;
  if (const char* env = std::getenv("KOVA_SOCIAL_FILE"); env && *env) {
    file = env;
  } else {
    const auto edition = EditionFile::locate();
    if (edition.empty()) return nlohmann::json::object();
    file = edition.parent_path() / "social.json";
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return nlohmann::json::object();
  if (std::filesystem::file_size(file, ec) > 1024 * 1024) {
    KV_LOG_ERROR("The social sign-in settings %s are too large", file.c_str());
    return nlohmann::json::object();
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  kv::foundation::JsonTextError why = kv::foundation::JsonTextError::kNone;
  auto parsed = kv::foundation::parseJsonText(text.str(), &why);
  if (!parsed && why == kv::foundation::JsonTextError::kTooDeep) {
    KV_LOG_ERROR("The social sign-in settings %s are %s", file.c_str(), kv::foundation::jsonTextErrorText(why).c_str());
    return nlohmann::json::object();
  }
  nlohmann::json settings = parsed ? std::move(*parsed) : nlohmann::json();
  if (!settings.is_object()) {
    KV_LOG_ERROR("The social sign-in settings %s are not a JSON object", file.c_str());
    return nlohmann::json::object();
  }
  return settings;
}

std::vector<std::string> KVSignInService::installSocialProviders(const nlohmann::json& settings, Browser browser) {
  if (!browser)
    browser = [](const std::string& url) {
      // Through the opener, which gives the browser none of our descriptors.
      return kv::qt::UrlOpener::shared()->open(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    };
  const Config* config = Config::def();
  std::string facebookId = config->schemeFacebook().size() > 2 ? config->schemeFacebook().substr(2) : "";
  const std::pair<const char*, std::string> keys[] = {
      {kv::social::kWeibo, config->appKeyWeibo()}, {kv::social::kWechat, config->appKeyWechat()},
      {kv::social::kQQ, config->appKeyQQ()},       {kv::social::kGoogle, config->googlePlusClientID()},
      {kv::social::kFacebook, facebookId},
  };
  std::vector<std::string> installed;
  for (const auto& [name, key] : keys) {
    if (!settings.is_object() || !settings.contains(name)) continue;
    std::string why;
    nlohmann::json entry = settings.at(name);
    if (entry.is_object() && std::string(name) == kv::social::kFacebook) {
      // The Graph API's base address, for the user's details after a sign-in.
      if (auto graph = entry.find("graph_base_url"); graph != entry.end() && graph->is_string())
        NLFacebookAuth2::def()->setGraphBaseURL(graph->get<std::string>());
      entry.erase("graph_base_url");
    }
    auto oauth = kv::social::OAuthConfig::fromJson(entry, &why);
    if (oauth && oauth->clientId.empty()) oauth->clientId = key;
    if (!oauth || !oauth->valid(&why)) {
      KV_LOG_WARN("Social sign-in \"%s\" is not set up: %s", name, why.c_str());
      continue;
    }
    Registry::shared().install(kv::social::OAuthProvider::create(name, *oauth, browser));
    installed.push_back(name);
  }
  return installed;
}

// ---- What the screen draws ----

void KVSignInService::settle() {
  if (view_.settle) view_.settle();
}

void KVSignInService::fail(Problem problem) {
  if (view_.fail) view_.fail(problem);
}

void KVSignInService::settleAndFail(Problem problem) {
  settle();
  fail(problem);
}

// ---- E-mail sign-in ----

bool KVSignInService::signInWithEmail(const std::string& email, const std::string& password) {
  if (!NLStringHelper::isNotBlank(email) || !NLStringHelper::isNotBlank(password)) return false;
  auto reg = KTRegister::registerWithCurrentDevice();
  reg->setEmail(email);
  reg->setPassword(password);
  const uint64_t id = ++emailSignInSeq_;
  emailSignIn_ = id;
  std::weak_ptr<KVSignInService> weak = weak_from_this();
  // A service that takes the connection and never answers must not trap the
  // user under the wait: Cancel ends it.
  if (view_.wait)
    view_.wait(Waiting::kEmail, [weak, id] {
      if (auto self = weak.lock()) self->cancelEmailSignIn(id);
    });
  // Cancelled (or replaced): the user gave it up, so the session the
  // service opens after all is not kept. Its answer stores nothing, and
  // so cannot replace or clear an account signed in meanwhile. A service
  // that is gone (its screen closed, as after another sign-in succeeded)
  // wants no answer either.
  auto wanted = [weak, id] {
    auto self = weak.lock();
    return self && self->emailSignIn_ == id;
  };
  auto success = [weak, id](const std::shared_ptr<KTAccount>& account) {
    auto self = weak.lock();
    if (!self || self->emailSignIn_ != id) return;
    self->emailSignIn_ = 0;
    if (self->view_.success) self->view_.success(account);
  };
  auto failure = [weak, id](const std::optional<KTError>& error) {
    auto self = weak.lock();
    if (!self || self->emailSignIn_ != id) return;
    self->emailSignIn_ = 0;
    if (self->view_.failure) self->view_.failure(error);
  };
  KTRestfulKova::def()->signInWithRegister(reg, success, failure, wanted);
  return true;
}

void KVSignInService::cancelEmailSignIn(uint64_t id) {
  if (!id || emailSignIn_ != id) return;
  emailSignIn_ = 0;
  KV_LOG_INFO("E-mail sign-in cancelled while waiting for the service");
  settle();
}

// ---- Social flows ----

void KVSignInService::beginFlow(const std::shared_ptr<Provider>& p, AuthRequest request,
                                void (KVSignInService::*answer)(const AuthResult&)) {
  if (flow_) endFlow(flow_, "Replaced by a new sign-in");
  const uint64_t id = ++flowSeq_;
  flow_ = id;
  flowProvider_ = p;
  flowAnswer_ = answer;
  std::weak_ptr<KVSignInService> weak = weak_from_this();
  if (view_.wait)
    view_.wait(Waiting::kBrowser, [weak, id] {
      if (auto self = weak.lock()) self->endFlow(id, "Cancelled by the user");
    });
  kv::dispatch::MainQueue::shared()->postDelayed(socialTimeLimit(), [weak, id] {
    if (auto self = weak.lock()) self->endFlow(id, "No answer in time");
  });
  p->authorize(request, [weak, id](const AuthResult& result) {
    auto self = weak.lock();
    if (!self || self->flow_ != id) return;  // ended already (cancel, time-out)
    auto respond = self->flowAnswer_;
    self->flow_ = 0;
    self->flowProvider_.reset();
    self->flowAnswer_ = nullptr;
    self->flowPage_ = result.settlePage;
    if (respond) (self.get()->*respond)(result);
    self->flowPage_ = nullptr;
  });
}

void KVSignInService::endFlow(uint64_t id, const std::string& why) {
  if (!id || flow_ != id) return;
  auto p = std::move(flowProvider_);
  auto respond = flowAnswer_;
  flow_ = 0;
  flowAnswer_ = nullptr;
  // The provider's own cancelled answer comes later and finds no flow.
  if (p) p->cancel();
  KV_LOG_INFO("Social sign-in ended: %s", why.c_str());
  if (respond) (this->*respond)(AuthResult::cancel(p ? p->name() : std::string(), why));
}

void KVSignInService::signInWithSSO(const std::string& type, const std::string& token,
                                    const std::optional<std::string>& extra) {
  // The browser part is over: a wait without Cancel covers the service
  // call, which ends through the view's success or failure block.
  settle();
  if (view_.wait) view_.wait(Waiting::kService, nullptr);
  KTAccountBlock success = view_.success;
  KTFailureBlock failure = view_.failure;
  if (auto page = std::exchange(flowPage_, nullptr)) {
    // A code: the browser's page says signed in once the service took it.
    success = [page, success](const std::shared_ptr<KTAccount>& account) {
      page(true);
      if (success) success(account);
    };
    failure = [page, failure](const std::optional<KTError>& error) {
      page(false);
      if (failure) failure(error);
    };
  }
  // An empty token fails in the service client at once, through failure.
  KTText t = token.empty() ? KTText() : KTText(token);
  if (extra) KTRestfulKova::def()->signInWithSSOByType(type, t, *extra, success, failure);
  else KTRestfulKova::def()->signInWithSSOByType(type, t, success, failure);
}

void KVSignInService::signInWithWeibo() {
  auto p = provider(kv::social::kWeibo);
  if (!p || !p->available()) return settleAndFail(Problem::kWeiboMissing);
  AuthRequest request;
  request.scopes = {"all"};
  beginFlow(p, request, &KVSignInService::weiboAnswered);
}

void KVSignInService::weiboAnswered(const AuthResult& result) {
  if (!result.succeeded()) return settleAndFail(Problem::kLoginFailed);
  signInWithSSO(kv::social::kWeibo, result.accessToken);
}

void KVSignInService::signInWithWechat() {
  auto p = provider(kv::social::kWechat);
  // Unlike the others, WeChat's missing application leaves any wait shown.
  if (!p || !p->available()) return fail(Problem::kWechatMissing);
  AuthRequest request;
  request.scopes = {"snsapi_userinfo"};
  beginFlow(p, request, &KVSignInService::wechatAnswered);
}

void KVSignInService::wechatAnswered(const AuthResult& result) {
  if (!result.succeeded()) return settleAndFail(Problem::kLoginFailed);
  signInWithSSO(kv::social::kWechat, result.code);
}

void KVSignInService::signInWithQQ(const std::shared_ptr<Provider>& auth) {
  auto p = provider(kv::social::kQQ);
  if (!p || !p->available()) return settleAndFail(Problem::kQQMissing);
  // Installed after the screen was made: there is no object to ask, so the
  // attempt ends here instead of leaving the wait up for good.
  if (!auth) return settleAndFail(Problem::kLoginFailed);
  beginFlow(auth, AuthRequest{}, &KVSignInService::qqAnswered);
}

void KVSignInService::qqAnswered(const AuthResult& result) {
  if (result.succeeded()) return signInWithSSO(kv::social::kQQ, result.accessToken, result.openId);
  settleAndFail(result.noNetwork() ? Problem::kNoNetwork : Problem::kLoginCanceled);
}

void KVSignInService::signInWithGoogle() {
  auto p = provider(kv::social::kGoogle);
  if (!p || !p->available()) return settleAndFail(Problem::kLoginFailed);
  beginFlow(p, AuthRequest{}, &KVSignInService::googleAnswered);
}

void KVSignInService::googleAnswered(const AuthResult& result) {
  settle();
  if (!result.succeeded()) {
    // The description only: a result's error text never carries a credential.
    KovaLog::E("Google sign-in failed: " + result.error, __func__, __FILE__, __LINE__);
    return fail(Problem::kLoginFailed);
  }
  signInWithSSO(kv::social::kGoogle, result.idToken);
}

void KVSignInService::signInWithFacebook() {
  auto flow = std::make_shared<FacebookFlow>();
  if (!flow->available()) return settleAndFail(Problem::kLoginFailed);
  beginFlow(flow, AuthRequest{}, &KVSignInService::facebookAnswered);
}

void KVSignInService::facebookAnswered(const AuthResult& result) {
  if (!result.succeeded()) {
    if (view_.failure) view_.failure(std::nullopt);
    return;
  }
  signInWithSSO(kv::social::kFacebook, result.accessToken);
}
