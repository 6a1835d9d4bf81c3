// The Facebook wrapper over a scripted provider (and, end to end, over the
// desktop OAuth provider), with a scripted Graph API on HTTPS.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "NLUtility/NLFacebookAuth2.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/net/HttpClient.h"
#include "platform/social/OAuthProvider.h"
#include "platform/testing/ScriptedProvider.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OAuthServer.h"
#include "tests/support/ScriptedBrowser.h"
#include "tests/support/TestCA.h"

using kv::dispatch::MainQueue;
using kv::dispatch::PumpedMainQueue;
using kv::social::AuthResult;
using kv::social::ScriptedProvider;
using Behaviour = kv::social::ScriptedProvider::Behaviour;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Each test gets a pumped main queue, trust in the test CA for the HTTPS Graph server, and a
// scripted facebook provider that grants public_profile and email. The NLFacebookAuth2 under test
// uses that provider and the server's Graph base URL.
class NLFacebookAuth2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<PumpedMainQueue>();
    MainQueue::install(queue_);
    kv::net::HttpClient::setCAFile(kv::test::TestCA::shared().caFile());
    provider_ = std::make_shared<ScriptedProvider>("facebook");
    grant({"public_profile", "email"});
    auth_ = std::make_shared<NLFacebookAuth2>();
    auth_->setProvider(provider_);
    auth_->setGraphBaseURL(graph_.graphBase());
  }
  void TearDown() override {
    // Pending main-queue work runs before the queue is uninstalled, so posted callbacks still find
    // this fixture alive.
    queue_->runPending();
    kv::net::HttpClient::setCAFile("");
    MainQueue::install(nullptr);
  }

  // The provider's success: Graph's own token, the given permissions.
  void grant(std::vector<std::string> permissions) {
    AuthResult r;
    // The provider hands back the Graph server's own token, so the later /me request
    // authenticates.
    r.accessToken = graph_.accessToken();
    r.grantedScopes = std::move(permissions);
    provider_->setSuccessResult(r);
  }
  // Signs in, recording each answer and that it came on the main thread
  // after the call returned.
  void signIn() {
    // inCall_ is true only while signInSuccess runs. Both blocks assert that it is false, so an
    // answer delivered synchronously inside the call fails the test.
    inCall_ = true;
    auth_->signInSuccess(
        [this](const json& result) {
          EXPECT_FALSE(inCall_);
          EXPECT_TRUE(kv::dispatch::isMainThread());
          successes_.push_back(result);
        },
        [this](const std::optional<NLError>& error) {
          EXPECT_FALSE(inCall_);
          EXPECT_TRUE(kv::dispatch::isMainThread());
          failures_.push_back(error);
        });
    inCall_ = false;
  }
  size_t answers() const { return successes_.size() + failures_.size(); }
  // Pumps until the sign-in answered, then a little more so a second
  // answer would show.
  void waitAnswer(size_t total = 1) {
    // Waits up to 60 s, then pumps 50 ms more and requires exactly total answers, which catches a
    // duplicate answer.
    ASSERT_TRUE(queue_->runUntil([&] { return answers() >= total; }, 60s));
    queue_->runFor(50ms);
    EXPECT_EQ(answers(), total);
  }
  // Counts only paths under /graph/, leaving out the OAuth endpoints the same server also serves.
  size_t graphRequests() const {
    size_t n = 0;
    for (const auto& r : graph_.https().requests())
      if (r.path.starts_with("/graph/")) ++n;
    return n;
  }

  std::shared_ptr<PumpedMainQueue> queue_;
  kv::test::OAuthServer graph_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::shared_ptr<NLFacebookAuth2> auth_;
  std::vector<json> successes_;
  std::vector<std::optional<NLError>> failures_;
  bool inCall_ = false;
};

// For each stored session state, the table gives whether isLogin holds, the state expected after
// signOut, and whether the finish-launching check opens the cached session. Where it does, the
// state becomes 513 and isLogin holds.
TEST_F(NLFacebookAuth2Test, SessionStateTable) {
  struct Case {
    int state;
    bool isLogin;
    int afterSignOut;
    bool launchOpens;
  };
  const Case cases[] = {
      {NLFacebookSessionStateCreated, false, 0, false},
      {NLFacebookSessionStateCreatedTokenLoaded, false, 1, true},
      {NLFacebookSessionStateCreatedOpening, false, 2, false},
      {NLFacebookSessionStateClosedLoginFailed, false, 257, false},
      {NLFacebookSessionStateClosed, false, 258, false},
      {NLFacebookSessionStateOpen, true, 258, false},
      {NLFacebookSessionStateOpenTokenExtended, false, 258, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auth_->restoreSession(c.state, "cached-token", {"public_profile", "email"});
    EXPECT_EQ(auth_->isLogin(), c.isLogin);
    auth_->signOut();
    queue_->runPending();
    EXPECT_EQ(auth_->sessionState(), c.afterSignOut);
    // The token is expected to survive signOut except from states 513 and 514.
    EXPECT_EQ(auth_->hasAccessToken(), c.state != 513 && c.state != 514);

    // The same state is restored again because signOut changed it.
    auth_->restoreSession(c.state, "cached-token", {"public_profile", "email"});
    auth_->checkSessionStateWhenDidFinishLaunching();
    queue_->runPending();
    EXPECT_EQ(auth_->sessionState(), c.launchOpens ? 513 : c.state);
    EXPECT_EQ(auth_->isLogin(), c.launchOpens || c.isLogin);
  }
  // The cached session opens without the browser, and tells no one.
  EXPECT_EQ(provider_->authorizeCount(), 0);
  EXPECT_EQ(answers(), 0u);
}

// facebook_id_token comes from the provider's token, even though the /me body carries its own
// field of that name. id, name and email come from /me, and avatar_url is built from the id.
TEST_F(NLFacebookAuth2Test, SuccessBuildsTheResultFromTheTokenAndGraphDetails) {
  graph_.setMe(R"({"id":"10001","name":"Test User","email":"user@example.com","facebook_id_token":"not-it"})");
  signIn();
  waitAnswer();
  ASSERT_EQ(successes_.size(), 1u);
  const auto& r = successes_[0];
  EXPECT_EQ(r["facebook_id_token"], graph_.accessToken());
  EXPECT_EQ(r["id"], "10001");
  EXPECT_EQ(r["name"], "Test User");
  EXPECT_EQ(r["email"], "user@example.com");
  EXPECT_EQ(r["avatar_url"], graph_.graphBase() + "/10001/picture?type=large&width=512&height=512");
  ASSERT_EQ(provider_->requests().size(), 1u);
  // The provider is asked for the two default scopes, with UI allowed.
  EXPECT_EQ(provider_->requests()[0].scopes, (std::vector<std::string>{"public_profile", "email"}));
  EXPECT_TRUE(provider_->requests()[0].allowUI);
  EXPECT_TRUE(auth_->isLogin());
  // The token went in the header, not the address.
  auto me = graph_.https().lastRequest();
  EXPECT_EQ(me.path, "/graph/me");
  EXPECT_EQ(me.header("Authorization"), "Bearer " + graph_.accessToken());
  // The whole request target must not contain the token, so the token is not in the query string.
  EXPECT_EQ(me.target.find(graph_.accessToken()), std::string::npos);
}

TEST_F(NLFacebookAuth2Test, DetailsThatCannotBeFetchedStillSucceedWithTheToken) {
  // Objects nested far deeper than the cap: copying such details walks one
  // call per level.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}');
  // The cases are a server error, a JSON array where an object is expected, and deeply nested
  // JSON. Each must still succeed, with only facebook_id_token in the result.
  const std::pair<int, std::string> cases[] = {{500, R"({"error":"x"})"}, {200, "[1,2]"}, {200, deep}};
  for (const auto& [status, body] : cases) {
    SCOPED_TRACE(body.substr(0, 20));
    successes_.clear();
    graph_.setMe(body, status);
    auth_->signOut();
    signIn();
    waitAnswer();
    ASSERT_EQ(successes_.size(), 1u);
    EXPECT_EQ(successes_[0], (json{{"facebook_id_token", graph_.accessToken()}}));
  }
}

// If email is not among the granted scopes, the failure block gets nullopt and /me is never
// requested.
TEST_F(NLFacebookAuth2Test, EmailNotGrantedFailsWithoutErrorAndFetchesNothing) {
  grant({"public_profile"});
  signIn();
  waitAnswer();
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_FALSE(failures_[0].has_value());
  EXPECT_EQ(graphRequests(), 0u);
}

// Four cases: cancel, provider failure, no network, and an unavailable provider that would
// otherwise succeed. Each gives exactly one failure coded with the mapped category, leaves the
// session ClosedLoginFailed and drops the token.
TEST_F(NLFacebookAuth2Test, ProviderFailuresEndInOneFailureWithTheirCategory) {
  struct Case {
    Behaviour behaviour;
    bool available;
    int category;
  };
  const Case cases[] = {
      {Behaviour::Cancel, true, NLFacebookAuth2::kErrorCategoryUserCancelled},
      {Behaviour::Fail, true, NLFacebookAuth2::kErrorCategoryServer},
      {Behaviour::NoNetwork, true, NLFacebookAuth2::kErrorCategoryRetry},
      {Behaviour::Succeed, false, NLFacebookAuth2::kErrorCategoryServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.behaviour));
    failures_.clear();
    provider_->setBehaviour(c.behaviour);
    provider_->setAvailable(c.available);
    // Resets to a created session with no token, so every case starts from the same state.
    auth_->restoreSession(NLFacebookSessionStateCreated, "", {});
    signIn();
    waitAnswer();
    ASSERT_EQ(failures_.size(), 1u);
    ASSERT_TRUE(failures_[0].has_value());
    EXPECT_EQ(failures_[0]->domain, NLFacebookAuth2::kErrorDomain);
    EXPECT_EQ(failures_[0]->code, c.category);
    EXPECT_EQ(auth_->sessionState(), NLFacebookSessionStateClosedLoginFailed);
    EXPECT_FALSE(auth_->hasAccessToken());
  }
  EXPECT_TRUE(successes_.empty());
  // No case gets as far as a Graph request.
  EXPECT_EQ(graphRequests(), 0u);
}

TEST_F(NLFacebookAuth2Test, WithoutAnyProviderTheSignInFailsInsteadOfWaiting) {
  // With both the registry entry and the provider gone there is nothing to ask; the sign-in must
  // fail with an error rather than wait.
  kv::social::Registry::shared().remove("facebook");
  auth_->setProvider(nullptr);
  signIn();
  waitAnswer();
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_TRUE(failures_[0].has_value());
}

// A provider that never answers leaves the sign-in pending, and cancelling the provider must end
// it with the user-cancelled category.
TEST_F(NLFacebookAuth2Test, AnAbandonedSignInEndsWhenTheProviderIsCancelled) {
  provider_->setBehaviour(Behaviour::NeverAnswer);
  signIn();
  queue_->runFor(20ms);
  EXPECT_EQ(answers(), 0u);
  provider_->cancel();
  waitAnswer();
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0]->code, NLFacebookAuth2::kErrorCategoryUserCancelled);
}

TEST_F(NLFacebookAuth2Test, LaterSessionChangesReachNoEarlierSignIn) {
  // A signed-in user signs in again: the screen signs out first. Neither
  // that close nor a token extension may report a failure to anyone.
  signIn();
  waitAnswer();
  ASSERT_EQ(successes_.size(), 1u);
  // A token extension while signed in keeps isLogin and calls neither block.
  auth_->sessionStateChanged(NLFacebookSessionStateOpenTokenExtended, std::nullopt);
  ASSERT_TRUE(auth_->isLogin());
  auth_->signOut();
  queue_->runFor(20ms);
  // The close caused by signOut must add no answer, checked after 20 ms of pumping.
  EXPECT_EQ(answers(), 1u);
  EXPECT_FALSE(auth_->isLogin());

  signIn();
  waitAnswer(2);
  EXPECT_EQ(successes_.size(), 2u);
  EXPECT_TRUE(failures_.empty());
}

// The first sign-in never gets an answer. The second sign-in's success must reach only the second
// pair of blocks, leaving calls empty.
TEST_F(NLFacebookAuth2Test, ASecondSignInReplacesTheFirst) {
  provider_->setBehaviour(Behaviour::NeverAnswer);
  std::vector<std::string> calls;
  auth_->signInSuccess([&](const json&) { calls.push_back("first success"); },
                       [&](const std::optional<NLError>&) { calls.push_back("first failure"); });
  provider_->setBehaviour(Behaviour::Succeed);
  signIn();
  waitAnswer();
  EXPECT_EQ(successes_.size(), 1u);
  EXPECT_TRUE(calls.empty());
}

TEST_F(NLFacebookAuth2Test, URLsAndActivationGoToTheProvider) {
  // Both URLs reach the provider whatever it answers, and the return value follows the provider's
  // handlesURLs setting.
  EXPECT_TRUE(auth_->handleOpenURL("fb123://authorize?x=1", std::string("com.example")));
  provider_->setHandlesURLs(false);
  EXPECT_FALSE(auth_->handleOpenURL("other://x", std::nullopt));
  EXPECT_EQ(provider_->urls(), (std::vector<std::string>{"fb123://authorize?x=1", "other://x"}));
  auth_->handleDidBecomeActive();
  EXPECT_EQ(provider_->becameActiveCount(), 1);
}

TEST_F(NLFacebookAuth2Test, PictureAddresses) {
  // The user ID is percent-encoded as a single path segment, so / and ? are escaped.
  EXPECT_EQ(auth_->getUserAvatarURLByUserID("42"), graph_.graphBase() + "/42/picture?type=large&width=512&height=512");
  EXPECT_EQ(auth_->getUserAvatarURLByUserID("a/b?c"),
            graph_.graphBase() + "/a%2Fb%3Fc/picture?type=large&width=512&height=512");

  signIn();
  waitAnswer();
  // The outer optional records whether the block ran, and the inner one holds the URL it was
  // given.
  std::optional<std::optional<std::string>> url;
  // When signed in, the picture is fetched from Graph with redirect=0, and the block receives the
  // address the server returns.
  auth_->getUserAvatarURL([&](const std::optional<std::string>& u) { url = u; });
  ASSERT_TRUE(queue_->runUntil([&] { return url.has_value(); }, 60s));
  EXPECT_EQ(*url, std::optional<std::string>(graph_.pictureUrl()));
  EXPECT_EQ(graph_.https().lastRequest().target, "/graph/me/picture?redirect=0&type=large&width=512&height=512");
}

// Runs one successful and one failing sign-in while capturing both stderr and the log. It then
// requires the status line with the token redacted and the error prefix, and neither the token nor
// the email in either output.
TEST_F(NLFacebookAuth2Test, NoTokenOrPersonalDetailReachesAnyLog) {
  kv::test::LogCapture log;
  ::testing::internal::CaptureStderr();
  signIn();
  waitAnswer();
  graph_.setMe("{}", 500);
  auth_->signOut();
  provider_->setBehaviour(Behaviour::Fail);
  provider_->setErrorText("refused");
  signIn();
  waitAnswer(2);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("isOpen=1, token=<redacted>"), std::string::npos) << err;
  EXPECT_NE(err.find("Facebook Error, "), std::string::npos) << err;
  // stderr and the joined log lines go through the same two checks.
  for (const auto& text : {err, [&] {
                             std::string all;
                             for (const auto& l : log.lines()) all += l + "\n";
                             return all;
                           }()}) {
    EXPECT_EQ(text.find(graph_.accessToken()), std::string::npos) << text;
    EXPECT_EQ(text.find("user@example.com"), std::string::npos) << text;
  }
}

// The wrapper over the real desktop provider, through the browser and the
// token exchange, with the permissions endpoint saying what was granted.
TEST_F(NLFacebookAuth2Test, EndToEndOverTheDesktopProvider) {
  // The real OAuth provider runs through a scripted browser against the test server's
  // authorization, token and permissions endpoints.
  kv::test::ScriptedBrowser browser(kv::test::TestCA::shared().caFile());
  kv::social::OAuthConfig config;
  config.clientId = graph_.clientId();
  config.authorizationEndpoint = graph_.authorizationEndpoint();
  config.tokenEndpoint = graph_.tokenEndpoint();
  config.permissionsEndpoint = graph_.permissionsEndpoint();
  auto real = kv::social::OAuthProvider::create("facebook", config, browser.opener());
  auth_->setProvider(real);

  signIn();
  waitAnswer();
  ASSERT_EQ(successes_.size(), 1u);
  EXPECT_EQ(successes_[0]["facebook_id_token"], graph_.accessToken());
  EXPECT_EQ(successes_[0]["id"], "10001");

  // Once the permissions endpoint reports email as declined, the second sign-in fails with
  // nullopt, just like the scripted no-email case.
  graph_.setDeclined({"email"});
  auth_->signOut();
  signIn();
  waitAnswer(2);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_FALSE(failures_[0].has_value());
  // Waits for the browser to go idle, so no request is still in flight when the fixture ends.
  queue_->runUntil([&] { return browser.idle(); }, 60s);
}

}  // namespace
