// The sign-in service without a screen: a pumped main queue, the stand-in
// service on loopback and scripted providers. What reaches the View for
// every way an attempt ends, the URL routing (bad URLs included), the time
// limit and Cancel of a social flow, and the e-mail sign-in's Cancel with
// the answer that comes after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "NLUtility/Store/NLStore.h"
#include "app/core/KVSignInService.h"
#include "platform/foundation/Backends.h"
#include "platform/testing/ScriptedProvider.h"
#include "tests/KTComm/ClientFixture.h"
#include "tests/app/HeldSignIn.h"
#include "tests/app/LoginService.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/LogCapture.h"

using kv::social::AuthResult;
using kv::social::ScriptedProvider;
using Behaviour = ScriptedProvider::Behaviour;
using Problem = KVSignInService::Problem;
using Waiting = KVSignInService::Waiting;

namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Everything the service told its View, in order, as short words; the
// Cancel of the last wait is kept for the test to press.
struct ViewLog {
  std::vector<std::string> events;
  std::function<void()> cancel;
  std::shared_ptr<KTAccount> account;

  static std::string name(Problem p) {
    switch (p) {
      case Problem::kLoginFailed: return "failed";
      case Problem::kLoginCanceled: return "canceled";
      case Problem::kNoNetwork: return "no-network";
      case Problem::kWeiboMissing: return "weibo-missing";
      case Problem::kWechatMissing: return "wechat-missing";
      case Problem::kQQMissing: return "qq-missing";
    }
    return "?";
  }
  KVSignInService::View view() {
    KVSignInService::View v;
    v.wait = [this](Waiting w, std::function<void()> c) {
      events.push_back(w == Waiting::kBrowser ? "wait:browser" : w == Waiting::kEmail ? "wait:email" : "wait:service");
      EXPECT_EQ(bool(c), w != Waiting::kService);
      cancel = std::move(c);
    };
    v.settle = [this] { events.push_back("settle"); };
    v.fail = [this](Problem p) { events.push_back("fail:" + name(p)); };
    v.success = [this](const std::shared_ptr<KTAccount>& a) {
      account = a;
      events.push_back("success:" + (a ? a->id().value_or("") : std::string()));
    };
    v.failure = [this](const std::optional<KTError>& e) { events.push_back(e ? "failure" : "failure:none"); };
    return v;
  }
  bool ended() const {
    return !events.empty() && (events.back().rfind("fail", 0) == 0 || events.back().rfind("success", 0) == 0);
  }
};

class SignInServiceTest : public kv::test::ClientTest {
 protected:
  SignInServiceTest() : ClientTest("kvsignin") {}

  void SetUp() override {
    ClientTest::SetUp();
    KTRestfulKova::resetDefForTesting();
    service_ = kv::test::startLoginService(dir_.path(), log_);
    pointAt(service_->baseURL());
    kv::net::HttpClient::setCAFile(service_->certificates().caFile);
    kv::social::Registry::shared().clear();
  }
  void TearDown() override {
    queue_->runFor(std::chrono::milliseconds(50));
    kv::social::Registry::shared().clear();
    KTRestfulKova::resetDefForTesting();
    KTRestfulBase::resetAPIKeyForTesting();
    service_->stop();
    ClientTest::TearDown();
  }

  void pointAt(const std::string& baseURL) {
    KTRestfulKova::resetDefForTesting();
    KTRestfulBase::resetAPIKeyForTesting();
    KTRestfulBase::setupAPIKey(kv::test::kLoginApiKey, kv::test::kLoginApiSecret, baseURL,
                               "application/vnd.kovatv+json; version=1", "TamoTV/Client/Recorder/");
  }
  std::shared_ptr<ScriptedProvider> install(const char* name, Behaviour behaviour = Behaviour::Succeed) {
    auto p = std::make_shared<ScriptedProvider>(name, behaviour);
    kv::social::Registry::shared().install(p);
    return p;
  }
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
    return queue_->runUntil(done, limit);
  }

  kv::test::ServiceLog log_;
  std::unique_ptr<kv::service::KovaService> service_;
};

// Starts the flow of the named provider.
void start(KVSignInService& s, const std::string& name, const std::shared_ptr<kv::social::Provider>& qq) {
  if (name == "weibo") s.signInWithWeibo();
  else if (name == "wechat") s.signInWithWechat();
  else if (name == "qq") s.signInWithQQ(qq);
  else if (name == "google") s.signInWithGoogle();
  else if (name == "facebook") s.signInWithFacebook();
}

TEST_F(SignInServiceTest, EachFlowEndsWithItsOwnProblemOrSignsInWithItsToken) {
  struct Case {
    const char* provider;
    bool available;
    Behaviour behaviour;
    std::vector<std::string> events;  // what the View is told
  } cases[] = {
      {"weibo", false, Behaviour::Succeed, {"settle", "fail:weibo-missing"}},
      // WeChat's missing application leaves a wait shown as it is.
      {"wechat", false, Behaviour::Succeed, {"fail:wechat-missing"}},
      {"qq", false, Behaviour::Succeed, {"settle", "fail:qq-missing"}},
      {"google", false, Behaviour::Succeed, {"settle", "fail:failed"}},
      {"weibo", true, Behaviour::Cancel, {"wait:browser", "settle", "fail:failed"}},
      {"wechat", true, Behaviour::Fail, {"wait:browser", "settle", "fail:failed"}},
      {"qq", true, Behaviour::Fail, {"wait:browser", "settle", "fail:canceled"}},
      {"qq", true, Behaviour::NoNetwork, {"wait:browser", "settle", "fail:no-network"}},
      {"google", true, Behaviour::Fail, {"wait:browser", "settle", "fail:failed"}},
      {"facebook", true, Behaviour::Cancel, {"wait:browser", "failure:none"}},
      {"weibo", true, Behaviour::Succeed, {"wait:browser", "settle", "wait:service", "success:*"}},
      {"wechat", true, Behaviour::Succeed, {"wait:browser", "settle", "wait:service", "success:*"}},
      {"qq", true, Behaviour::Succeed, {"wait:browser", "settle", "wait:service", "success:*"}},
      {"google", true, Behaviour::Succeed, {"wait:browser", "settle", "settle", "wait:service", "success:*"}},
      {"facebook", true, Behaviour::Succeed, {"wait:browser", "settle", "wait:service", "success:*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " behaviour " + std::to_string(int(c.behaviour)) +
                 (c.available ? "" : " not available"));
    kv::social::Registry::shared().clear();
    auto provider = install(c.provider, c.behaviour);
    provider->setAvailable(c.available);
    ViewLog view;
    auto service = KVSignInService::create(view.view());
    const int before = log_.answered();
    start(*service, c.provider, provider);
    ASSERT_TRUE(pumpUntil([&] { return view.ended(); }));
    queue_->runFor(std::chrono::milliseconds(30));
    std::vector<std::string> expected = c.events;
    if (expected.back() == "success:*") {
      ASSERT_TRUE(view.account);
      expected.back() = "success:" + view.account->id().value_or("");
      auto stored = service_->state().account(view.account->id().value_or(""));
      ASSERT_TRUE(stored);
      ASSERT_EQ(stored->social.size(), 1u);
      EXPECT_EQ(stored->social[0].type, c.provider);
      const std::string token = std::string(c.provider) + (std::string(c.provider) == "wechat"   ? "-code"
                                                           : std::string(c.provider) == "google" ? "-id-token"
                                                                                                 : "-access-token");
      EXPECT_EQ(stored->social[0].token, token);
      EXPECT_EQ(stored->social[0].extra, std::string(c.provider) == "qq" ? "qq-open-id" : "");
    } else {
      EXPECT_EQ(log_.answered(), before);  // the service heard nothing
    }
    EXPECT_EQ(view.events, expected);
    EXPECT_FALSE(service->browserFlowRunning());
  }
}

TEST_F(SignInServiceTest, QQInstalledAfterTheScreenWasMadeFailsWithoutAsking) {
  auto qq = install("qq");
  ViewLog view;
  auto service = KVSignInService::create(view.view());
  service->signInWithQQ(nullptr);
  EXPECT_EQ(view.events, (std::vector<std::string>{"settle", "fail:failed"}));
  EXPECT_EQ(qq->authorizeCount(), 0);
}

TEST_F(SignInServiceTest, URLsGoToTheProviderOfTheirExactSchemeAndBadOnesToNobody) {
  // The test edition's keys make the schemes tencent100200, wb1234, wx5678,
  // fb998877 and tvkova.recorder.
  auto qq = install("qq"), weibo = install("weibo"), wechat = install("wechat"), facebook = install("facebook"),
       google = install("google");
  struct Case {
    std::string url;
    const ScriptedProvider* taker;  // null: nobody
  } cases[] = {
      {"tencent100200://qzapp/mqzone/0?code=1", qq.get()},
      {"wb1234://response?id=1", weibo.get()},
      {"wx5678:oauth?code=abc", wechat.get()},
      {"fb998877://authorize#access_token=x", facebook.get()},
      {"tvkova.recorder:/oauth2callback?code=1", google.get()},
      {"wb1234://r\xc3\xa9ponse", weibo.get()},  // non-ASCII after the scheme is the provider's to judge
      {"Wb1234://response", nullptr},
      {"wb12345://response", nullptr},
      {"wb123://response", nullptr},
      {" wb1234://response", nullptr},
      {"w\xc3\xa9"
       "1234://response",
       nullptr},
      {"1wb234://response", nullptr},
      {"wb_1234://response", nullptr},
      {"https://example.com/wb1234", nullptr},
      {"wb1234", nullptr},
      {":wb1234", nullptr},
      {std::string("wb1234\0://x", 11), nullptr},
      {"", nullptr},
  };
  const ScriptedProvider* all[] = {qq.get(), weibo.get(), wechat.get(), facebook.get(), google.get()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<size_t> before;
    for (auto* p : all) before.push_back(p->urls().size());
    EXPECT_EQ(KVSignInService::openURL(c.url), c.taker != nullptr);
    for (size_t i = 0; i < std::size(all); ++i)
      EXPECT_EQ(all[i]->urls().size() - before[i], all[i] == c.taker ? 1u : 0u) << all[i]->name();
  }
  // A provider that refuses the URL, or none installed, answers no.
  weibo->setHandlesURLs(false);
  EXPECT_FALSE(KVSignInService::openURL("wb1234://response"));
  kv::social::Registry::shared().remove("qq");
  EXPECT_FALSE(KVSignInService::openURL("tencent100200://qzapp"));
}

TEST_F(SignInServiceTest, AFlowWaitingForTheBrowserEndsByCancelTimeLimitOrANewFlow) {
  enum class End { Cancel, TimeLimit, NewFlow, ServiceGone };
  struct Case {
    const char* what;
    const char* provider;
    End end;
    std::vector<std::string> events;
  } cases[] = {
      {"Weibo cancelled", "weibo", End::Cancel, {"wait:browser", "settle", "fail:failed"}},
      {"QQ cancelled", "qq", End::Cancel, {"wait:browser", "settle", "fail:canceled"}},
      {"Facebook cancelled", "facebook", End::Cancel, {"wait:browser", "failure:none"}},
      {"Weibo timed out", "weibo", End::TimeLimit, {"wait:browser", "settle", "fail:failed"}},
      {"Google timed out", "google", End::TimeLimit, {"wait:browser", "settle", "fail:failed"}},
      // The first flow ends as cancelled, then the second one waits.
      {"Weibo replaced", "weibo", End::NewFlow, {"wait:browser", "settle", "fail:failed", "wait:browser"}},
      {"screen gone", "wechat", End::ServiceGone, {"wait:browser"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kv::social::Registry::shared().clear();
    auto provider = install(c.provider, Behaviour::NeverAnswer);
    auto other = install(std::string(c.provider) == "wechat" ? "weibo" : "wechat", Behaviour::NeverAnswer);
    kv::foundation::Backends::Override<std::chrono::milliseconds> limit(
        KVSignInService::socialTimeLimitSlot(),
        // Long enough that a loaded machine's first pump cannot already end it.
        c.end == End::TimeLimit ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(60000));
    ViewLog view;
    auto service = KVSignInService::create(view.view());
    start(*service, c.provider, provider);
    queue_->runFor(std::chrono::milliseconds(30));
    ASSERT_TRUE(service->browserFlowRunning());
    EXPECT_TRUE(provider->pending());
    const auto cancelOfFirst = view.cancel;
    switch (c.end) {
      case End::Cancel: view.cancel(); break;
      case End::TimeLimit: ASSERT_TRUE(pumpUntil([&] { return view.ended(); }, std::chrono::seconds(5))); break;
      case End::NewFlow: start(*service, other->name(), nullptr); break;
      case End::ServiceGone: service.reset(); break;
    }
    // The provider's own late answer finds nothing left to do, and a
    // Cancel pressed late on the first wait changes nothing.
    queue_->runFor(std::chrono::milliseconds(100));
    if (service) cancelOfFirst();
    queue_->runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(view.events, c.events);
    EXPECT_EQ(provider->cancelCount(), 1);
    EXPECT_FALSE(provider->pending());
    if (service) EXPECT_EQ(service->browserFlowRunning(), c.end == End::NewFlow);
  }
}

// The e-mail sign-in: what blank fields do, success and failure, and the
// Cancel while the service has not answered.
TEST_F(SignInServiceTest, EmailSignInSendsWhatWasTypedAndFailsWithTheServicesError) {
  struct Case {
    const char* email;
    const char* password;
    std::vector<std::string> events;  // none: nothing started
  } cases[] = {
      {"", "secret", {}},
      {" \n\t", "secret", {}},
      {"alice@example.com", "  ", {}},
      {"alice@example.com", "secret", {"wait:email", "success:u-alice"}},
      {"alice@example.com", "secret ", {"wait:email", "failure"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + "/" + c.password);
    ViewLog view;
    auto service = KVSignInService::create(view.view());
    const int before = log_.served("POST /sessions");
    EXPECT_EQ(service->signInWithEmail(c.email, c.password), !c.events.empty());
    if (!c.events.empty()) ASSERT_TRUE(pumpUntil([&] { return view.events.size() == 2; }));
    queue_->runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(view.events, c.events);
    EXPECT_EQ(log_.served("POST /sessions") - before, c.events.empty() ? 0 : 1);
    EXPECT_FALSE(service->emailSignInRunning());
  }
}

// A code's browser page waits for the service's word on the code: taken
// when the service signs in with it, refused when it fails.
TEST_F(SignInServiceTest, ACodesBrowserPageHearsWhetherTheServiceTookIt) {
  struct Case {
    const char* name;
    std::string code;
    std::vector<bool> words;
    const char* ends;
  };
  for (const auto& c : {Case{"taken", "wechat-code", {true}, "success:"}, Case{"refused", "", {false}, "failure"}}) {
    SCOPED_TRACE(c.name);
    kv::social::Registry::shared().clear();
    auto wechat = install(kv::social::kWechat);
    std::vector<bool> words;
    AuthResult result = AuthResult::success(kv::social::kWechat);
    result.code = c.code;
    result.settlePage = [&words](bool accepted) { words.push_back(accepted); };
    wechat->setSuccessResult(result);
    ViewLog view;
    auto service = KVSignInService::create(view.view());
    service->signInWithWechat();
    ASSERT_TRUE(pumpUntil([&] { return view.ended(); }));
    queue_->runFor(std::chrono::milliseconds(30));
    EXPECT_EQ(view.events.back().rfind(c.ends, 0), 0u) << view.events.back();
    EXPECT_EQ(words, c.words);
  }
}

// A loopback port whose kernel accepts connections that nobody reads or
// answers; closed with the object, which fails what waits on it.
struct SilentService {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string baseURL;
  SilentService() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    baseURL = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentService() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string lastEmail() {
  auto last = NLStore::objectForKey(std::string(KTAccount::kLastEmailKey));
  return last && last->is_string() ? last->get<std::string>() : std::string();
}

// Answers are delivered on the main queue, so a Cancel before the next pump
// always comes first and the service's success arrives late. The Cancel
// only ends the wait (no failure to show), and a late answer stores
// nothing: no session the user gave up, and no account signed in meanwhile
// replaced or cleared.
TEST_F(SignInServiceTest, ACancelledEmailSignInsLateSuccessKeepsNothingAndTouchesNoOtherAccount) {
  kv::test::LogCapture log;
  const auto lateAnswers = [&] {
    int n = 0;
    for (const auto& line : log.lines()) n += line.find("after the sign-in was given up") != std::string::npos;
    return n;
  };
  {
    ViewLog view;
    auto service = KVSignInService::create(view.view());
    ASSERT_TRUE(service->signInWithEmail("alice@example.com", "secret"));
    view.cancel();
    EXPECT_FALSE(service->emailSignInRunning());
    ASSERT_TRUE(pumpUntil([&] { return lateAnswers() == 1; }));  // the late answer came
    EXPECT_FALSE(KTAccount::loadMemo());                         // and the session it opened is not kept
    EXPECT_FALSE(KTRestfulKova::def()->userToken());
    EXPECT_EQ(lastEmail(), "");
    queue_->runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(view.events, (std::vector<std::string>{"wait:email", "settle"}));
  }
  {
    // The second attempt goes to a service that never answers, so the first
    // one's success comes while it runs: it is not kept either.
    SilentService silent;
    ASSERT_FALSE(silent.baseURL.empty());
    ViewLog view;
    auto service = KVSignInService::create(view.view());
    ASSERT_TRUE(service->signInWithEmail("alice@example.com", "secret"));
    auto cancelFirst = view.cancel;
    cancelFirst();
    pointAt(silent.baseURL);
    ASSERT_TRUE(service->signInWithEmail(" bob@example.com ", "pw"));
    cancelFirst();  // pressed late, on the first wait: the second goes on
    ASSERT_TRUE(pumpUntil([&] { return lateAnswers() == 2; }));
    queue_->runFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(service->emailSignInRunning());
    EXPECT_FALSE(KTAccount::loadMemo());
    EXPECT_EQ(view.events, (std::vector<std::string>{"wait:email", "settle", "wait:email"}));
    // Cancel the silent one; its failure, when the connection closes,
    // changes nothing more.
    view.cancel();
    silent.close();
    queue_->runFor(std::chrono::milliseconds(500));
    EXPECT_EQ(view.events, (std::vector<std::string>{"wait:email", "settle", "wait:email", "settle"}));
    EXPECT_FALSE(service->emailSignInRunning());
  }
  // Cancelled, then a social sign-in stores its account, then the e-mail
  // answer comes: the social account stays, with its token, whether the
  // service still lives or has gone with its screen (as after a success).
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "service released before the answer" : "service kept");
    KTAccount::saveMemo(nullptr);
    kv::test::HeldSignIn held(service_->certificates());
    pointAt(held.server.url());
    ViewLog view;
    auto service = KVSignInService::create(view.view());
    ASSERT_TRUE(service->signInWithEmail("alice@example.com", "secret"));
    ASSERT_TRUE(held.waitAsked());
    view.cancel();
    pointAt(service_->baseURL());
    install(kv::social::kWeibo);
    service->signInWithWeibo();
    ASSERT_TRUE(pumpUntil([&] { return view.ended() && view.events.back().rfind("success:", 0) == 0; }));
    auto social = KTAccount::loadMemo();
    ASSERT_TRUE(social);
    ASSERT_NE(social->id(), "u-alice");
    const int before = lateAnswers();
    if (released) service.reset();
    held.release();
    ASSERT_TRUE(pumpUntil([&] { return lateAnswers() == before + 1; }));
    queue_->runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(KTAccount::loadMemo(), social);
    EXPECT_EQ(KTRestfulKova::def()->userToken(), social->token());
    EXPECT_EQ(lastEmail(), "");
  }
}

}  // namespace
