// The API calls against the stand-in service (HTTPS on 127.0.0.1 with its
// own CA): the signed-in account, server selection, cast reports and queries
// as the service really answers them.
#include <atomic>

#include "ApiFixture.h"
#include "tests/support/ServiceLog.h"
#include "tools/service/KovaService.h"

namespace kv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ApiServiceTest : public ApiTest {
 protected:
  // ApiTest::SetUp runs before dir_ is read for the service's certificate and stream directories,
  // and setup() runs last because it needs the URL and CA file of the service that was just
  // started.
  void SetUp() override {
    ApiTest::SetUp();
    kv::service::ServiceOptions options;
    options.certDir = dir_ / "service";
    options.streamsDir = dir_ / "streams";
    options.ingest = false;
    // The service writes its log into log_, and served() counts requests from that log.
    options.log = log_.sink();
    service_ = std::make_unique<kv::service::KovaService>(options);
    json seed = twoAccountsSeed();
    seed["api_key"] = "0123456789abcdef0123456789abcdef";
    seed["api_secret"] = "fedcba9876543210fedcba9876543210";
    service_->state().seed(seed);
    service_->state().setIngestPort(4433);
    service_->start();
    setup(service_->baseURL(), service_->certificates().caFile);
  }
  // The base teardown runs first and the service is stopped after it, so the service is still
  // running while ApiTest cleans up.
  void TearDown() override {
    ApiTest::TearDown();
    service_->stop();
  }

  // How many requests the service has answered with this method and path.
  int served(const std::string& methodAndPath) { return log_.served(methodAndPath); }

  // Signs in as the seeded alice by e-mail and password. A failure is recorded with EXPECT rather
  // than ASSERT, so the calling test keeps running, and out.value is returned either way.
  std::shared_ptr<KTAccount> signInAlice(const std::shared_ptr<KTRestfulKova>& api) {
    Outcome<std::shared_ptr<KTAccount>> out;
    api->signInWithRegister(reg("alice@example.com", "secret"), out.success(), out.failure());
    EXPECT_TRUE(wait(out));
    EXPECT_TRUE(out.succeeded);
    return out.value;
  }

  // Builds a cast report with an empty title, one app and one orientation. For example,
  // report("Game") gives label "Game", package "org.example.Game" and timestamp 3.5, with rotation
  // 2 at timestamp 3.5. The cast tests check these values on the service side.
  static std::shared_ptr<KTCastRealtime> report(const std::string& app) {
    auto info = std::make_shared<KTCastRealtime>();
    info->setTitle(std::string());
    info->setApp(KTApp::appWithLabel(app, "org.example." + app, 3.5f));
    info->setOrientation(KTOrientation::orientationWithRotation(2, 3.5f));
    return info;
  }

  // Members are destroyed in reverse order of declaration, so service_ is destroyed before log_.
  ServiceLog log_;  // before the service, which logs into it until it stops
  std::unique_ptr<kv::service::KovaService> service_;
};

// Runs four sign-in paths against the seeded service. Each must return an account with a token,
// make that account current and stored, set the API's user headers, pass validation, and be
// cleared again by signOut.
TEST_F(ApiServiceTest, SignInSignUpAndSocialStoreTheAccountAndSetTheUserHeaders) {
  auto byEmail = [](KTRestfulKova& api, const KTAccountBlock& s, const KTFailureBlock& f) {
    api.signInWithRegister(reg("alice@example.com", "secret"), s, f);
  };
  auto byName = [](KTRestfulKova& api, const KTAccountBlock& s, const KTFailureBlock& f) {
    api.signInWithRegister(reg(std::nullopt, "secret", "alice"), s, f);
  };
  auto signUp = [](KTRestfulKova& api, const KTAccountBlock& s, const KTFailureBlock& f) {
    auto r = KTRegister::registerWithCurrentDevice();
    r->setUsername(std::string("carol"));
    r->setEmail(std::string("carol@example.com"));
    r->setPassword(std::string("pw"));
    api.signUpWithRegister(r, s, f);
  };
  auto social = [](KTRestfulKova& api, const KTAccountBlock& s, const KTFailureBlock& f) {
    api.signInWithSSOByType(std::string("weibo"), std::string("wb-1"), s, f);
  };
  // Each case pairs a call with the username the seed gives back. The weibo id wb-1 is expected to
  // sign in as bob.
  struct Case {
    const char* name;
    std::function<void(KTRestfulKova&, const KTAccountBlock&, const KTFailureBlock&)> call;
    const char* username;
  } cases[] = {{"e-mail", byEmail, "alice"},
               {"user name", byName, "alice"},
               {"sign-up", signUp, "carol"},
               {"weibo", social, "bob"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both resets run before def() is called, so no case sees the signed-in state or the API
    // instance of the case before it.
    KTRestfulKova::resetDefForTesting();
    KTAccount::resetCurrentForTesting();
    auto api = KTRestfulKova::def();
    Outcome<std::shared_ptr<KTAccount>> out;
    c.call(*api, out.success(), out.failure());
    ASSERT_TRUE(wait(out));
    ASSERT_TRUE(out.succeeded);
    ASSERT_TRUE(out.value->token());
    EXPECT_EQ(out.value->username(), c.username);
    // The API's user ID and token must equal the returned account's id and token. These are the
    // header values that the validation below relies on.
    EXPECT_EQ(api->userID(), out.value->id());
    EXPECT_EQ(api->userToken(), out.value->token());
    EXPECT_EQ(KTAccount::loadMemo(), out.value);
    auto stored = reloadedAccount();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id(), out.value->id());
    // The account read back from storage keeps the two servers the seed gives each account.
    EXPECT_EQ(stored->servers()->size(), 2u);

    // The service takes the headers: validation of the stored account passes.
    Outcome<std::shared_ptr<KTAccount>> valid;
    api->validateCurrentAccountSuccess(valid.success(), valid.failure());
    ASSERT_TRUE(wait(valid));
    EXPECT_TRUE(valid.succeeded);

    // Sign-out clears the headers and the current account. A stored account remains, but with a
    // null id, so it no longer loads.
    api->signOut();
    EXPECT_FALSE(api->userID());
    EXPECT_FALSE(api->userToken());
    EXPECT_FALSE(KTAccount::loadMemo());
    ASSERT_TRUE(storedAccount());
    EXPECT_TRUE((*storedAccount())["id"].is_null());
  }
}

// The headers are preset to alice's values before the attempt. The wrong password must produce a
// 401, reported as the string "401" in userInfo, and must also clear the preset user ID, with
// nothing stored.
TEST_F(ApiServiceTest, AFailedSignInLeavesTheHeadersClearedAndStoresNothing) {
  auto api = KTRestfulKova::def();
  api->updateUserID(std::string("u-alice"), std::string("tok-alice"));
  Outcome<std::shared_ptr<KTAccount>> out;
  api->signInWithRegister(reg("alice@example.com", "wrong"), out.success(), out.failure());
  ASSERT_TRUE(wait(out));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->userInfo["status"], "401");
  EXPECT_FALSE(api->userID());
  EXPECT_FALSE(storedAccount());
}

TEST_F(ApiServiceTest, ValidationAfterTheServiceForgotTheTokenClearsTheAccount) {
  auto api = KTRestfulKova::def();
  signInAlice(api);
  // Changes the current account's token to one the service never issued, so validation is sent
  // with a token the service rejects.
  KTAccount::loadMemo()->setToken(std::string("tok-stale"));
  Outcome<std::shared_ptr<KTAccount>> out;
  api->validateCurrentAccountSuccess(out.success(), out.failure());
  ASSERT_TRUE(wait(out));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->userInfo["status"], "401");
  // After the 401, no account can be read back from storage.
  EXPECT_FALSE(reloadedAccount());
}

// "closest" and "asia" both resolve to hk, "europe" resolves to fra, and an unknown region gets a
// 404.
TEST_F(ApiServiceTest, SelectsAServerByRegion) {
  auto api = KTRestfulKova::def();
  signInAlice(api);
  struct Case {
    const char* region;
    const char* id;
  } cases[] = {{"closest", "hk"}, {"asia", "hk"}, {"europe", "fra"}, {"mars", nullptr}};
  for (const auto& c : cases) {
    Outcome<std::shared_ptr<KTServer>> out;
    api->selectServerByRegion(std::string(c.region), out.success(), out.failure());
    ASSERT_TRUE(wait(out)) << c.region;
    // A null expected id marks the case that must fail.
    if (!c.id) {
      ASSERT_TRUE(out.error) << c.region;
      EXPECT_EQ(out.error->userInfo["status"], "404");
      continue;
    }
    ASSERT_TRUE(out.succeeded) << c.region;
    EXPECT_EQ(out.value->id(), c.id);
    EXPECT_EQ(out.value->address()->rfind(std::string("kvwp://127.0.0.1:4433/live/") + c.id + "?", 0), 0u);
  }
}

TEST_F(ApiServiceTest, CastReportsReachTheLiveCast) {
  auto api = KTRestfulKova::def();
  signInAlice(api);
  // The baseline count of GET /account requests, taken after sign-in, so later counts measure only
  // what the reports add.
  const int validations = served("GET /account");

  // No broadcast yet: the report only re-validates.
  Outcome<std::optional<json>> idle;
  // With no cast running, the report must cause exactly one validation and call neither callback.
  // pumpUntil waits for that request, and the extra 100 ms gives a late callback time to show up.
  api->postCastRealtimeInfo(report("Editor"), true, idle.success(), idle.failure());
  ASSERT_TRUE(pumpUntil([&] { return served("GET /account") == validations + 1; }));
  queue_->runFor(100ms);
  EXPECT_EQ(idle.calls, 0);

  // Starts a broadcast for alice on hk on the service side. The returned id is what the next
  // report must answer with.
  const std::string castId = service_->state().beginCast("u-alice", "hk");
  Outcome<std::optional<json>> first, second;
  api->postCastRealtimeInfo(report("Game"), true, first.success(), first.failure());
  ASSERT_TRUE(wait(first));
  ASSERT_TRUE(first.succeeded);
  EXPECT_EQ((*first.value)["id"], castId);
  // Counting: the idle report raised the count to validations + 1, the first report here to
  // validations + 2, and this second report must add nothing.
  api->postCastRealtimeInfo(report("Browser"), true, second.success(), second.failure());
  ASSERT_TRUE(wait(second));
  EXPECT_EQ(served("GET /account"), validations + 2) << "the second report goes straight to the cast";
  auto cast = service_->state().cast(castId);
  // The service recorded both reports in order, so apps[0] is the first report's app. The second
  // app's timestamp is the 3.5 that report() sets.
  ASSERT_EQ(cast->reports, 2);
  ASSERT_EQ(cast->apps.size(), 2u);
  EXPECT_EQ(cast->apps[0].packageName, "org.example.Game");
  EXPECT_FLOAT_EQ(static_cast<float>(cast->apps[1].timestamp), 3.5f);
  EXPECT_EQ(cast->orientations.size(), 2u);

  // The broadcast ends: the service refuses further reports to it.
  service_->state().endCast(castId);
  Outcome<std::optional<json>> late;
  api->postCastRealtimeInfo(report("Game"), true, late.success(), late.failure());
  ASSERT_TRUE(wait(late));
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->userInfo["status"], "409");
}

// Updates the display name and biography. The new biography must be visible in the locally stored
// account, and the new display name in the service's own record for u-alice.
TEST_F(ApiServiceTest, UpdatesTheAccount) {
  auto api = KTRestfulKova::def();
  signInAlice(api);
  auto r = std::make_shared<KTRegister>();
  r->setDisplayName(std::string("Alice L."));
  r->setBiography(std::string("Curiouser & curiouser"));
  Outcome<std::shared_ptr<KTAccount>> out;
  api->updateAccountWithRegister(r, out.success(), out.failure());
  ASSERT_TRUE(wait(out));
  ASSERT_TRUE(out.succeeded);
  EXPECT_EQ(reloadedAccount()->biography(), "Curiouser & curiouser");
  EXPECT_EQ(service_->state().account("u-alice")->displayName, "Alice L.");
}

// Uses one live cast of alice's to drive follows, user and cast queries, app queries, likes,
// unfollow and delete, each checked against ids from the seeded service.
TEST_F(ApiServiceTest, QueriesFollowsLikesAndDeletes) {
  auto api = KTRestfulKova::def();
  signInAlice(api);
  const std::string castId = service_->state().beginCast("u-alice", "hk");
  {
    Outcome<std::optional<json>> out;
    api->postCastRealtimeInfo(report("Game"), true, out.success(), out.failure());
    ASSERT_TRUE(wait(out));
  }
  // The service assigns an app id to the first report's Game app. The app-based user and cast
  // queries below search by that id.
  const std::string appId = service_->state().cast(castId)->apps.at(0).appId;

  Outcome<std::shared_ptr<KTAccount>> followed;
  api->followUser(std::string("u-bob"), followed.success(), followed.failure());
  ASSERT_TRUE(wait(followed));
  ASSERT_TRUE(followed.succeeded);
  EXPECT_TRUE(followed.value->isFollowing());

  // Runs a query and returns the ids in the order the service sent them, using "" for an account
  // with no id. A failed query leaves out.value empty, so the comparison fails instead of
  // crashing.
  auto accounts = [&](std::function<void(KTAccountsBlock, KTFailureBlock)> call) {
    Outcome<std::vector<std::shared_ptr<KTAccount>>> out;
    call(out.success(), out.failure());
    EXPECT_TRUE(wait(out));
    std::vector<std::string> ids;
    for (auto& a : out.value) ids.push_back(a->id().value_or(""));
    return ids;
  };
  auto casts = [&](std::function<void(KTCastsBlock, KTFailureBlock)> call) {
    Outcome<std::vector<std::shared_ptr<KTCast>>> out;
    call(out.success(), out.failure());
    EXPECT_TRUE(wait(out));
    std::vector<std::string> ids;
    for (auto& c : out.value) ids.push_back(c->id().value_or(""));
    return ids;
  };
  using V = std::vector<std::string>;
  // Following u-bob above is what makes alice bob's only follower and bob the only account alice
  // follows.
  EXPECT_EQ(accounts([&](auto s, auto f) { api->requestFollowersByUserID(std::string("u-bob"), s, f); }), V{"u-alice"});
  EXPECT_EQ(accounts([&](auto s, auto f) { api->requestFollowingByUserID(std::string("u-alice"), s, f); }), V{"u-bob"});
  EXPECT_EQ(accounts([&](auto s, auto f) { api->searchUsers(std::string("e Lid"), s, f); }), V{"u-alice"});
  EXPECT_EQ(accounts([&](auto s, auto f) { api->searchUsersByAppID(appId, s, f); }), V{"u-alice"});
  EXPECT_EQ(casts([&](auto s, auto f) { api->requestCastsSuccess(s, f); }), V{castId});
  EXPECT_EQ(casts([&](auto s, auto f) { api->requestPicksSuccess(s, f); }), V{castId});
  EXPECT_EQ(casts([&](auto s, auto f) { api->requestCastsByUserID(std::string("u-alice"), s, f); }), V{castId});
  EXPECT_EQ(casts([&](auto s, auto f) { api->requestCastsByAppID(appId, s, f); }), V{castId});
  EXPECT_EQ(casts([&](auto s, auto f) { api->searchCasts(std::string("liddell"), s, f); }), V{castId});

  Outcome<std::vector<std::shared_ptr<KTApp>>> apps, found;
  api->requestAppsSuccess(apps.success(), apps.failure());
  api->searchApps(std::string("org.example"), found.success(), found.failure());
  // Both requests are sent before either is waited on, so they are in flight at the same time.
  ASSERT_TRUE(wait(apps) && wait(found));
  ASSERT_EQ(apps.value.size(), 1u);
  EXPECT_EQ(apps.value[0]->label(), "Game");
  EXPECT_EQ(found.value.size(), 1u);

  Outcome<std::shared_ptr<KTAccount>> user, escaped;
  api->requestUserByID(std::string("u-bob"), user.success(), user.failure());
  // The slash in this id must be escaped in the request path. The service then looks for a user
  // with that literal id and answers 404, where bob's plain id succeeds.
  api->requestUserByID(std::string("u-alice/casts"), escaped.success(), escaped.failure());
  ASSERT_TRUE(wait(user) && wait(escaped));
  EXPECT_EQ(user.value->username(), "bob");
  ASSERT_TRUE(escaped.error) << "an escaped \"/\" names no other resource";
  EXPECT_EQ(escaped.error->userInfo["status"], "404");

  Outcome<std::shared_ptr<KTCast>> liked, unliked;
  api->likeCastByID(castId, liked.success(), liked.failure());
  ASSERT_TRUE(wait(liked));
  ASSERT_TRUE(liked.succeeded);
  // Liking sets the liker count to 1 and marks the cast as liked by the signed-in user. Unliking
  // brings the count back to 0.
  EXPECT_EQ(liked.value->numLikers(), 1);
  EXPECT_TRUE(liked.value->isLikedBy());
  api->unlikeCastByID(castId, unliked.success(), unliked.failure());
  ASSERT_TRUE(wait(unliked));
  EXPECT_EQ(unliked.value->numLikers(), 0);

  Outcome<std::shared_ptr<KTAccount>> unfollowed;
  api->unFollowUser(std::string("u-bob"), unfollowed.success(), unfollowed.failure());
  ASSERT_TRUE(wait(unfollowed));
  EXPECT_FALSE(unfollowed.value->isFollowing());

  int deleted = 0;
  Outcome<int> deleteFailed;
  // The delete success callback takes no arguments, so a plain counter records it, and
  // Outcome<int> is used only for its failure callback.
  api->deleteCastByID(
      castId, [&] { ++deleted; }, deleteFailed.failure());
  // Waits until either callback has run. The EXPECT below then tells the two cases apart.
  ASSERT_TRUE(pumpUntil([&] { return deleted > 0 || deleteFailed.done(); }));
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(casts([&](auto s, auto f) { api->requestCastsSuccess(s, f); }), V{});
}

}  // namespace
}  // namespace kv::test
