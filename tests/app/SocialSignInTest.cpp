// The social sign-in flows of the sign-in screen with scripted providers and
// the stand-in service: every way a flow can end, what reaches the service,
// the indicator's Cancel button and time limit, and no credential in the log.
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "NLUtility/NLFacebookAuth2.h"
#include "app/LSLogin/SignInController.h"
#include "platform/social/OAuthProvider.h"
#include "tests/app/LoginFixture.h"
#include "tests/support/LogCapture.h"

using kv::social::AuthResult;
using kv::social::ScriptedProvider;
using kv::test::findByName;
using kv::test::qtPump;
using kv::test::qtWaitUntil;
using Behaviour = ScriptedProvider::Behaviour;

namespace {

enum class Button { Weibo, Wechat, QQ, Google, Facebook };

const char* providerName(Button b) {
  switch (b) {
    case Button::Weibo: return "weibo";
    case Button::Wechat: return "wechat";
    case Button::QQ: return "qq";
    case Button::Google: return "google";
    case Button::Facebook: return "facebook";
  }
  return "";
}

void tap(SignInController* s, Button b) {
  switch (b) {
    case Button::Weibo: return s->clickWeiboButton();
    case Button::Wechat: return s->clickWeixinButton();
    case Button::QQ: return s->clickTencentButton();
    case Button::Google: return s->googleLoginAction();
    case Button::Facebook: return s->facebookLoginAction();
  }
}

class SocialSignInTest : public kv::test::LoginTest {
 protected:
  SignInController* makeScreen() { return makeSignIn(); }
  // Waits until the attempt has ended one way or the other.
  bool ended(SignInController* s) {
    return qtWaitUntil([&] { return indicators(s) == 0 && (successes_ > 0 || !overlayText(s).isEmpty()); });
  }
};

TEST_F(SocialSignInTest, EveryFailureOfAFlowEndsWithItsOwnText) {
  struct Case {
    const char* what;
    Button button;
    bool available;
    Behaviour behaviour;
    QString text;
  } cases[] = {
      {"Weibo not installed", Button::Weibo, false, Behaviour::Succeed, "Please install Weibo first ."},
      {"WeChat not installed", Button::Wechat, false, Behaviour::Succeed, "Please install Wechat first ."},
      {"QQ not installed", Button::QQ, false, Behaviour::Succeed, "Please install QQ first ."},
      {"Weibo refused", Button::Weibo, true, Behaviour::Fail, "Login failed!"},
      {"Weibo cancelled", Button::Weibo, true, Behaviour::Cancel, "Login failed!"},
      {"Weibo without network", Button::Weibo, true, Behaviour::NoNetwork, "Login failed!"},
      {"WeChat refused", Button::Wechat, true, Behaviour::Fail, "Login failed!"},
      {"WeChat cancelled", Button::Wechat, true, Behaviour::Cancel, "Login failed!"},
      {"QQ cancelled", Button::QQ, true, Behaviour::Cancel, "Login canceled ."},
      {"QQ refused", Button::QQ, true, Behaviour::Fail, "Login canceled ."},
      {"QQ without network", Button::QQ, true, Behaviour::NoNetwork, "Login failed!Please check your network ."},
      {"Google refused", Button::Google, true, Behaviour::Fail, "Login failed!"},
      {"Facebook refused", Button::Facebook, true, Behaviour::Fail, "Login failed!"},
      {"Facebook cancelled", Button::Facebook, true, Behaviour::Cancel, "Login failed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kv::social::Registry::shared().clear();
    auto provider = install(providerName(c.button), c.behaviour);
    provider->setAvailable(c.available);
    const int requests = answered();
    SignInController* screen = makeScreen();
    tap(screen, c.button);
    ASSERT_TRUE(ended(screen));
    EXPECT_EQ(overlayText(screen), c.text);
    EXPECT_EQ(indicators(screen), 0);
    EXPECT_EQ(provider->authorizeCount(), c.available ? 1 : 0);
    qtPump(std::chrono::milliseconds(50));
    EXPECT_EQ(answered(), requests);  // the service heard nothing
    EXPECT_EQ(successes_, 0);
    delete screen;
  }
}

TEST_F(SocialSignInTest, ASuccessfulFlowSignsInWithItsTokenAndNothingSecretIsLogged) {
  struct Case {
    Button button;
    std::string token, extra;
    std::vector<std::string> scopes;
  } cases[] = {
      {Button::Weibo, "weibo-access-token", "", {"all"}},
      {Button::Wechat, "wechat-code", "", {"snsapi_userinfo"}},
      {Button::QQ, "qq-access-token", "qq-open-id", {}},
      {Button::Google, "google-id-token", "", {}},
      {Button::Facebook, "facebook-access-token", "", {"public_profile", "email"}},
  };
  kv::test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(providerName(c.button));
    kv::social::Registry::shared().clear();
    auto provider = install(providerName(c.button));
    successes_ = 0;
    SignInController* screen = makeScreen();
    tap(screen, c.button);
    ASSERT_TRUE(ended(screen));
    EXPECT_EQ(successes_, 1);
    EXPECT_EQ(overlayText(screen), "");
    ASSERT_EQ(provider->requests().size(), 1u);
    EXPECT_EQ(provider->requests()[0].scopes, c.scopes);
    ASSERT_TRUE(account_);
    auto stored = service_->state().account(account_->id().value_or(""));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->social.size(), 1u);
    EXPECT_EQ(stored->social[0].type, providerName(c.button));
    EXPECT_EQ(stored->social[0].token, c.token);
    EXPECT_EQ(stored->social[0].extra, c.extra);
    delete screen;
  }
  for (const auto& line : log.lines())
    for (const char* secret : {"access-token", "wechat-code", "id-token"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(SocialSignInTest, AnAnswerWithoutATokenFailsInTheServiceClient) {
  auto weibo = install("weibo");
  AuthResult empty = AuthResult::success("weibo");
  weibo->setSuccessResult(empty);
  const int requests = answered();
  SignInController* screen = makeScreen();
  screen->clickWeiboButton();
  ASSERT_TRUE(ended(screen));
  EXPECT_EQ(overlayText(screen), "Login failed!");
  EXPECT_EQ(answered(), requests);
}

TEST_F(SocialSignInTest, AGoogleErrorShowsOneOverlayAndLogsOnlyItsDescription) {
  kv::test::LogCapture log;
  auto google = install("google", Behaviour::Fail);
  google->setErrorText("access_denied");
  SignInController* screen = makeScreen();
  screen->googleLoginAction();
  ASSERT_TRUE(ended(screen));
  EXPECT_EQ(overlayText(screen), "Login failed!");
  EXPECT_EQ(screen->window()->findChildren<ErrorOverlay*>().size(), 1);
  EXPECT_TRUE(log.contains("Google sign-in failed: access_denied"));
}

TEST_F(SocialSignInTest, CancelOnTheIndicatorOrTheTimeLimitEndsAnAbandonedFlow) {
  struct Case {
    const char* what;
    Button button;
    bool byTimeLimit;
    QString text;
  } cases[] = {
      {"Weibo cancelled", Button::Weibo, false, "Login failed!"},
      {"WeChat cancelled", Button::Wechat, false, "Login failed!"},
      {"QQ cancelled", Button::QQ, false, "Login canceled ."},
      {"Google cancelled", Button::Google, false, "Login failed!"},
      {"Facebook cancelled", Button::Facebook, false, "Login failed!"},
      {"Weibo timed out", Button::Weibo, true, "Login failed!"},
      {"QQ timed out", Button::QQ, true, "Login canceled ."},
  };
  const auto defaultLimit = KVSignInService::socialTimeLimit();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kv::social::Registry::shared().clear();
    auto provider = install(providerName(c.button), Behaviour::NeverAnswer);
    kv::foundation::Backends::Override<std::chrono::milliseconds> limit(
        KVSignInService::socialTimeLimitSlot(), c.byTimeLimit ? std::chrono::milliseconds(300) : defaultLimit);
    SignInController* screen = makeScreen();
    tap(screen, c.button);
    ASSERT_EQ(indicators(screen), 1);
    EXPECT_TRUE(provider->pending());
    if (!c.byTimeLimit) {
      auto* cancel = findByName<QPushButton>("progressHUDCancel", screen);
      ASSERT_TRUE(cancel);
      EXPECT_TRUE(cancel->isVisible());
      QTest::mouseClick(cancel, Qt::LeftButton);
    }
    ASSERT_TRUE(ended(screen));
    EXPECT_EQ(overlayText(screen), c.text);
    EXPECT_EQ(provider->cancelCount(), 1);
    EXPECT_FALSE(provider->pending());
    // The provider's own late answer finds nothing left to do.
    qtPump(std::chrono::milliseconds(50));
    EXPECT_EQ(indicators(screen), 0);
    EXPECT_EQ(successes_, 0);
    delete screen;
  }
}

TEST_F(SocialSignInTest, QQInstalledAfterTheScreenWasMadeFailsInsteadOfHanging) {
  SignInController* screen = makeScreen();
  ASSERT_FALSE(screen->tenctAuth);
  auto qq = install("qq");
  screen->clickTencentButton();
  ASSERT_TRUE(ended(screen));
  EXPECT_EQ(overlayText(screen), "Login failed!");
  EXPECT_EQ(qq->authorizeCount(), 0);
}

TEST_F(SocialSignInTest, AnAnswerByURLCompletesTheFlow) {
  auto weibo = install("weibo");
  weibo->setAnswerOnURL(true);
  SignInController* screen = makeScreen();
  screen->clickWeiboButton();
  qtPump(std::chrono::milliseconds(50));
  EXPECT_EQ(indicators(screen), 1);
  EXPECT_TRUE(screen->application(QString("wb1234://response?state=x")));
  ASSERT_TRUE(ended(screen));
  EXPECT_EQ(successes_, 1);
}

TEST_F(SocialSignInTest, ScreenshotOfAFlowWaitingForTheBrowser) {
  install("weibo", Behaviour::NeverAnswer);
  SignInController* screen = makeScreen();
  screen->clickWeiboButton();
  qtPump(std::chrono::milliseconds(400));
  EXPECT_FALSE(kv::test::saveShot(screen, "login_social_waiting").empty());
}

}  // namespace

namespace {

TEST_F(SocialSignInTest, ALoggedInFacebookSessionIsClosedBeforeANewSignIn) {
  auto facebook = install("facebook");
  NLFacebookAuth2::def()->restoreSession(NLFacebookSessionStateOpen, "old-session", {"public_profile", "email"});
  ASSERT_TRUE(NLFacebookAuth2::def()->isLogin());
  SignInController* screen = makeScreen();
  screen->facebookLoginAction();
  ASSERT_TRUE(ended(screen));
  EXPECT_EQ(successes_, 1);
  EXPECT_EQ(overlayText(screen), "");
  EXPECT_EQ(facebook->authorizeCount(), 1);
  auto stored = service_->state().account(account_->id().value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->social.at(0).token, "facebook-access-token");
}

TEST_F(SocialSignInTest, ProvidersAreInstalledOnlyFromUsableSettings) {
  const auto settings = nlohmann::json::parse(R"({
    "weibo": {"authorization_endpoint": "https://weibo.example/oauth2/authorize",
              "token_endpoint": "https://weibo.example/oauth2/access_token"},
    "wechat": {"client_id": "wx-own", "authorization_endpoint": "https://wechat.example/connect", "result": "code"},
    "qq": {"authorization_endpoint": "https://qq.example/authorize", "result": "not-a-kind"},
    "google": {"authorization_endpoint": "http://google.example/plain-http", "token_endpoint": "https://g.example/t"},
    "facebook": {"authorization_endpoint": "https://fb.example/dialog/oauth", "token_endpoint": "https://fb.example/t",
                 "graph_base_url": "https://graph.example/v2/"}})");
  std::vector<std::string> opened;
  auto names = KVSignInService::installSocialProviders(settings, [&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"facebook", "wechat", "weibo"}));
  auto weibo = std::dynamic_pointer_cast<kv::social::OAuthProvider>(kv::social::Registry::shared().provider("weibo"));
  ASSERT_TRUE(weibo);
  EXPECT_EQ(weibo->config().clientId, "1234");  // the edition's key
  auto wechat = std::dynamic_pointer_cast<kv::social::OAuthProvider>(kv::social::Registry::shared().provider("wechat"));
  ASSERT_TRUE(wechat);
  EXPECT_EQ(wechat->config().clientId, "wx-own");
  EXPECT_FALSE(kv::social::Registry::shared().provider("qq"));
  EXPECT_FALSE(kv::social::Registry::shared().provider("google"));
  EXPECT_EQ(NLFacebookAuth2::def()->graphBaseURL(), "https://graph.example/v2");
  NLFacebookAuth2::def()->setGraphBaseURL("");

  // With no settings file nothing is installed and the flows say so.
  kv::social::Registry::shared().clear();
  EXPECT_TRUE(KVSignInService::installSocialProviders(KVSignInService::readSocialSettings()).empty());
  SignInController* screen = makeScreen();
  screen->clickWeiboButton();
  EXPECT_EQ(overlayText(screen), "Please install Weibo first .");
  EXPECT_EQ(indicators(screen), 0);
  EXPECT_TRUE(opened.empty());
}

TEST_F(SocialSignInTest, SocialSettingsAreReadFromTheFileTheEnvironmentNames) {
  const auto file = root().path() / "social.json";
  struct Case {
    const char* contents;
    bool object;
  } cases[] = {{R"({"weibo": {"client_id": "x"}})", true}, {"[1, 2]", false}, {"not json", false}};
  for (const auto& c : cases) {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(c.contents, f);
    std::fclose(f);
    setenv("KOVA_SOCIAL_FILE", file.c_str(), 1);
    const nlohmann::json settings = KVSignInService::readSocialSettings();
    unsetenv("KOVA_SOCIAL_FILE");
    EXPECT_TRUE(settings.is_object()) << c.contents;
    EXPECT_EQ(settings.contains("weibo"), c.object) << c.contents;
  }
}

}  // namespace

namespace {

TEST_F(SocialSignInTest, TheLaunchHookInstallsConfiguredProvidersWithoutReplacingOthers) {
  const auto file = root().path() / "social.json";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(R"({"weibo": {"authorization_endpoint": "https://weibo.example/authorize",
                           "token_endpoint": "https://weibo.example/token"},
                 "wechat": {"authorization_endpoint": "https://wechat.example/connect", "result": "code"}})",
             f);
  std::fclose(f);
  auto wechat = install("wechat");
  setenv("KOVA_SOCIAL_FILE", file.c_str(), 1);
  EXPECT_TRUE(SignInController::application());
  unsetenv("KOVA_SOCIAL_FILE");
  auto weibo = std::dynamic_pointer_cast<kv::social::OAuthProvider>(kv::social::Registry::shared().provider("weibo"));
  ASSERT_TRUE(weibo);
  EXPECT_EQ(weibo->config().clientId, "1234");
  EXPECT_EQ(kv::social::Registry::shared().provider("wechat"), wechat);
  EXPECT_EQ(wechat->registeredKeys(), std::vector<std::string>{"wx5678"});
}

}  // namespace
