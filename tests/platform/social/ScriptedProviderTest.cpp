/*
 * Exercises a scripted social-login provider and the name-keyed provider registry under a main
 * queue that runs only when pumped. Each test starts authorisations through a helper that appends
 * each delivered result to answers_, then calls runPending to let queued answers arrive. A check
 * made before the pump therefore proves that an answer was posted rather than delivered inside
 * authorize. Teardown drains the queue, then clears the shared registry and uninstalls the queue,
 * so no queued callback outlives the fixture.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/social/Provider.h"
#include "platform/testing/ScriptedProvider.h"

using kv::dispatch::MainQueue;
using kv::dispatch::PumpedMainQueue;
using kv::social::AuthRequest;
using kv::social::AuthResult;
using kv::social::Registry;
using kv::social::ScriptedProvider;
using Behaviour = kv::social::ScriptedProvider::Behaviour;
using Outcome = kv::social::AuthResult::Outcome;

namespace {

class ScriptedProviderTest : public ::testing::Test {
 protected:
  // The queue is installed process-wide before any provider is built, so answers posted to the
  // main queue wait here until the test pumps them.
  void SetUp() override {
    queue_ = std::make_shared<PumpedMainQueue>();
    MainQueue::install(queue_);
  }
  void TearDown() override {
    // Pending callbacks capture this fixture, so they are drained first, while answers_ still
    // exists, and only then is the queue uninstalled.
    queue_->runPending();
    Registry::shared().clear();
    MainQueue::install(nullptr);
  }
  // Starts an authorisation and records every answer it gets.
  void authorize(ScriptedProvider& p, AuthRequest request = {}) {
    // The lambda captures this, so answers_ keeps results in delivery order across several
    // authorisations on one provider.
    p.authorize(request, [this](const AuthResult& r) { answers_.push_back(r); });
  }

  std::shared_ptr<PumpedMainQueue> queue_;
  std::vector<AuthResult> answers_;
};

TEST_F(ScriptedProviderTest, AnswersOnceOnTheMainQueueAfterAuthorizeReturns) {
  struct Case {
    Behaviour behaviour;
    Outcome outcome;
  };
  // Each scripted behaviour is paired with the outcome it must produce; the loop reruns the same
  // checks per pair under a trace naming the outcome.
  const Case cases[] = {
      {Behaviour::Succeed, Outcome::Success},
      {Behaviour::Fail, Outcome::Failed},
      {Behaviour::Cancel, Outcome::Cancelled},
      {Behaviour::NoNetwork, Outcome::NoNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kv::social::outcomeName(c.outcome));
    // The fixture is shared by all iterations, so earlier cases' answers are cleared here.
    answers_.clear();
    ScriptedProvider p("weibo", c.behaviour);
    authorize(p, AuthRequest{{"email"}, true});
    EXPECT_TRUE(answers_.empty()) << "answered inside authorize";
    queue_->runPending();
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0].outcome, c.outcome);
    EXPECT_EQ(answers_[0].provider, "weibo");
    // Once the answer is delivered, the provider holds no pending request, so the cancel below has
    // nothing to end.
    EXPECT_FALSE(p.pending());
    p.cancel();  // nothing runs: no second answer
    // Pumping after the cancel shows that the cancel posted nothing.
    queue_->runPending();
    EXPECT_EQ(answers_.size(), 1u);
  }
}

// Default success fields are built from the provider name, e.g. "qq" gives "qq-access-token" and
// "qq-code", and the requested scopes are granted. A scripted result replaces all of this.
TEST_F(ScriptedProviderTest, SuccessCarriesEveryFlowsFieldsByDefaultOrAsScripted) {
  ScriptedProvider p("qq");
  authorize(p, AuthRequest{{"public_profile", "email"}, true});
  queue_->runPending();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].accessToken, "qq-access-token");
  EXPECT_EQ(answers_[0].openId, "qq-open-id");
  EXPECT_EQ(answers_[0].code, "qq-code");
  EXPECT_EQ(answers_[0].idToken, "qq-id-token");
  EXPECT_TRUE(answers_[0].hasScope("email"));

  AuthResult scripted;
  scripted.accessToken = "tok";
  scripted.grantedScopes = {"public_profile"};
  // The scripted result grants only public_profile, so email is missing even though it was
  // requested again.
  p.setSuccessResult(scripted);
  authorize(p, AuthRequest{{"public_profile", "email"}, true});
  queue_->runPending();
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_TRUE(answers_[1].succeeded());
  EXPECT_EQ(answers_[1].accessToken, "tok");
  EXPECT_FALSE(answers_[1].hasScope("email"));
  // requests() keeps each request in order, whatever answer was scripted for it.
  ASSERT_EQ(p.requests().size(), 2u);
  EXPECT_EQ(p.requests()[1].scopes, (std::vector<std::string>{"public_profile", "email"}));
}

TEST_F(ScriptedProviderTest, NotAvailableFailsInsteadOfWaiting) {
  ScriptedProvider p("qq", Behaviour::NeverAnswer);
  // Unavailability wins over NeverAnswer: the request fails with a non-empty error instead of
  // staying pending.
  p.setAvailable(false);
  EXPECT_FALSE(p.available());
  authorize(p);
  queue_->runPending();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].outcome, Outcome::Failed);
  EXPECT_FALSE(answers_[0].error.empty());
}

TEST_F(ScriptedProviderTest, NeverAnsweringEndsOnlyByCancelOrScriptedAnswer) {
  ScriptedProvider p("google", Behaviour::NeverAnswer);
  authorize(p);
  queue_->runPending();
  EXPECT_TRUE(answers_.empty());
  EXPECT_TRUE(p.pending());
  p.cancel();
  // A second cancel is counted but yields no second answer, since the first cancel already ended
  // the request.
  p.cancel();
  queue_->runPending();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_TRUE(answers_[0].cancelled());
  EXPECT_EQ(p.cancelCount(), 2);

  authorize(p);
  // answer returns true only while a request is pending, so the second call is refused. The
  // provider name is filled in even though the result was built with an empty one.
  EXPECT_TRUE(p.answer(AuthResult::failure("", "late")));
  EXPECT_FALSE(p.answer(AuthResult::success("")));
  queue_->runPending();
  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(answers_[1].error, "late");
  EXPECT_EQ(answers_[1].provider, "google");
}

TEST_F(ScriptedProviderTest, ANewAuthorisationCancelsTheRunningOne) {
  ScriptedProvider p("facebook", Behaviour::NeverAnswer);
  std::vector<AuthResult> first;
  // This first request never answers on its own, so its callback only fires if the later authorize
  // cancels it.
  p.authorize({}, [&](const AuthResult& r) { first.push_back(r); });
  p.setBehaviour(Behaviour::Succeed);
  authorize(p);
  queue_->runPending();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].cancelled());
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_TRUE(answers_[0].succeeded());
}

TEST_F(ScriptedProviderTest, AnswerOnURLWaitsForTheReturnURL) {
  ScriptedProvider p("wechat");
  // With answer-on-URL set, success waits for handleURL instead of being posted at authorize.
  p.setAnswerOnURL(true);
  authorize(p);
  queue_->runPending();
  EXPECT_TRUE(answers_.empty());
  EXPECT_TRUE(p.handleURL("wxapp://oauth?code=1"));
  queue_->runPending();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_TRUE(answers_[0].succeeded());
  EXPECT_TRUE(p.handleURL("wxapp://again"));  // taken, but nothing runs
  queue_->runPending();
  EXPECT_EQ(answers_.size(), 1u);
  p.setHandlesURLs(false);
  EXPECT_FALSE(p.handleURL("wxapp://other"));
  // The rejected URL is still recorded, so all three calls count.
  EXPECT_EQ(p.urls().size(), 3u);
}

// install ignores nullptr and replaces an entry with the same name. names() comes back sorted, not
// in install order: weibo went in before wechat.
TEST_F(ScriptedProviderTest, RegistryKeysProvidersByName) {
  auto& reg = Registry::shared();
  reg.clear();
  EXPECT_EQ(reg.provider("qq"), nullptr);
  auto weibo = std::make_shared<ScriptedProvider>("weibo");
  auto weibo2 = std::make_shared<ScriptedProvider>("weibo");
  reg.install(weibo);
  reg.install(std::make_shared<ScriptedProvider>("wechat"));
  reg.install(nullptr);
  EXPECT_EQ(reg.provider("weibo"), weibo);
  reg.install(weibo2);
  EXPECT_EQ(reg.provider("weibo"), weibo2);
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"wechat", "weibo"}));
  reg.remove("wechat");
  EXPECT_EQ(reg.provider("wechat"), nullptr);
  EXPECT_TRUE(weibo2->registerApp("key-1"));
  EXPECT_EQ(weibo2->registeredKeys(), std::vector<std::string>{"key-1"});
}

}  // namespace
