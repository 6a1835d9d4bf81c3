// The desktop provider end to end on loopback: a scripted authorization
// server (HTTPS, test CA), a scripted browser and the provider's own
// listener, with real HTTP in between.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/net/HttpClient.h"
#include "platform/social/LoopbackListener.h"
#include "platform/social/OAuthProvider.h"
#include "platform/social/OAuthUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OAuthServer.h"
#include "tests/support/ScriptedBrowser.h"
#include "tests/support/TestCA.h"

using kv::dispatch::MainQueue;
using kv::dispatch::PumpedMainQueue;
using kv::social::AuthRequest;
using kv::social::AuthResult;
using kv::social::LoopbackListener;
using kv::social::OAuthConfig;
using kv::social::OAuthProvider;
using kv::test::OAuthServer;
using kv::test::ScriptedBrowser;
using Mode = kv::test::ScriptedBrowser::Mode;
using Outcome = kv::social::AuthResult::Outcome;
using Result = kv::social::OAuthConfig::Result;
using namespace std::chrono_literals;

namespace {

// Looks a parameter up in a parsed request. A missing key gives "" rather than throwing, so a test
// can compare an absent parameter with an expected value in one line.
std::string param(const OAuthServer::Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

// The fixture runs whole flows on the test thread. Provider work runs only while a test pumps the
// installed queue. HTTP calls trust the scripted server through the test CA. Every answer lands in
// answers_, so the tests can count answers as well as read them. Members are built before SetUp,
// so the server and browser already exist when a provider is made.
class OAuthProviderTest : public ::testing::Test {
 protected:
  // The queue and the CA file are set up before any test makes a provider, so the first HTTPS call
  // to the scripted server already verifies against the test CA.
  void SetUp() override {
    queue_ = std::make_shared<PumpedMainQueue>();
    MainQueue::install(queue_);
    kv::net::HttpClient::setCAFile(kv::test::TestCA::shared().caFile());
  }
  // The provider is dropped first, and only then is the queue pumped until the browser is idle and
  // drained. Whatever the provider left behind therefore still runs while the queue is installed.
  // The CA file and the queue are reset only after that.
  void TearDown() override {
    provider_.reset();
    queue_->runUntil([&] { return browser_.idle(); }, 60s);
    queue_->runPending();
    kv::net::HttpClient::setCAFile("");
    MainQueue::install(nullptr);
  }

  // Points a configuration at the scripted server, with two scopes and a 120 s limit. The scopes
  // joined by the default separator give the "public_profile email" that the authorization request
  // must carry.
  OAuthConfig config(Result result = Result::AccessToken) const {
    OAuthConfig c;
    c.clientId = server_.clientId();
    c.authorizationEndpoint = server_.authorizationEndpoint();
    c.tokenEndpoint = server_.tokenEndpoint();
    c.scopes = {"public_profile", "email"};
    c.result = result;
    c.timeLimit = 120s;
    return c;
  }
  // Replaces any earlier provider, which is destroyed on reassignment. Each provider opens its
  // pages through the scripted browser.
  void makeProvider(OAuthConfig c, std::string name = "weibo") {
    provider_ = OAuthProvider::create(std::move(name), std::move(c), browser_.opener());
  }
  // Every delivery is appended rather than kept as the latest one, so a second answer to one
  // request stays visible to answer().
  void authorize(AuthRequest request = {}) {
    provider_->authorize(request, [this](const AuthResult& r) { answers_.push_back(r); });
  }
  // Pumps until the first answer, then until the browser is done, so a
  // second answer would show. A code is taken by the service at once.
  const AuthResult& answer() {
    EXPECT_TRUE(queue_->runUntil([&] { return !answers_.empty(); }, 90s)) << "no answer";
    // Only a code result carries settlePage. Until it is called, the listener holds the browser's
    // page back. Without this call, the wait for an idle browser below would run to its 60 s
    // limit.
    if (!answers_.empty() && answers_.front().settlePage) answers_.front().settlePage(true);
    queue_->runUntil([&] { return browser_.idle(); }, 60s);
    queue_->runPending();
    EXPECT_EQ(answers_.size(), 1u) << "answered more than once";
    // Keeps a default result that the returned reference can point to when nothing came. The
    // reference otherwise points into answers_, so it is invalid once answers_ is cleared.
    static AuthResult none;
    return answers_.empty() ? none : answers_.front();
  }
  // The last page the scripted browser fetched, or an empty Visit when it fetched none.
  ScriptedBrowser::Visit lastVisit() const {
    auto v = browser_.visits();
    return v.empty() ? ScriptedBrowser::Visit{} : v.back();
  }

  std::shared_ptr<PumpedMainQueue> queue_;
  OAuthServer server_;
  ScriptedBrowser browser_{kv::test::TestCA::shared().caFile()};
  std::shared_ptr<OAuthProvider> provider_;
  // Every callback the provider delivered, in order. It is cleared before each case, because
  // answer() expects exactly one entry.
  std::vector<AuthResult> answers_;
};

// Runs one full flow per result kind against the same server, checking the authorization request,
// the browser's page, and either the token exchange or the handed-back code.
TEST_F(OAuthProviderTest, EachResultKindCarriesWhatItsFlowNeeds) {
  struct Case {
    const char* name;
    Result result;
    bool openIdInAnswer;
    bool withOpenIdEndpoint;
    bool withPermissionsEndpoint;
    std::vector<std::string> declined;
  };
  // The open-id kind appears twice: once with the open id in the token answer, and once fetched
  // from a separate endpoint. The last case adds a permissions endpoint that reports "email" as
  // declined.
  const Case cases[] = {
      {"weibo", Result::AccessToken, false, false, false, {}},
      {"wechat", Result::Code, false, false, false, {}},
      {"google", Result::IdToken, false, false, false, {}},
      {"qq", Result::AccessTokenAndOpenId, true, false, false, {}},
      {"qq", Result::AccessTokenAndOpenId, false, true, false, {}},
      {"facebook", Result::AccessToken, false, false, true, {"email"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answers_.clear();
    server_.setIdTokenInAnswer(c.result == Result::IdToken);
    server_.setOpenIdInAnswer(c.openIdInAnswer);
    server_.setDeclined(c.declined);
    auto cfg = config(c.result);
    if (c.withOpenIdEndpoint) cfg.openIdEndpoint = server_.openIdEndpoint();
    if (c.withPermissionsEndpoint) cfg.permissionsEndpoint = server_.permissionsEndpoint();
    makeProvider(cfg, c.name);
    ASSERT_TRUE(provider_->available());
    // The server's token calls pile up across cases, so the checks below compare against this
    // count instead of against zero.
    size_t tokenCallsBefore = server_.tokenCalls().size();
    authorize();
    const auto& r = answer();
    ASSERT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(r.provider, c.name);
    EXPECT_EQ(bool(r.settlePage), c.result == Result::Code) << "only a code waits for the service's word";
    EXPECT_FALSE(provider_->pending());

    // The authorisation request: code flow, S256 challenge, a fresh state,
    // the listener's loopback redirect URI and the configured scopes.
    auto authz = server_.authorizeCalls().back();
    EXPECT_EQ(param(authz, "response_type"), "code");
    EXPECT_EQ(param(authz, "code_challenge_method"), "S256");
    // 43 is the length of 32 bytes in unpadded base64url (32 × 4 / 3 rounded up), the same length
    // randomToken(32) gives in the last tests.
    EXPECT_GE(param(authz, "state").size(), 43u);
    // The redirect must be the IPv4 loopback literal with an explicit port and the default
    // "/callback" path.
    EXPECT_TRUE(std::regex_match(param(authz, "redirect_uri"), std::regex(R"(http://127\.0\.0\.1:\d+/callback)")));
    EXPECT_EQ(param(authz, "scope"), "public_profile email");

    // The browser was sent back to the listener and got a plain page that
    // repeats nothing of the request.
    auto page = lastVisit();
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Signed in"), std::string::npos);
    // The page must not echo the authorization code that came back in the URL.
    EXPECT_EQ(page.body.find(server_.lastCode()), std::string::npos);

    // For a code result nothing is exchanged. The result carries the code, a verifier whose S256
    // challenge matches the one sent, and the exact redirect URI, which together are what a later
    // exchange of the code needs.
    if (c.result == Result::Code) {
      EXPECT_EQ(server_.tokenCalls().size(), tokenCallsBefore) << "the code is for the service to exchange";
      EXPECT_EQ(r.code, server_.lastCode());
      EXPECT_EQ(kv::test::pkceChallengeS256(r.codeVerifier), param(authz, "code_challenge"));
      EXPECT_EQ(r.redirectUri, param(authz, "redirect_uri"));
      EXPECT_TRUE(r.accessToken.empty());
      continue;
    }
    // For every other kind there is exactly one token call, and the server refused nothing. Its
    // verifier hashes to the sent challenge, and its redirect URI repeats the authorization one.
    ASSERT_EQ(server_.tokenCalls().size(), tokenCallsBefore + 1);
    EXPECT_EQ(server_.lastTokenRefusal(), "");
    auto token = server_.tokenCalls().back();
    EXPECT_EQ(kv::test::pkceChallengeS256(param(token, "code_verifier")), param(authz, "code_challenge"));
    EXPECT_EQ(param(token, "redirect_uri"), param(authz, "redirect_uri"));
    EXPECT_EQ(r.accessToken, server_.accessToken());
    if (c.result == Result::IdToken) {
      EXPECT_EQ(r.idToken, server_.idToken());
    }
    if (c.result == Result::AccessTokenAndOpenId) {
      EXPECT_EQ(r.openId, server_.openId());
    }
    // With a permissions endpoint, the declined "email" is missing from the granted scopes even
    // though it was requested. Without one, everything requested counts as granted.
    if (c.withPermissionsEndpoint) {
      EXPECT_TRUE(r.hasScope("public_profile"));
      EXPECT_FALSE(r.hasScope("email"));
    } else {
      EXPECT_TRUE(r.hasScope("email"));
    }
  }
}

// A code is for the application's service to exchange: the browser's page
// waits for its word, and tells it.
TEST_F(OAuthProviderTest, ACodesPageTellsWhetherTheServiceTookTheCode) {
  // Taken and Refused call settlePage. NoneOnMain drops the last copy of it by clearing answers_
  // on the main thread. NoneElsewhere moves it to another thread and destroys it there.
  enum class Word { Taken, Refused, NoneOnMain, NoneElsewhere };
  struct Case {
    const char* name;
    Word word;
    const char* page;
  };
  // The last copy of the word can end on any thread (an HTTP completion's,
  // a worker's): the listener is still stopped on the main thread.
  for (const Case& c : {Case{"taken", Word::Taken, "Signed in"}, Case{"refused", Word::Refused, "The sign-in failed"},
                        Case{"dropped on the main thread", Word::NoneOnMain, "The sign-in failed"},
                        Case{"dropped on another thread", Word::NoneElsewhere, "The sign-in failed"}}) {
    SCOPED_TRACE(c.name);
    // The threads the listener's stop ran on.
    auto stops = std::make_shared<std::pair<std::mutex, std::vector<std::thread::id>>>();
    // Installs a hook in the listener's stop-watch slot for this case. Each stop appends the id of
    // the thread it ran on.
    kv::foundation::Backends::Override<std::function<void()>> watch(LoopbackListener::stopWatchSlot(), [stops] {
      std::lock_guard lock(stops->first);
      stops->second.push_back(std::this_thread::get_id());
    });
    answers_.clear();
    makeProvider(config(Result::Code), "wechat");
    authorize();
    // Pumps by hand instead of calling answer(), because answer() would settle the page itself.
    ASSERT_TRUE(queue_->runUntil([&] { return !answers_.empty(); }, 90s));
    ASSERT_TRUE(answers_.front().succeeded());
    ASSERT_TRUE(answers_.front().settlePage);
    // The provider is done; the page is not.
    queue_->runFor(300ms);
    EXPECT_FALSE(browser_.idle()) << "the page was written before the service's word";
    switch (c.word) {
      case Word::Taken:
      case Word::Refused:
        answers_.front().settlePage(c.word == Word::Taken);
        // The opposite word, given second, must leave the page as the first word set it.
        answers_.front().settlePage(c.word != Word::Taken);  // only the first word counts
        break;
      case Word::NoneOnMain: answers_.clear(); break;
      case Word::NoneElsewhere: {
        auto last = std::move(answers_.front().settlePage);
        answers_.clear();
        // Assigning nullptr destroys the last copy on that thread. join() makes sure this has
        // happened before the main thread pumps.
        std::thread([last = std::move(last)]() mutable { last = nullptr; }).join();
        break;
      }
    }
    // Whatever the word, the page shows up once the queue runs: "Signed in" only after Taken, "The
    // sign-in failed" otherwise.
    ASSERT_TRUE(queue_->runUntil([&] { return browser_.idle(); }, 30s));
    auto page = lastVisit();
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(c.page), std::string::npos) << page.body;
    answers_.clear();
    queue_->runPending();
    std::lock_guard lock(stops->first);
    // Exactly one stop is expected, and it must run on the thread that pumps the main queue, even
    // when the last copy died elsewhere.
    EXPECT_EQ(stops->second, std::vector<std::thread::id>{std::this_thread::get_id()})
        << "the listener was not stopped, or stopped off the main thread";
  }
}

TEST_F(OAuthProviderTest, GrantedScopesComeFromTheTokenAnswerWhenItNamesThem) {
  // The token answer names only "public_profile". The granted scopes must follow it, while the
  // authorization request still asked for both.
  server_.setScopeInAnswer("public_profile");
  makeProvider(config());
  authorize(AuthRequest{{"public_profile", "email"}, true});
  const auto& r = answer();
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.grantedScopes, std::vector<std::string>{"public_profile"});
  EXPECT_EQ(param(server_.authorizeCalls().back(), "scope"), "public_profile email");
}

TEST_F(OAuthProviderTest, AForgedReturnWithAnotherStateIsIgnored) {
  // In this mode the browser first returns with a foreign state and then follows the real
  // redirect, which makes three visits. The forged one is index 1.
  browser_.setMode(Mode::ForgeThenFollow);
  makeProvider(config());
  authorize();
  const auto& r = answer();
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.accessToken, server_.accessToken());
  auto visits = browser_.visits();
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[1].status, 400);  // the forged return
  // The 400 page must not echo the forged value. No token call may carry the forged code.
  EXPECT_EQ(visits[1].body.find("forged"), std::string::npos);
  for (const auto& call : server_.tokenCalls()) EXPECT_NE(param(call, "code"), "forged-code");
}

TEST_F(OAuthProviderTest, OnlyAForgedReturnKeepsWaitingUntilCancelled) {
  // Only a forged return ever arrives, so the provider keeps waiting with no answer. Cancelling it
  // gives one Cancelled answer, and no token call is made.
  browser_.setMode(Mode::ForgeOnly);
  makeProvider(config());
  authorize();
  ASSERT_TRUE(queue_->runUntil([&] { return browser_.idle(); }, 60s));
  queue_->runPending();
  EXPECT_TRUE(answers_.empty());
  EXPECT_TRUE(provider_->pending());
  EXPECT_EQ(lastVisit().status, 400);
  provider_->cancel();
  const auto& r = answer();
  EXPECT_EQ(r.outcome, Outcome::Cancelled);
  EXPECT_TRUE(server_.tokenCalls().empty());
}

// One case per way a flow can fail to complete. Each must end in exactly one answer with no token
// and nothing left pending.
TEST_F(OAuthProviderTest, FlowsThatCannotCompleteEndWithOneFailure) {
  struct Case {
    const char* what;
    Mode mode;
    OAuthServer::Decision decision;
    std::chrono::milliseconds limit;
    Outcome outcome;
    const char* error;
    // nullptr means the browser never reached the listener, so there is no page of the listener's
    // to check.
    const char* page;  // what the browser's last page says; nullptr: the listener was never reached
  };
  const Case cases[] = {
      {"denied", Mode::Follow, OAuthServer::Decision::Deny, 120s, Outcome::Cancelled, "denied", "not completed"},
      {"abandoned", Mode::Abandon, OAuthServer::Decision::Grant, 300ms, Outcome::Cancelled, "Timed out", nullptr},
      {"no browser", Mode::FailToOpen, OAuthServer::Decision::Grant, 120s, Outcome::Failed, "browser", nullptr},
      // The code came back, but turning it into tokens failed: the page
      // must not say "Signed in".
      {"bad verifier", Mode::TamperChallenge, OAuthServer::Decision::Grant, 120s, Outcome::Failed, "invalid_grant",
       "sign-in failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answers_.clear();
    browser_.setMode(c.mode);
    server_.setDecision(c.decision);
    auto cfg = config();
    cfg.timeLimit = c.limit;
    makeProvider(cfg);
    authorize();
    const auto& r = answer();
    EXPECT_EQ(r.outcome, c.outcome) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_TRUE(r.accessToken.empty());
    EXPECT_FALSE(provider_->pending());
    if (c.page) {
      EXPECT_EQ(lastVisit().body.find("Signed in"), std::string::npos) << lastVisit().body;
      EXPECT_NE(lastVisit().body.find(c.page), std::string::npos) << lastVisit().body;
    }
  }
  // This reflects only the last exchange, from the tampered-challenge case. It shows the server
  // refused that one for its verifier.
  EXPECT_EQ(server_.lastTokenRefusal(), "code verifier");
}

TEST_F(OAuthProviderTest, DeniedReturnShowsANotCompletedPage) {
  // After a denial the listener still answers the browser with 200 and a "not completed" page. No
  // code is exchanged.
  server_.setDecision(OAuthServer::Decision::Deny);
  makeProvider(config());
  authorize();
  answer();
  EXPECT_EQ(lastVisit().status, 200);
  EXPECT_NE(lastVisit().body.find("not completed"), std::string::npos);
  EXPECT_TRUE(server_.tokenCalls().empty());
}

TEST_F(OAuthProviderTest, CancelEndsOnceAndClosesTheListener) {
  // In Abandon mode the browser stops at the 302 that leads back to the listener, so page.location
  // is the flow's return URL.
  browser_.setMode(Mode::Abandon);
  makeProvider(config());
  authorize();
  ASSERT_TRUE(queue_->runUntil([&] { return browser_.idle(); }, 60s));
  auto page = lastVisit();
  ASSERT_EQ(page.status, 302);
  provider_->cancel();
  // The second cancel must not add a second answer.
  provider_->cancel();
  const auto& r = answer();
  EXPECT_TRUE(r.cancelled());
  // The user finishing in the browser afterwards reaches nothing.
  EXPECT_EQ(browser_.get(page.location).status, -1);
  queue_->runPending();
  EXPECT_EQ(answers_.size(), 1u);
  EXPECT_TRUE(server_.tokenCalls().empty());
}

// A second authorize while the first is pending: the first callback gets exactly one Cancelled
// answer, and the new flow completes normally.
TEST_F(OAuthProviderTest, ANewAuthorisationCancelsTheRunningOne) {
  browser_.setMode(Mode::Abandon);
  makeProvider(config());
  std::vector<AuthResult> first;
  // The first flow's answers go to their own vector, so answer() sees only the second flow's.
  provider_->authorize({}, [&](const AuthResult& r) { first.push_back(r); });
  ASSERT_TRUE(queue_->runUntil([&] { return browser_.idle(); }, 60s));
  auto stale = lastVisit();
  browser_.setMode(Mode::Follow);
  authorize();
  const auto& r = answer();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].cancelled());
  EXPECT_TRUE(r.succeeded()) << r.error;
  // The first flow's return is no longer awaited by anyone.
  EXPECT_EQ(browser_.get(stale.location).status, -1);
}

TEST_F(OAuthProviderTest, AReturnByURLIsTakenOnlyWithTheFlowsState) {
  browser_.setMode(Mode::Abandon);
  makeProvider(config());
  authorize();
  ASSERT_TRUE(queue_->runUntil([&] { return browser_.idle(); }, 60s));
  auto location = lastVisit().location;
  ASSERT_FALSE(location.empty());
  // A changed state or a different path is refused, and the flow stays pending.
  EXPECT_FALSE(provider_->handleURL(std::regex_replace(location, std::regex("state=[^&]*"), "state=other")));
  EXPECT_FALSE(provider_->handleURL(std::regex_replace(location, std::regex("/callback"), "/elsewhere")));
  EXPECT_TRUE(provider_->pending());
  // The exact return URL is accepted once. Repeating it, before or after the answer, is refused.
  EXPECT_TRUE(provider_->handleURL(location));
  EXPECT_FALSE(provider_->handleURL(location));
  const auto& r = answer();
  EXPECT_TRUE(r.succeeded()) << r.error;
  EXPECT_FALSE(provider_->handleURL(location));
}

TEST_F(OAuthProviderTest, StrayRequestsAndIdleConnectionsDoNotHoldUpTheReturn) {
  browser_.setMode(Mode::Abandon);
  makeProvider(config());
  authorize();
  ASSERT_TRUE(queue_->runUntil([&] { return browser_.idle(); }, 60s));
  auto location = lastVisit().location;
  std::smatch m;
  // Takes the listener's port out of the return URL, so the stray requests below go to the same
  // listener.
  ASSERT_TRUE(std::regex_search(location, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/callback\?)")));
  const int port = std::stoi(m[1]);

  // A browser's spare connection that never sends a whole request.
  int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A partial request is left unfinished on this connection for the rest of the test.
  ASSERT_GT(write(idle, "GET /call", 9), 0);

  auto base = "http://127.0.0.1:" + std::to_string(port);
  // Unknown paths get 404, and "/callback" without a query gets 400. Neither ends the flow.
  EXPECT_EQ(browser_.get(base + "/favicon.ico").status, 404);
  EXPECT_EQ(browser_.get(base + "/callback").status, 400);
  // The page comes once the code has been exchanged, which the main queue
  // runs: the browser waits on a thread of its own.
  ScriptedBrowser::Visit page;
  // This get blocks until the code is exchanged, which needs the queue pumped by answer() on this
  // thread.
  std::thread returning([&] { page = browser_.get(location); });
  const auto& r = answer();
  returning.join();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Signed in"), std::string::npos) << page.body;
  EXPECT_TRUE(r.succeeded()) << r.error;
  close(idle);
}

// The token endpoint points at a port that refuses connections, and the outcome must be NoNetwork
// rather than Failed.
TEST_F(OAuthProviderTest, UnreachableTokenEndpointIsANetworkFailure) {
  // A port that is bound but not listening refuses connections, and no
  // other test can take it meanwhile.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the system picks a free port. getsockname then reads the chosen
  // number back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto cfg = config();
  cfg.tokenEndpoint = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/oauth/token";
  makeProvider(cfg);
  authorize();
  const auto& r = answer();
  EXPECT_EQ(r.outcome, Outcome::NoNetwork) << r.error;
  close(fd);
}

// Each broken setting makes the provider unavailable. authorize then fails at once, so no browser
// is ever opened, as the check after the loop shows. Plain HTTP is refused even on the loopback
// address.
TEST_F(OAuthProviderTest, UnusableConfigurationIsNotAvailableAndFailsAtOnce) {
  struct Case {
    const char* what;
    std::function<void(OAuthConfig&)> change;
  };
  const Case cases[] = {
      {"no client id", [](OAuthConfig& c) { c.clientId.clear(); }},
      {"plain HTTP authorization", [](OAuthConfig& c) { c.authorizationEndpoint = "http://127.0.0.1:9/a"; }},
      {"plain HTTP token", [](OAuthConfig& c) { c.tokenEndpoint = "http://example.com/token"; }},
      {"no token endpoint", [](OAuthConfig& c) { c.tokenEndpoint.clear(); }},
      {"redirect path with a query", [](OAuthConfig& c) { c.redirectPath = "/cb?x=1"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answers_.clear();
    auto cfg = config();
    c.change(cfg);
    makeProvider(cfg);
    EXPECT_FALSE(provider_->available());
    authorize();
    const auto& r = answer();
    EXPECT_EQ(r.outcome, Outcome::Failed);
  }
  EXPECT_TRUE(browser_.openedUrls().empty());

  // A code-only provider needs no token endpoint; a missing browser makes
  // any provider unavailable; registration supplies the client id.
  auto cfg = config(Result::Code);
  cfg.tokenEndpoint.clear();
  cfg.clientId.clear();
  makeProvider(cfg);
  EXPECT_FALSE(provider_->available());
  EXPECT_TRUE(provider_->registerApp(server_.clientId()));
  EXPECT_TRUE(provider_->available());
  // A provider made without a browser opener is unavailable, whatever its configuration.
  EXPECT_FALSE(OAuthProvider::create("x", config(), nullptr)->available());
}

// Collects log lines across three flows: a successful one, a forged return followed by a denial,
// and a tampered verifier. No line may contain any code, token, state, challenge or verifier from
// them.
TEST_F(OAuthProviderTest, NoCredentialReachesTheLog) {
  kv::test::LogCapture log;
  server_.setIdTokenInAnswer(true);
  server_.setOpenIdInAnswer(true);
  makeProvider(config(Result::AccessTokenAndOpenId));
  authorize();
  ASSERT_TRUE(answer().succeeded());
  std::vector<std::string> secrets = {server_.lastCode(), server_.accessToken(), server_.idToken(), server_.openId()};
  auto authz = server_.authorizeCalls().back();
  secrets.push_back(param(authz, "state"));
  secrets.push_back(param(authz, "code_challenge"));
  secrets.push_back(param(server_.tokenCalls().back(), "code_verifier"));

  // A forged return, a denial and a refused verifier log their own lines.
  answers_.clear();
  browser_.setMode(Mode::ForgeThenFollow);
  server_.setDecision(OAuthServer::Decision::Deny);
  authorize();
  answer();
  answers_.clear();
  browser_.setMode(Mode::TamperChallenge);
  server_.setDecision(OAuthServer::Decision::Grant);
  authorize();
  answer();
  // The tampered flow produced a fresh code, state and verifier, which are checked as well.
  secrets.push_back(server_.lastCode());
  secrets.push_back(param(server_.authorizeCalls().back(), "state"));
  secrets.push_back(param(server_.tokenCalls().back(), "code_verifier"));

  auto lines = log.lines();
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines)
    for (const auto& s : secrets) {
      // An empty secret would be found in every line, so each value must be non-empty for the
      // check below to mean anything.
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(line.find(s), std::string::npos) << line;
    }
}

// ---- configuration and pieces ------------------------------------------------

TEST(OAuthConfigTest, ReadsSettingsAndRefusesWrongTypes) {
  // A full settings object is read into every field, including a custom scope separator, extra
  // authorization parameters and a time limit in seconds.
  auto json = nlohmann::json::parse(R"({
    "client_id": "cid", "authorization_endpoint": "https://a.example/authorize",
    "token_endpoint": "https://a.example/token", "scopes": ["a", "b"], "scope_separator": ",",
    "result": "access_token_and_open_id", "open_id_endpoint": "https://a.example/me",
    "authorization_parameters": {"display": "page"}, "redirect_path": "/qq", "time_limit_seconds": 90
  })");
  std::string why;
  auto c = OAuthConfig::fromJson(json, &why);
  ASSERT_TRUE(c) << why;
  EXPECT_EQ(c->clientId, "cid");
  EXPECT_EQ(c->scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->scopeSeparator, ",");
  EXPECT_EQ(c->result, Result::AccessTokenAndOpenId);
  EXPECT_EQ(c->authorizationParameters.at("display"), "page");
  EXPECT_EQ(c->redirectPath, "/qq");
  EXPECT_EQ(c->timeLimit, 90s);
  EXPECT_TRUE(c->valid(&why)) << why;

  // An empty object takes the defaults but is not valid.
  auto defaults = OAuthConfig::fromJson(nlohmann::json::object());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->result, Result::AccessToken);
  EXPECT_EQ(defaults->redirectPath, "/callback");
  EXPECT_FALSE(defaults->valid());

  // A non-object, values of the wrong type, an unknown result name, a zero time limit and a
  // non-string parameter value are each refused with a reason.
  for (const char* bad :
       {R"([])", R"({"client_id": 5})", R"({"scopes": "a b"})", R"({"scopes": [1]})", R"({"result": "token"})",
        R"({"time_limit_seconds": 0})", R"({"authorization_parameters": {"a": 1}})"}) {
    SCOPED_TRACE(bad);
    std::string reason;
    EXPECT_FALSE(OAuthConfig::fromJson(nlohmann::json::parse(bad), &reason));
    EXPECT_FALSE(reason.empty());
  }
}

TEST(OAuthUtilTest, Rfc7636ExampleAndBase64Url) {
  // RFC 7636 Appendix B.
  EXPECT_EQ(kv::social::oauth::challengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The expected outputs carry no padding for inputs of zero to three bytes, and use the URL-safe
  // alphabet.
  EXPECT_EQ(kv::social::oauth::base64Url(""), "");
  EXPECT_EQ(kv::social::oauth::base64Url("f"), "Zg");
  EXPECT_EQ(kv::social::oauth::base64Url("fo"), "Zm8");
  EXPECT_EQ(kv::social::oauth::base64Url("foo"), "Zm9v");
  EXPECT_EQ(kv::social::oauth::base64Url("\xfb\xff"), "-_8");
  auto a = kv::social::oauth::randomToken(32), b = kv::social::oauth::randomToken(32);
  ASSERT_TRUE(a && b);
  // 32 bytes give 43 unpadded characters. Two calls must differ.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
}

TEST(OAuthUtilTest, QueryParsing) {
  // '%2B' decodes to '+', and '+' decodes to a space. Empty and valueless keys map to "", and of
  // the two "code" keys the first is kept.
  auto q = kv::social::oauth::parseQuery("code=a%2Bb&state=x+y&empty=&flag&code=second");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->at("code"), "a+b");
  EXPECT_EQ(q->at("state"), "x y");
  EXPECT_EQ(q->at("empty"), "");
  EXPECT_EQ(q->at("flag"), "");
  // A truncated or non-hex escape, in a value or in a key, rejects the whole query.
  for (const char* bad : {"code=%", "code=%4", "code=%zz", "%g=1"})
    EXPECT_FALSE(kv::social::oauth::parseQuery(bad)) << bad;
  // formEncode writes a space as %20, not '+', and escapes '&', '=', '/', ':' and '?'.
  EXPECT_EQ(kv::social::oauth::formEncode({{"a b", "c&d=e"}, {"x", "/:?"}}), "a%20b=c%26d%3De&x=%2F%3A%3F");
  EXPECT_TRUE(kv::social::oauth::equalsConstantTime("abc", "abc"));
  EXPECT_FALSE(kv::social::oauth::equalsConstantTime("abc", "abd"));
  // Strings of different lengths compare unequal, even when one is a prefix of the other.
  EXPECT_FALSE(kv::social::oauth::equalsConstantTime("abc", "ab"));
}

}  // namespace
