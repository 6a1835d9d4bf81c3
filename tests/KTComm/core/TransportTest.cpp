/*
 * Drives the REST client end to end against a local HTTPS test server whose certificate the test
 * CA signed, with completion blocks delivered through a main queue the test pumps itself. SetUp
 * installs that queue, trusts the test CA, registers one canned route per reply shape, starts the
 * server and then sets the global key, secret and base URL that clients read when they are
 * constructed. TearDown undoes those three global settings. The call helper sends one request and
 * pumps until a block fills an Outcome. Each test then checks the server's recorded requests, the
 * Outcome's task and error, or captured log lines.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KTComm/RESTful/KTRestfulBase.h"
#include "KTComm/RESTful/Models/KTModels.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/DeviceInfo.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCA.h"
#include "tests/support/TlsServer.h"

using namespace std::chrono_literals;
using kv::dispatch::MainQueue;
using kv::dispatch::PumpedMainQueue;
using kv::foundation::Backends;
using kv::foundation::DeviceInfo;
using kv::net::HttpClient;
using kv::test::HttpsServer;
using kv::test::TestCA;
using nlohmann::json;

namespace {

// Handed to setupAPIKey; the header test expects these exact strings in the request, and the log
// test expects them never to appear.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kSecret = "fedcba9876543210fedcba9876543210";
// Sent verbatim as the Accept header and compared as such.
constexpr const char* kAccept = "application/vnd.kovatv+json; version=1";
// Start of the user agent: with it the agent reads prefix + "1.0.0 (Linux 8.1, )" in the user
// agent test.
constexpr const char* kPrefix = "TamoTV/Client/Recorder/";

// The result of one request. done is set by either block so call can stop pumping, and succeeded
// tells whether reply or error is filled. task is kept in both cases so tests can read its
// response status.
struct Outcome {
  bool done = false;
  bool succeeded = false;
  std::optional<json> reply;
  std::optional<KTError> error;
  KTTask task;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test pumps this queue itself. It is installed as the main queue, so the client's
    // completion blocks run on this thread inside runUntil.
    queue_ = std::make_shared<PumpedMainQueue>();
    MainQueue::install(queue_);
    // Without this the server's certificate does not verify; the transport failure test clears it
    // on purpose to show nothing is sent then.
    HttpClient::setCAFile(TestCA::shared().caFile());
    // Builds a handler that always sets the status but sets a body only when a content type is
    // given. A null type leaves the reply with no body and no Content-Type, as the 204 routes and
    // /servererror need.
    auto reply = [](const char* body, const char* type, int status = 200) {
      return [=](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (type) res.set_content(body, type);
      };
    };
    auto& s = server_.server();
    s.Get("/account", reply(R"({"id":"u1"})", "application/json"));
    s.Get("/casts", reply("[]", "application/json"));
    s.Delete("/casts/7", reply("", nullptr, 204));
    s.Patch("/casts/7", reply(R"({"ok":true})", "application/json"));
    // Both the token and the jwt carry the SECRET marker, so the log test can check that the reply
    // line hides them.
    s.Post("/sessions", reply(R"({"id":"u1","token":"tok-SECRET-1","firebase_jwt":"jwt-SECRET-2"})",
                              "application/json; charset=utf-8"));
    // Answers a POST with no parameters, used to check that no body or Content-Type is sent.
    s.Post("/account", reply("", nullptr, 204));
    s.Get("/json", reply(R"({"a":[1,2]})", "application/json"));
    s.Get("/textjson", reply("[1]", "text/json"));
    s.Get("/javascript", reply(R"("x")", "text/javascript"));
    s.Get("/null", reply("null", "application/json"));
    s.Get("/empty", reply("", nullptr, 204));
    s.Get("/empty200", reply("", nullptr, 200));
    s.Get("/html", reply("<p>hi</p>", "text/html"));
    s.Get("/unauthorized", reply(R"({"error":"no"})", "application/json", 401));
    s.Get("/servererror", reply("", nullptr, 500));
    // Declared JSON but not parseable; the table expects kErrorInvalidJSON.
    s.Get("/badjson", reply("{oops", "application/json"));
    // Valid JSON nested far deeper than any reply of the service: walking it
    // (logging, redacting) one level per call would overflow the stack.
    s.Get("/deep", [](const httplib::Request&, httplib::Response& res) {
      // Two million bytes in all; the reply table expects kErrorInvalidJSON for it, not a parsed
      // value.
      constexpr size_t kDepth = 1'000'000;
      res.set_content(std::string(kDepth, '[') + std::string(kDepth, ']'), "application/json");
    });
    // A 302 to /json. The reply table checks that the client reports it as a bad status instead of
    // following it.
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/json", 302); });
    // The POST twin of /unauthorized, so the log test gets a failure line for a request with
    // parameters.
    s.Post("/unauthorized", reply(R"({"error":"no"})", "application/json", 401));
    server_.start();
    // Global setup that every KTRestfulBase made afterwards reads. Tests that change the address
    // call this again before constructing a client.
    KTRestfulBase::setupAPIKey(kKey, kSecret, server_.url(), kAccept, kPrefix);
  }

  void TearDown() override {
    // Leaves no key set, so a following test starts unconfigured, as the death test needs.
    KTRestfulBase::resetAPIKeyForTesting();
    // Clears the test CA so later tests do not inherit it.
    HttpClient::setCAFile("");
    MainQueue::install(nullptr);
  }

  // Sends one request with the given verb and waits up to 30 s, pumping the queue, until either
  // block fires. Both blocks write into out by reference. An unknown verb sends nothing, so the
  // wait fails with the verb and router named.
  Outcome call(KTRestfulBase& api, const std::string& verb, const std::string& router,
               const std::optional<json>& params = std::nullopt) {
    Outcome out;
    auto success = [&](const KTTask& task, const std::optional<json>& reply) {
      // Completion blocks must arrive on the main queue, not on the network thread.
      EXPECT_TRUE(queue_->isMainThread());
      out = {true, true, reply, std::nullopt, task};
    };
    auto failure = [&](const KTTask& task, const KTError& error) {
      EXPECT_TRUE(queue_->isMainThread());
      out = {true, false, std::nullopt, error, task};
    };
    if (verb == "GET") api.GET(router, params, success, failure);
    else if (verb == "POST") api.POST(router, params, success, failure);
    else if (verb == "PATCH") api.PATCH(router, params, success, failure);
    else if (verb == "DELETE") api.DELETE(router, params, success, failure);
    // runUntil returns false on timeout; the returned Outcome then still has done false.
    EXPECT_TRUE(queue_->runUntil([&] { return out.done; }, 30s)) << verb << " " << router << " never completed";
    return out;
  }

  std::shared_ptr<PumpedMainQueue> queue_;
  HttpsServer server_;
};

}  // namespace

// Before sign-in only the four client headers go out. updateUserID adds the user ID and token, and
// passing nullopt for both removes them again.
TEST_F(TransportTest, CarriesTheFourHeadersBeforeSignInAndSixAfter) {
  KTRestfulBase api;
  // Router given without a leading slash; the next request uses one and must reach the same path.
  ASSERT_TRUE(call(api, "GET", "account").succeeded);
  auto before = server_.lastRequest();
  EXPECT_EQ(before.header("Accept"), kAccept);
  EXPECT_EQ(before.header("User-Agent"), api.userAgent());
  EXPECT_EQ(before.header("X-Kova-API-Key"), kKey);
  EXPECT_EQ(before.header("X-Kova-API-Secret"), kSecret);
  EXPECT_FALSE(before.hasHeader("X-Kova-User-ID"));
  EXPECT_FALSE(before.hasHeader("X-Kova-User-Token"));
  EXPECT_FALSE(before.header("Accept-Language").empty()) << "the client's own default header stays";

  api.updateUserID("u1", "t1");
  ASSERT_TRUE(call(api, "GET", "/account").succeeded);
  auto after = server_.lastRequest();
  EXPECT_EQ(after.path, "/account") << "routers with and without a leading slash reach the same resource";
  EXPECT_EQ(after.header("X-Kova-User-ID"), "u1");
  EXPECT_EQ(after.header("X-Kova-User-Token"), "t1");
  EXPECT_EQ(after.header("X-Kova-API-Secret"), kSecret);

  // Clearing both values must drop the headers, not send them empty.
  api.updateUserID(std::nullopt, std::nullopt);
  ASSERT_TRUE(call(api, "GET", "account").succeeded);
  EXPECT_FALSE(server_.lastRequest().hasHeader("X-Kova-User-ID"));
  EXPECT_FALSE(server_.lastRequest().hasHeader("X-Kova-User-Token"));
}

TEST_F(TransportTest, UserAgentNamesTheVersionAndTheSystem) {
  // The agent is made with the client: the answer overridden then stays.
  auto made = [] {
    // The override ends when this lambda returns, so the client is built while systemVersion reads
    // 8.1 and is checked after the override is gone.
    Backends::Override<DeviceInfo::Overrides> version(DeviceInfo::overridesSlot(), {{"systemVersion", "8.1"}});
    return std::make_unique<KTRestfulBase>();
  }();
  KTRestfulBase& api = *made;
  EXPECT_EQ(api.userAgent(), std::string(kPrefix) + "1.0.0 (Linux 8.1, )");
  EXPECT_EQ(api.apiKey(), kKey);
  EXPECT_EQ(api.apiSecret(), kSecret);
  EXPECT_EQ(api.baseURL(), server_.url());
}

TEST_F(TransportTest, GetAndDeleteParametersGoInTheQueryPostAndPatchInAFormBody) {
  KTRestfulBase api;
  // Covers an escaped string, an array, a nested object holding null and true, and a float.
  json params = {{"b", "x y&z=1"}, {"a", {1, 2}}, {"c", {{"e", nullptr}, {"d", true}}}, {"n", 12.5}};
  ASSERT_TRUE(call(api, "GET", "casts", params).succeeded);
  auto get = server_.lastRequest();
  // Traced: keys come out sorted (a, b, c, n). The array gives one a[]= pair per element, and the
  // object gives c[d] and c[e]. true becomes 1 and null becomes a bare key with no =. In "x y&z=1"
  // the space, & and = are escaped, and 12.5 stays as written.
  EXPECT_EQ(get.query(), "a[]=1&a[]=2&b=x%20y%26z%3D1&c[d]=1&c[e]&n=12.5");
  EXPECT_TRUE(get.body.empty());
  EXPECT_FALSE(get.hasHeader("Content-Type"));

  ASSERT_TRUE(call(api, "DELETE", "casts/7", json{{"why", "é"}}).succeeded);
  // é goes out as its two UTF-8 bytes C3 A9, each percent-escaped.
  EXPECT_EQ(server_.lastRequest().target, "/casts/7?why=%C3%A9");

  // The live cast report as the cast reporter sends it.
  KTCastRealtime report;
  report.setTitle("");
  report.setApp(KTApp::appWithLabel("Game", "com.example.game", 12.5f));
  report.setOrientation(KTOrientation::orientationWithRotation(1, 0));
  // toDictionary turns the report into nested objects, which the form body flattens into bracketed
  // keys.
  ASSERT_TRUE(call(api, "PATCH", "casts/7", report.toDictionary()).succeeded);
  auto patch = server_.lastRequest();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.header("Content-Type"), "application/x-www-form-urlencoded");
  // The same encoding as the query, moved into the body: keys are sorted, the empty title keeps
  // its = with nothing after it, and the float 12.5f prints as 12.5.
  EXPECT_EQ(patch.body,
            "app[label]=Game&app[package_name]=com.example.game&app[timestamp]=12.5"
            "&orientation[rotation]=1&orientation[timestamp]=0&title=");
  // A body request puts nothing in the query string.
  EXPECT_EQ(patch.query(), "");

  // Without parameters: no body and no content type.
  ASSERT_TRUE(call(api, "POST", "account").succeeded);
  auto post = server_.lastRequest();
  EXPECT_TRUE(post.body.empty());
  EXPECT_FALSE(post.hasHeader("Content-Type"));
}

TEST_F(TransportTest, FormEncodingEscapesEverythingButUnreservedCharacters) {
  // Each case pairs parameters with the exact encoded text. An empty object gives "". Reserved
  // punctuation in values is escaped, while . and [ ] in keys stay. Only letters, digits and - . _
  // ~ pass unescaped. Keys sort by byte, so B precedes a. 9007199254740993, one past 2^53, keeps
  // every digit. false prints as 0, arrays of objects repeat l[] per element, and 3.0 prints as 3.
  struct Case {
    json params;
    const char* expected;
  } cases[] = {
      {json::object(), ""},
      {{{"k", ":/?&=;+!@#$()',*"}}, "k=%3A%2F%3F%26%3D%3B%2B%21%40%23%24%28%29%27%2C%2A"},
      {{{"a.b[c]", "[x].y"}}, "a.b[c]=%5Bx%5D.y"},
      {{{"sp ace", "-._~"}}, "sp%20ace=-._~"},
      {{{"z", 1}, {"B", 2}, {"a", 3}}, "B=2&a=3&z=1"},
      {{{"big", 9007199254740993ULL}, {"neg", -4}, {"f", false}}, "big=9007199254740993&f=0&neg=-4"},
      {{{"l", json::array({{{"x", 1}}, {{"x", 2}}})}}, "l[][x]=1&l[][x]=2"},
      {{{"o", {{"b", {{"c", "d"}}}, {"a", "e"}}}}, "o[a]=e&o[b][c]=d"},
      {{{"w", 3.0}}, "w=3"},
  };
  for (auto& c : cases) {
    // A static call with no request made, so the encoding is checked apart from the transport.
    EXPECT_EQ(KTRestfulBase::queryStringFromParameters(c.params), c.expected) << c.params;
  }
}

TEST_F(TransportTest, AcceptsJsonReplies2xxAndEmptyBodiesOnly) {
  KTRestfulBase api;
  struct Case {
    const char* router;
    bool succeeds;
    std::optional<json> reply;  // expected on success
    long status;                // of the task's response; 0 for none
    long code;                  // of the error on failure
  } cases[] = {
      {"json", true, json{{"a", {1, 2}}}, 200, 0},
      {"textjson", true, json{1}, 200, 0},
      {"javascript", true, json("x"), 200, 0},
      {"null", true, json(nullptr), 200, 0},
      {"empty", true, std::nullopt, 204, 0},
      {"empty200", true, std::nullopt, 200, 0},
      {"html", false, std::nullopt, 200, KTRestfulBase::kErrorUnacceptableContentType},
      {"unauthorized", false, std::nullopt, 401, KTRestfulBase::kErrorBadStatus},
      {"servererror", false, std::nullopt, 500, KTRestfulBase::kErrorBadStatus},
      {"badjson", false, std::nullopt, 200, KTRestfulBase::kErrorInvalidJSON},
      {"deep", false, std::nullopt, 200, KTRestfulBase::kErrorInvalidJSON},
      {"moved", false, std::nullopt, 302, KTRestfulBase::kErrorBadStatus},
  };
  // One client serves every row in turn. The task's response status is checked whichever block
  // ran, so failures for content type or bad JSON still show the 200 the server sent.
  for (auto& c : cases) {
    auto out = call(api, "GET", c.router);
    ASSERT_EQ(out.succeeded, c.succeeds) << c.router;
    ASSERT_TRUE(out.task) << c.router;
    ASSERT_TRUE(out.task->response()) << c.router;
    EXPECT_EQ(out.task->response()->status, c.status) << c.router;
    if (c.succeeds) {
      // An empty body succeeds with no reply at all, whereas the body null succeeds with a JSON
      // null.
      EXPECT_EQ(out.reply.has_value(), c.reply.has_value()) << c.router;
      if (c.reply && out.reply) {
        EXPECT_EQ(*out.reply, *c.reply) << c.router;
      }
    } else {
      ASSERT_TRUE(out.error) << c.router;
      // Every client-side refusal uses the client's own error domain, each with its own code.
      EXPECT_EQ(out.error->domain, KTRestfulBase::kErrorDomain) << c.router;
      EXPECT_EQ(out.error->code, c.code) << c.router;
    }
  }
  // The redirect was not followed: /json was asked for once, by its own case.
  int jsonRequests = 0;
  // The only /json request should be the one made by the "json" row; a followed redirect would add
  // a second.
  for (auto& r : server_.requests()) jsonRequests += r.path == "/json";
  EXPECT_EQ(jsonRequests, 1);
}

TEST_F(TransportTest, TransportFailuresAndRefusedBaseURLsReachTheFailureBlock) {
  {
    // Nothing listens there.
    KTRestfulBase::setupAPIKey(kKey, kSecret, "https://127.0.0.1:" + std::to_string(kv::test::unusedLoopbackPort()),
                               kAccept, kPrefix);
    // Built after setupAPIKey, so it takes the address where nothing listens.
    KTRestfulBase api;
    auto out = call(api, "GET", "account");
    ASSERT_FALSE(out.succeeded);
    // The connection failure comes from the network layer's domain, and the task has no response.
    EXPECT_EQ(out.error->domain, kv::net::kErrorDomain);
    EXPECT_FALSE(out.task->response());
  }
  {
    // A server whose certificate no trusted CA signed.
    HttpClient::setCAFile("");
    KTRestfulBase::setupAPIKey(kKey, kSecret, server_.url(), kAccept, kPrefix);
    KTRestfulBase api;
    // Clears earlier requests so the emptiness check concerns only this attempt.
    server_.clearRequests();
    auto out = call(api, "GET", "account");
    ASSERT_FALSE(out.succeeded);
    EXPECT_EQ(out.error->domain, kv::net::kErrorDomain);
    EXPECT_TRUE(server_.requests().empty()) << "no request may reach an unverified server";
    // Restores trust so the teardown and the next tests see the usual setup.
    HttpClient::setCAFile(TestCA::shared().caFile());
  }
  {
    // Plain HTTP to a host that is not loopback never leaves the process.
    KTRestfulBase::setupAPIKey(kKey, kSecret, "http://api.example.invalid", kAccept, kPrefix);
    KTRestfulBase api;
    bool immediate = false;
    Outcome out;
    // No success block is given; only a failure is expected.
    api.GET("account", std::nullopt, nullptr, [&](const KTTask& task, const KTError& error) {
      out = {true, false, std::nullopt, error, task};
    });
    // Read as soon as GET returns, before any pumping. False here shows the refusal was queued
    // rather than called inline.
    immediate = out.done;
    ASSERT_TRUE(queue_->runUntil([&] { return out.done; }, 10s));
    EXPECT_FALSE(immediate) << "the failure block runs later on the main queue, as for other failures";
    EXPECT_EQ(out.error->code, KTRestfulBase::kErrorInsecureBaseURL);
    EXPECT_FALSE(out.task->response());
  }
}

TEST_F(TransportTest, LogLinesNeverCarrySecrets) {
  kv::test::LogCapture log;
  KTRestfulBase api;
  // The user token carries the marker, so the header dump must hide it too.
  api.updateUserID("u1", "usertok-SECRET-3");
  KTRegister reg;
  reg.setEmail("someone@example.com");
  reg.setPassword("hunter2-SECRET-4");
  // The request carries the password, and the reply carries the token and jwt, all marked SECRET.
  ASSERT_TRUE(call(api, "POST", "sessions", reg.toDictionary()).succeeded);
  // A failing request whose parameters hold a secret checks the failure line's redaction.
  ASSERT_FALSE(call(api, "POST", "unauthorized", json{{"current_password", "old-SECRET-5"}}).succeeded);
  auto lines = log.lines();
  bool sawRequest = false, sawReply = false, sawFailure = false;
  for (auto& line : lines) {
    // Any marked value, the API secret or the API key in any line fails the test.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    // These markers prove the lines were logged at all, so the secret checks are not passing on an
    // empty log.
    sawRequest = sawRequest || line.find("POST router: sessions, parameters:") != std::string::npos;
    sawReply = sawReply || line.find("router: sessions, {") != std::string::npos;
    sawFailure = sawFailure || line.find("router: unauthorized, params:") != std::string::npos;
  }
  EXPECT_TRUE(sawRequest && sawReply && sawFailure) << "the request, reply and failure lines are still there";
  EXPECT_TRUE(log.contains("someone@example.com")) << "only secret values are redacted";
  EXPECT_TRUE(log.contains(R"("X-Kova-API-Key":"<redacted>")")) << "the header dump is there, its key hidden";
}

// The threadsafe style re-runs the test binary for the death check. The logger is added inside the
// statement, so only the process expected to die has it.
TEST(TransportSetup, ATransportBeforeSetupStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Removes the configuration so constructing a client must stop the process with the message
  // below.
  KTRestfulBase::resetAPIKeyForTesting();
  EXPECT_DEATH(
      {
        kv::log::addLogger(std::make_shared<kv::log::ConsoleLogger>(false));
        KTRestfulBase api;
      },
      "Need set API_KEY & API_SECRECT \\.\\.\\. firstly!");
}
