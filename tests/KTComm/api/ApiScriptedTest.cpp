// The API calls against a scripted HTTPS server on 127.0.0.1: argument
// tests, reply shapes, the validation status rule, the cast-report sequence,
// the retrying update, path escaping and the main-thread rule.
#include <algorithm>
#include <mutex>
#include <thread>

#include "ApiFixture.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCA.h"
#include "tests/support/TlsServer.h"

namespace kv::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One canned reply from the scripted server. When the body is empty, no content and no content
// type are sent.
struct Scripted {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

// Starts an HTTPS server whose handlers record each request body and answer from a script keyed by
// "METHOD /path". It points the API at that server through the test CA's file, so each test only
// scripts replies and then inspects the requests and bodies.
class ApiScriptedTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Runs on the server's threads while the test pumps the main queue, so bodies_ and script_ are
    // touched only under mutex_. With a script of {503, 200}, one route answers 503, then 200, and
    // then 200 for every later request.
    auto handler = [this](const httplib::Request& req, httplib::Response& res, const std::string& body) {
      Scripted s;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_.push_back(body);
        auto it = script_.find(req.method + " " + req.path);
        // An unscripted route gets 404. The argument and path tests count on this, because it ends
        // the call with a failure block.
        if (it == script_.end()) {
          s = Scripted{404, R"({"error":"not scripted"})"};
        } else {
          s = it->second.front();
          if (it->second.size() > 1) it->second.erase(it->second.begin());
        }
      }
      res.status = s.status;
      // With no content set, the reply goes out with its status alone.
      if (!s.body.empty()) res.set_content(s.body, s.type.c_str());
    };
    // A request without Content-Length or Transfer-Encoding has no body: read
    // one only when it is announced (httplib would wait for the connection
    // to close).
    auto withBody = [handler](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
      std::string body;
      if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
        reader([&](const char* data, size_t n) {
          body.append(data, n);
          return true;
        });
      handler(req, res, body);
    };
    // GET bodies are taken from req.body. POST, PATCH and DELETE go through withBody, so a request
    // without a body never blocks the server.
    server_.server().Get(".*", [handler](const httplib::Request& req, httplib::Response& res) {
      handler(req, res, req.body);
    });
    server_.server().Post(".*", withBody);
    server_.server().Patch(".*", withBody);
    server_.server().Delete(".*", withBody);
    // The server starts before setup because the API's base URL comes from server_.url().
    server_.start();
    setup(server_.url(), TestCA::shared().caFile());
  }
  // The base clean-up runs first and pumps the queue for 50 ms while the server can still answer.
  // The server stops only after that.
  void TearDown() override {
    ApiTest::TearDown();
    server_.stop();
  }

  // Replies to "METHOD /path" in turn; the last one repeats.
  void script(const std::string& route, std::vector<Scripted> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[route] = std::move(replies);
  }
  // Returns the body of the most recent request on any route, or an empty string when no request
  // has arrived.
  std::string lastBody() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_.empty() ? std::string() : bodies_.back();
  }
  // Built from the server's own request log, so the target includes any query. This log is
  // separate from bodies_, and clearRequests does not touch bodies_.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // A fixed report with an empty title, one app and an orientation.
  // CastReportsLearnTheCastOncePerBroadcast checks its exact form encoding.
  static std::shared_ptr<KTCastRealtime> report() {
    auto info = std::make_shared<KTCastRealtime>();
    info->setTitle(std::string());
    info->setApp(KTApp::appWithLabel(std::string("Game"), std::string("com.example.game"), 12.5f));
    info->setOrientation(KTOrientation::orientationWithRotation(1, 0));
    return info;
  }

  HttpsServer server_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Scripted>> script_;
  std::vector<std::string> bodies_;
};

// Each case's text is the precondition expression expected in the log as "(text) is false!". Each
// failure must arrive before the call returns, with domain "KTRestfull", code -101 and an "Invalid
// parameters" user info. A null or empty argument counts as missing.
TEST_F(ApiScriptedTest, MissingArgumentsFailAtOnceAndSendNothing) {
  auto api = KTRestfulKova::def();
  using Call = std::function<void(const KTFailureBlock&)>;
  struct Case {
    const char* test;
    Call call;
  } cases[] = {
      {"reg && reg.password && (reg.email || reg.username)",
       [&](auto f) { api->signInWithRegister(nullptr, nullptr, f); }},
      {"reg && reg.password && (reg.email || reg.username)",
       [&](auto f) { api->signInWithRegister(reg("neo@example.com", std::nullopt), nullptr, f); }},
      {"reg && reg.password && (reg.email || reg.username)",
       [&](auto f) { api->signInWithRegister(reg(std::nullopt, "pw"), nullptr, f); }},
      {"reg && ((reg.password && (reg.email || reg.username)) || (reg.authType && reg.authToken))",
       [&](auto f) { api->signUpWithRegister(reg(std::nullopt, std::nullopt, "neo"), nullptr, f); }},
      {"reg && ((reg.password && (reg.email || reg.username)) || (reg.authType && reg.authToken))",
       [&](auto f) {
         auto r = std::make_shared<KTRegister>();
         r->setAuthType(std::string("weibo"));
         api->signUpWithRegister(r, nullptr, f);
       }},
      {"type && token", [&](auto f) { api->signInWithSSOByType(std::string("weibo"), std::nullopt, nullptr, f); }},
      {"type && token", [&](auto f) { api->signInWithSSOByType(std::nullopt, std::string("t"), "x", nullptr, f); }},
      {"reg", [&](auto f) { api->updateAccountWithRegister(nullptr, nullptr, f); }},
      {"info", [&](auto f) { api->postCastRealtimeInfo(nullptr, true, nullptr, f); }},
      {"region", [&](auto f) { api->selectServerByRegion(std::nullopt, nullptr, f); }},
      {"region", [&](auto f) { api->selectServerByRegion(std::string(), nullptr, f); }},
      {"uid", [&](auto f) { api->requestCastsByUserID(std::nullopt, nullptr, f); }},
      {"uid", [&](auto f) { api->requestFollowersByUserID(std::nullopt, nullptr, f); }},
      {"uid", [&](auto f) { api->requestFollowingByUserID(std::nullopt, nullptr, f); }},
      {"uid", [&](auto f) { api->requestUserByID(std::string(), nullptr, f); }},
      {"uid", [&](auto f) { api->followUser(std::nullopt, nullptr, f); }},
      {"uid", [&](auto f) { api->unFollowUser(std::nullopt, nullptr, f); }},
      {"appId", [&](auto f) { api->requestCastsByAppID(std::nullopt, nullptr, f); }},
      {"appId", [&](auto f) { api->searchUsersByAppID(std::nullopt, nullptr, f); }},
      {"cid", [&](auto f) { api->deleteCastByID(std::nullopt, nullptr, f); }},
      {"cid", [&](auto f) { api->likeCastByID(std::nullopt, nullptr, f); }},
      {"cid", [&](auto f) { api->unlikeCastByID(std::nullopt, nullptr, f); }},
      {"query", [&](auto f) { api->searchUsers(std::nullopt, nullptr, f); }},
      {"query", [&](auto f) { api->searchCasts(std::nullopt, nullptr, f); }},
      {"query", [&](auto f) { api->searchApps(std::nullopt, nullptr, f); }},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Outcome<int> out;
    c.call(out.failure());
    ASSERT_EQ(out.calls, 1) << c.test << ": the failure block runs before the call returns";
    ASSERT_TRUE(out.error) << c.test;
    EXPECT_EQ(out.error->domain, "KTRestfull");
    EXPECT_EQ(out.error->code, -101);
    EXPECT_EQ(out.error->userInfo, (std::map<std::string, std::string>{{"Error", "Invalid parameters"}}));
    EXPECT_TRUE(log.contains(std::string("(") + c.test + ") is false!")) << c.test;
  }
  // Pumps long enough for any request that had been posted to reach the server, so the empty log
  // shows that nothing was sent.
  queue_->runFor(200ms);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ApiScriptedTest, RegistersThatPassTheirTestAreSent) {
  // Both routes answer 401 so that the calls end. Only the bodies that were sent matter here.
  script("POST /sessions", {{401, R"({"error":"no"})"}});
  script("POST /account", {{401, R"({"error":"no"})"}});
  auto api = KTRestfulKova::def();
  Outcome<std::shared_ptr<KTAccount>> byName, social;
  api->signInWithRegister(reg(std::nullopt, "pw", "neo"), byName.success(), byName.failure());
  auto r = std::make_shared<KTRegister>();
  r->setAuthType(std::string("weibo"));
  r->setAuthToken(std::string("wb-token"));
  api->signUpWithRegister(r, social.success(), social.failure());
  ASSERT_TRUE(wait(byName) && wait(social));
  EXPECT_TRUE(byName.error && social.error);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> bodies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies = bodies_;
  }
  // The two calls are in flight together and their bodies can arrive in either order, so they are
  // sorted before comparing. Within each body the keys are in alphabetical order, so auth_token
  // comes before auth_type.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"auth_token=wb-token&auth_type=weibo", "password=pw&username=neo"}));
}

// Each reply is a 200 whose JSON has the wrong shape. The failure block runs once, on the main
// thread, with no error. The logs flag says whether "Result parse failed!" is logged: the user and
// follow cases fail without that line.
TEST_F(ApiScriptedTest, RepliesOfTheWrongShapeFailWithoutAnError) {
  auto api = KTRestfulKova::def();
  struct Case {
    const char* name;
    const char* route;
    const char* reply;
    std::function<void(const KTFailureBlock&)> call;
    bool logs;
  } cases[] = {
      {"sign-in without token", "POST /sessions", R"({"id":"u1","username":"neo"})",
       [&](auto f) { api->signInWithRegister(reg("neo@example.com", "pw"), nullptr, f); }, true},
      {"sign-in with a list", "POST /sessions", R"([{"id":"u1","token":"t"}])",
       [&](auto f) { api->signInWithRegister(reg("neo@example.com", "pw"), nullptr, f); }, true},
      {"sign-up without id", "POST /account", R"({"token":"tok-SECRET-1"})",
       [&](auto f) { api->signUpWithRegister(reg("neo@example.com", "pw"), nullptr, f); }, true},
      {"server without address", "GET /servers/select/asia", R"({"id":"s1","label":"HK"})",
       [&](auto f) { api->selectServerByRegion(std::string("asia"), nullptr, f); }, true},
      {"casts as an object", "GET /casts", R"({"casts":[]})", [&](auto f) { api->requestCastsSuccess(nullptr, f); },
       true},
      {"apps as a text", "GET /apps", R"("apps")", [&](auto f) { api->requestAppsSuccess(nullptr, f); }, true},
      {"like without id", "PATCH /casts/c1/like", R"({"title":"x"})",
       [&](auto f) { api->likeCastByID(std::string("c1"), nullptr, f); }, true},
      {"user as a list", "GET /users/u2", R"([])", [&](auto f) { api->requestUserByID(std::string("u2"), nullptr, f); },
       false},
      {"follow without id", "POST /users/u2/follow", R"({"username":"x"})",
       [&](auto f) { api->followUser(std::string("u2"), nullptr, f); }, false},
  };
  for (const auto& c : cases) {
    script(c.route, {{200, c.reply}});
    LogCapture log;
    Outcome<int> out;
    c.call(out.failure());
    ASSERT_TRUE(wait(out)) << c.name;
    EXPECT_EQ(out.calls, 1) << c.name;
    EXPECT_FALSE(out.error) << c.name;
    EXPECT_TRUE(out.onMainThread) << c.name;
    EXPECT_EQ(log.contains("Result parse failed! res: "), c.logs) << c.name;
    // The sign-up reply carries a token, and its text must not reach the log even when the reply
    // is rejected.
    EXPECT_FALSE(log.contains("tok-SECRET")) << c.name << ": tokens never reach the log";
  }
  // Checked after every case: no reply stored an account or set the API's user ID or token.
  EXPECT_FALSE(storedAccount()) << "an account without id or token is not stored";
  EXPECT_FALSE(api->userID());
  EXPECT_FALSE(api->userToken());
}

TEST_F(ApiScriptedTest, ListsSkipItemsThatDoNotMap) {
  // Of the four items, the object without an id and the bare number are dropped. The rest keep
  // their order.
  script("GET /casts", {{200, R"([{"id":"c1"},{"title":"no id"},7,{"id":"c3"}])"}});
  Outcome<std::vector<std::shared_ptr<KTCast>>> out;
  KTRestfulKova::def()->requestCastsSuccess(out.success(), out.failure());
  ASSERT_TRUE(wait(out));
  ASSERT_TRUE(out.succeeded);
  ASSERT_EQ(out.value.size(), 2u);
  EXPECT_EQ(*out.value[0]->id(), "c1");
  EXPECT_EQ(*out.value[1]->id(), "c3");
}

// 401, 403 and 404 sign the account out. 402, 500 and no answer at all keep it. Each case starts
// with a fresh API object, a stored account and a stored avatar.
TEST_F(ApiScriptedTest, ValidationStatusTable) {
  struct Case {
    int status;  // 0: nothing listens
    bool keeps;
  } cases[] = {{401, false}, {403, false}, {404, false}, {402, true}, {500, true}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    KTRestfulKova::resetDefForTesting();
    auto stored = account("u1", "tok-1");
    KTAccount::saveMemo(stored);
    NLStore::setObject(json("QUJD"), std::string(KTAccount::kAvatarKey));
    // Status 0 points the API at a loopback port where nothing listens, so the call fails without
    // a reply.
    if (c.status == 0) setup("https://127.0.0.1:" + std::to_string(unusedLoopbackPort()), TestCA::shared().caFile());
    else setup(server_.url(), TestCA::shared().caFile());
    script("GET /account", {{c.status, R"({"error":"x"})"}});
    server_.clearRequests();

    auto api = KTRestfulKova::def();
    Outcome<std::shared_ptr<KTAccount>> out;
    api->validateCurrentAccountSuccess(out.success(), out.failure());
    ASSERT_TRUE(wait(out));
    // With no server answering there is no request to inspect, so the headers are checked only
    // when a server replied.
    if (c.status != 0) {
      ASSERT_EQ(server_.requests().size(), 1u);
      EXPECT_EQ(server_.lastRequest().header("X-Kova-User-ID"), "u1");
      EXPECT_EQ(server_.lastRequest().header("X-Kova-User-Token"), "tok-1");
    }
    if (c.keeps) {
      EXPECT_TRUE(out.succeeded);
      EXPECT_EQ(out.value, stored);
      EXPECT_EQ(api->userID(), "u1");
      EXPECT_EQ(api->userToken(), "tok-1");
      EXPECT_EQ(KTAccount::loadMemo(), stored);
      auto again = reloadedAccount();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->id(), "u1");
    } else {
      EXPECT_FALSE(out.succeeded);
      ASSERT_TRUE(out.error);
      // The HTTP status comes back as text in userInfo, for example "401". Signing out also clears
      // the stored account, its reloaded copy and the avatar.
      EXPECT_EQ(out.error->userInfo["status"], std::to_string(c.status));
      EXPECT_FALSE(api->userID());
      EXPECT_FALSE(api->userToken());
      EXPECT_FALSE(KTAccount::loadMemo());
      EXPECT_FALSE(reloadedAccount());
      EXPECT_FALSE(NLStore::objectForKey(std::string(KTAccount::kAvatarKey)));
    }
  }
}

// With no stored account there is nothing to validate. The failure block runs at once with no
// error, and nothing is sent.
TEST_F(ApiScriptedTest, ValidationWithoutAStoredAccountFailsAtOnce) {
  Outcome<std::shared_ptr<KTAccount>> out;
  KTRestfulKova::def()->validateCurrentAccountSuccess(out.success(), out.failure());
  EXPECT_EQ(out.calls, 1);
  EXPECT_FALSE(out.succeeded);
  EXPECT_FALSE(out.error);
  queue_->runFor(100ms);
  EXPECT_TRUE(server_.requests().empty());
}

// The first report validates the account to learn its cast, "c-9", and then patches that cast.
// Later reports patch it directly. A pause, sent as a null report with false, makes the next
// report learn the cast again.
TEST_F(ApiScriptedTest, CastReportsLearnTheCastOncePerBroadcast) {
  KTAccount::saveMemo(account("u1", "tok-1"));
  script("GET /account", {{200, R"({"id":"u1","token":"tok-1","username":"neo","cast":{"id":"c-9"}})"}});
  script("PATCH /casts/c-9", {{200, R"({"ok":true})"}});
  auto api = KTRestfulKova::def();

  Outcome<std::optional<json>> first;
  api->postCastRealtimeInfo(report(), true, first.success(), first.failure());
  ASSERT_TRUE(wait(first));
  EXPECT_TRUE(first.succeeded);
  EXPECT_EQ(first.value, json({{"ok", true}}));
  EXPECT_TRUE(api->isGetCastIDForPostCastRealtimeInfo());
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /account", "PATCH /casts/c-9"}));
  EXPECT_EQ(lastBody(),
            "app[label]=Game&app[package_name]=com.example.game&app[timestamp]=12.5"
            "&orientation[rotation]=1&orientation[timestamp]=0&title=");

  Outcome<std::optional<json>> second;
  api->postCastRealtimeInfo(report(), true, second.success(), second.failure());
  ASSERT_TRUE(wait(second));
  EXPECT_EQ(sent().size(), 3u) << "the second report goes straight to the cast";
  EXPECT_EQ(sent().back(), "PATCH /casts/c-9");

  // A pause: no request, no block; the next report learns the cast again.
  api->postCastRealtimeInfo(nullptr, false, first.success(), first.failure());
  EXPECT_FALSE(api->isGetCastIDForPostCastRealtimeInfo());
  Outcome<std::optional<json>> third;
  api->postCastRealtimeInfo(report(), true, third.success(), third.failure());
  ASSERT_TRUE(wait(third));
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /account", "PATCH /casts/c-9", "PATCH /casts/c-9", "GET /account",
                                              "PATCH /casts/c-9"}));

  // A local recording: the account has no current cast; only validation goes out.
  script("GET /account", {{200, R"({"id":"u1","token":"tok-1","username":"neo"})"}});
  // Pauses first so that the next report validates again and finds the account with no cast.
  api->postCastRealtimeInfo(nullptr, false, nullptr, nullptr);
  Outcome<std::optional<json>> local;
  api->postCastRealtimeInfo(report(), true, local.success(), local.failure());
  // Waits for the sixth request, the GET after the five earlier ones. The extra 200 ms leaves time
  // for a PATCH that must not come.
  ASSERT_TRUE(pumpUntil([&] { return sent().size() == 6; }));
  queue_->runFor(200ms);
  EXPECT_EQ(sent().back(), "GET /account");
  // Finding no cast ends the report with neither block run, and the stored account is left with no
  // cast.
  EXPECT_EQ(local.calls, 0);
  EXPECT_FALSE(api->isGetCastIDForPostCastRealtimeInfo());
  EXPECT_FALSE(KTAccount::loadMemo()->cast());
}

// With no signed-in account, a report sends nothing and runs no block. It stores no empty account,
// and the avatar set beforehand is kept.
TEST_F(ApiScriptedTest, ACastReportWhileSignedOutStoresNothing) {
  NLStore::setObject(json("QUJD"), std::string(KTAccount::kAvatarKey));
  auto api = KTRestfulKova::def();
  Outcome<std::optional<json>> out;
  api->postCastRealtimeInfo(report(), true, out.success(), out.failure());
  queue_->runFor(200ms);
  EXPECT_EQ(out.calls, 0);
  EXPECT_FALSE(api->isGetCastIDForPostCastRealtimeInfo());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(storedAccount()) << "no empty account is stored";
  EXPECT_TRUE(NLStore::objectForKey(std::string(KTAccount::kAvatarKey)));
}

// A counter of 2 allows two retries, so one call makes 3 requests. Each retry logs its count, 1
// and then 2. updateUserID supplies the user headers that are checked on the last request.
TEST_F(ApiScriptedTest, RetryingUpdateMakesCounterPlusOneRequests) {
  script("PATCH /account", {{500, R"({"error":"down"})"}});
  LogCapture log;
  auto again = KTRestfulAgain::initWithCounter(2);
  again->updateUserID(std::string("u1"), std::string("tok-1"));
  auto r = std::make_shared<KTRegister>();
  r->setDisplayName(std::string("Neo"));
  Outcome<std::shared_ptr<KTAccount>> out;
  again->updateAccountWithRegister(r, out.success(), out.failure());
  ASSERT_TRUE(wait(out, 60s));
  EXPECT_EQ(out.calls, 1);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->userInfo["status"], "500");
  EXPECT_EQ(sent(), (std::vector<std::string>(3, "PATCH /account")));
  EXPECT_EQ(server_.lastRequest().header("X-Kova-User-ID"), "u1");
  EXPECT_TRUE(log.contains("Try again, curCounter=1, counter=2"));
  EXPECT_TRUE(log.contains("Try again, curCounter=2, counter=2"));

  // Its retries are spent: the next failure is reported at once.
  Outcome<std::shared_ptr<KTAccount>> spent;
  again->updateAccountWithRegister(r, spent.success(), spent.failure());
  ASSERT_TRUE(wait(spent));
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(ApiScriptedTest, RetryingUpdateWithANegativeCounterReportsTheFirstFailure) {
  script("PATCH /account", {{500, ""}});
  // A negative counter is stored as 0, so the first failure is reported after a single request.
  auto again = KTRestfulAgain::initWithCounter(-1);
  EXPECT_EQ(again->counter(), 0);
  Outcome<std::shared_ptr<KTAccount>> out;
  again->updateAccountWithRegister(std::make_shared<KTRegister>(), out.success(), out.failure());
  ASSERT_TRUE(wait(out));
  EXPECT_TRUE(out.error);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(ApiScriptedTest, RetryingUpdateSucceedsOnALaterTry) {
  // The first try gets 503 and the retry gets 200. The new token "tok-2" reaches both the object
  // and the stored account.
  script("PATCH /account", {{503, ""}, {200, R"({"id":"u1","token":"tok-2","username":"neo"})"}});
  auto again = KTRestfulAgain::initWithCounter(3);
  Outcome<std::shared_ptr<KTAccount>> out;
  again->updateAccountWithRegister(std::make_shared<KTRegister>(), out.success(), out.failure());
  ASSERT_TRUE(wait(out));
  ASSERT_TRUE(out.succeeded);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(again->userToken(), "tok-2");
  EXPECT_EQ(reloadedAccount()->token(), "tok-2");
}

// Each argument becomes one path segment. Unreserved characters pass through, "." and ".." are
// encoded as %2E so they cannot collapse the path, "/", "?", "#", "&", "+" and spaces are escaped,
// "%" becomes %25, and each byte above 0x7F becomes %XX. The unscripted routes answer 404, which
// ends each call.
TEST_F(ApiScriptedTest, ArgumentsAreEscapedAsPathSegments) {
  auto api = KTRestfulKova::def();
  struct Case {
    std::function<void(const KTFailureBlock&)> call;
    const char* target;
  } cases[] = {
      {[&](auto f) { api->requestCastsByUserID(std::string("5f1e9a-b_c.d~e"), nullptr, f); },
       "/users/5f1e9a-b_c.d~e/casts"},
      {[&](auto f) { api->requestCastsByUserID(std::string("a/b"), nullptr, f); }, "/users/a%2Fb/casts"},
      {[&](auto f) { api->requestCastsByUserID(std::string(".."), nullptr, f); }, "/users/%2E%2E/casts"},
      {[&](auto f) { api->requestFollowersByUserID(std::string("."), nullptr, f); }, "/users/%2E/followers"},
      {[&](auto f) { api->requestUserByID(std::string("u1?admin=1#x"), nullptr, f); }, "/users/u1%3Fadmin%3D1%23x"},
      {[&](auto f) { api->deleteCastByID(std::string("../account"), nullptr, f); }, "/casts/..%2Faccount"},
      {[&](auto f) { api->selectServerByRegion(std::string("eu/../x"), nullptr, f); }, "/servers/select/eu%2F..%2Fx"},
      {[&](auto f) { api->searchUsers(std::string("x y/?&+"), nullptr, f); }, "/search/users/x%20y%2F%3F%26%2B"},
      {[&](auto f) { api->searchCasts(std::string("\xE6\x97\xA5\xE6\x9C\xAC"), nullptr, f); },
       "/search/casts/%E6%97%A5%E6%9C%AC"},
      {[&](auto f) { api->searchApps(std::string("100%"), nullptr, f); }, "/search/apps/100%25"},
      {[&](auto f) { api->requestAppsSuccess(nullptr, f); }, "/apps"},
      {[&](auto f) { api->requestCastsSuccess(nullptr, f); }, "/casts"},
      {[&](auto f) { api->requestPicksSuccess(nullptr, f); }, "/casts/picks"},
  };
  for (const auto& c : cases) {
    server_.clearRequests();
    Outcome<int> out;
    c.call(out.failure());
    ASSERT_TRUE(wait(out)) << c.target;
    ASSERT_EQ(server_.requests().size(), 1u) << c.target;
    // The target comes from the server's request log, exactly as it was received.
    EXPECT_EQ(server_.lastRequest().target, c.target);
  }
}

// The first use of the API object happens on another thread. The GET request and both argument
// failures are posted to the main queue: neither failure block has run by the time the thread is
// joined. The log warns once the call is made off the main thread.
TEST_F(ApiScriptedTest, CallsOffTheMainThreadArePostedToIt) {
  script("GET /casts", {{200, "[]"}});
  LogCapture log;
  Outcome<std::vector<std::shared_ptr<KTCast>>> casts;
  Outcome<std::shared_ptr<KTAccount>> missing;
  Outcome<std::shared_ptr<KTAccount>> noUser;
  std::shared_ptr<KTRestfulKova> api;
  std::thread([&] {
    // As a sign-in provider's completion would: the first use is off the main thread.
    api = KTRestfulKova::def();
    api->requestCastsSuccess(casts.success(), casts.failure());
    api->signInWithRegister(nullptr, missing.success(), missing.failure());
    api->requestUserByID(std::nullopt, noUser.success(), noUser.failure());
  }).join();
  // The object created on the other thread is the same shared instance that the main thread gets.
  EXPECT_EQ(api, KTRestfulKova::def());
  EXPECT_TRUE(log.contains("Not called in MAIN thread!"));
  EXPECT_EQ(missing.calls, 0) << "posted, not run on the calling thread";
  EXPECT_EQ(noUser.calls, 0) << "posted, not run on the calling thread";
  ASSERT_TRUE(wait(casts) && wait(missing) && wait(noUser));
  EXPECT_TRUE(casts.succeeded);
  EXPECT_TRUE(casts.onMainThread);
  EXPECT_TRUE(missing.onMainThread);
  EXPECT_EQ(missing.error->code, -101);
  EXPECT_TRUE(noUser.onMainThread);
  ASSERT_TRUE(noUser.error);
  EXPECT_EQ(noUser.error->code, -101);
  // The two calls with missing arguments send nothing, so only the casts request reaches the
  // server.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /casts"}));
}

}  // namespace
}  // namespace kv::test
