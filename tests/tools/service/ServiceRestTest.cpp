// The stand-in service's REST API over real HTTPS on 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ServiceClient.h"
#include "tests/support/ServiceLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tools/service/KovaService.h"

namespace kv::service {
namespace {

using kv::test::ServiceClient;
using nlohmann::json;

// The fixture starts a KovaService whose certificates and streams live in a fresh temporary
// directory, with ingest off. It seeds two accounts and sets ingest port 4433, the port the
// server-selection test expects inside addresses.
class ServiceRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions options;
    options.certDir = dir_ / "certs";
    options.streamsDir = dir_ / "streams";
    options.ingest = false;
    service_ = std::make_unique<KovaService>(options);
    service_->state().seed(kv::test::twoAccountsSeed());
    service_->state().setIngestPort(4433);
    // start() comes after seeding and setting the port, so the first request already sees the full
    // state.
    service_->start();
  }

  // Every client trusts the CA file that the service itself wrote under certDir; host only changes
  // the name the client connects to and verifies.
  ServiceClient client(const std::string& host = "127.0.0.1") {
    return ServiceClient(host, service_->apiPort(), service_->certificates().caFile);
  }
  // Returns a client that signs each request as the given id and token; the pair does not have to
  // match any account.
  ServiceClient as(const std::string& id, const std::string& token) {
    ServiceClient c = client();
    c.setUser(id, token);
    return c;
  }

  kv::test::TempDir dir_{"kvservice"};
  std::unique_ptr<KovaService> service_;
};

TEST_F(ServiceRestTest, ServesOnlyToClientsTrustingItsOwnCA) {
  // Both the IP address and "localhost" must pass certificate verification against the service's
  // CA.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto reply = client(host).send("GET", "/casts");
    EXPECT_EQ(reply.status, 200) << host;
  }
  ServiceClient stranger("127.0.0.1", service_->apiPort(), kv::test::TestCA::shared().caFile());
  // The expected status is -1, not an HTTP code: a client trusting another CA must get no answer
  // at all.
  EXPECT_EQ(stranger.send("GET", "/casts").status, -1) << "a CA that did not sign the server must not be accepted";

  struct stat st {};
  ASSERT_EQ(stat(service_->certificates().keyFile.c_str(), &st), 0);
  // The private key file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceRestTest, SignInByEmailOrUserName) {
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {"email=alice%40example.com&password=secret", 200},
      {"email=ALICE%40example.com&password=secret", 200},
      {"username=alice&password=secret", 200},
      {"email=alice%40example.com&password=wrong", 401},
      {"username=nobody&password=secret", 401},
      {"email=alice%40example.com", 422},
      {"password=secret", 422},
  };
  // The cases expect e-mail matching that ignores case, and 422 for a missing credential versus
  // 401 for a wrong one. Every reply, error or not, must be JSON, and only a successful reply
  // carries a token.
  for (const auto& c : cases) {
    auto reply = client().send("POST", "/sessions", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_NE(reply.contentType.find("application/json"), std::string::npos) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body["id"], "u-alice");
      EXPECT_EQ(reply.body["token"], "tok-alice");
      EXPECT_EQ(reply.body["servers"].size(), 2u);
    } else {
      EXPECT_FALSE(reply.body.contains("token")) << c.body;
    }
  }
}

TEST_F(ServiceRestTest, SignUpMakesAnAccountThatCanSignIn) {
  // Form encoding: %26 decodes to "&", so the password is "p&ss", and "+" decodes to a space, so
  // the display name is "Carol C".
  auto made = client().send("POST", "/account",
                            "username=carol&email=carol%40example.com&password=p%26ss&display_name=Carol+C");
  ASSERT_EQ(made.status, 201);
  EXPECT_EQ(made.body["display_name"], "Carol C");
  ASSERT_TRUE(made.body["token"].is_string());

  // The path has no leading slash and must still reach the same route as "/sessions".
  auto signedIn = client().send("POST", "sessions", "email=carol%40example.com&password=p%26ss");
  ASSERT_EQ(signedIn.status, 200);
  EXPECT_EQ(signedIn.body["id"], made.body["id"]);
  EXPECT_EQ(signedIn.body["token"], made.body["token"]);

  // The username clash is found despite the different case ("Carol" versus "carol"), and an e-mail
  // clash also gives 409. A sign-up without a password is 422.
  EXPECT_EQ(client().send("POST", "/account", "username=Carol&password=x").status, 409);
  EXPECT_EQ(client().send("POST", "/account", "username=carol2&email=carol%40example.com&password=x").status, 409);
  EXPECT_EQ(client().send("POST", "/account", "username=dave").status, 422);
}

TEST_F(ServiceRestTest, SocialSignInFindsOrMakesTheAccountOfTheToken) {
  // %5B and %5D are "[" and "]", so the form carries a nested device[platform] field. A social
  // token already known from the seed finds u-bob and answers 200, not 201.
  auto known = client().send("POST", "/account", "auth_type=weibo&auth_token=wb-1&device%5Bplatform%5D=Linux");
  ASSERT_EQ(known.status, 200);
  EXPECT_EQ(known.body["id"], "u-bob");

  // An unknown social token makes a new account (201). Sending the same token again finds that
  // account (200), with the same id and token.
  auto fresh = client().send("POST", "/account", "auth_type=wechat&auth_token=wx-9");
  ASSERT_EQ(fresh.status, 201);
  auto again = client().send("POST", "/account", "auth_type=wechat&auth_token=wx-9");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["id"], fresh.body["id"]);
  EXPECT_EQ(again.body["token"], fresh.body["token"]);

  EXPECT_EQ(client().send("POST", "/account", "auth_type=wechat").status, 422);
}

TEST_F(ServiceRestTest, AccountNeedsTheUsersIdAndToken) {
  // Three cases get 401: no user at all, a real id with another user's token, and an unknown id
  // with a real token.
  EXPECT_EQ(client().send("GET", "/account").status, 401);
  EXPECT_EQ(as("u-alice", "tok-bob").send("GET", "/account").status, 401);
  EXPECT_EQ(as("u-nobody", "tok-alice").send("GET", "/account").status, 401);

  auto alice = as("u-alice", "tok-alice");
  auto got = alice.send("GET", "account");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["username"], "alice");

  auto patched = alice.send("PATCH", "/account", "biography=Down+the+rabbit+hole&display_name=Alice");
  ASSERT_EQ(patched.status, 200);
  EXPECT_EQ(patched.body["biography"], "Down the rabbit hole");
  EXPECT_EQ(alice.send("GET", "/account").body["display_name"], "Alice");

  // A new password needs current_password. After the change the old password fails with 401 and
  // the new one signs in.
  EXPECT_EQ(alice.send("PATCH", "/account", "password=new").status, 422) << "needs the current password";
  EXPECT_EQ(alice.send("PATCH", "/account", "password=new&current_password=secret").status, 200);
  EXPECT_EQ(client().send("POST", "/sessions", "username=alice&password=secret").status, 401);
  EXPECT_EQ(client().send("POST", "/sessions", "username=alice&password=new").status, 200);
  // Renaming to a username that another account holds is a conflict.
  EXPECT_EQ(alice.send("PATCH", "/account", "username=bob").status, 409);
}

TEST_F(ServiceRestTest, ApiKeyAndSecretAreCheckedWhenConfigured) {
  // Once credentials are set, a signed-in request without the matching key and secret headers is
  // refused with 403.
  service_->state().setApiCredentials("k3y", "s3cret");
  auto alice = as("u-alice", "tok-alice");
  EXPECT_EQ(alice.send("GET", "/account").status, 403);
  alice.setHeader("X-Kova-API-Key", "k3y");
  alice.setHeader("X-Kova-API-Secret", "wrong");
  EXPECT_EQ(alice.send("GET", "/account").status, 403);
  alice.setHeader("X-Kova-API-Secret", "s3cret");
  EXPECT_EQ(alice.send("GET", "/account").status, 200);
}

TEST_F(ServiceRestTest, SelectsAServerByRegionPointingAtTheIngest) {
  auto alice = as("u-alice", "tok-alice");
  struct Case {
    const char* region;
    int status;
    const char* id;
  } cases[] = {{"closest", 200, "hk"}, {"asia", 200, "hk"}, {"europe", 200, "fra"}, {"mars", 404, ""}};
  for (const auto& c : cases) {
    auto reply = alice.send("GET", std::string("/servers/select/") + c.region);
    ASSERT_EQ(reply.status, c.status) << c.region;
    if (c.status != 200) continue;
    EXPECT_EQ(reply.body["id"], c.id);
    const std::string address = reply.body["address"];
    // rfind(prefix, 0) == 0 is a starts-with test. The address must begin with the ingest scheme,
    // the loopback host and the port 4433 set in SetUp.
    EXPECT_EQ(address.rfind("kvwp://127.0.0.1:4433/live/", 0), 0u) << address;
    // The client appends "&" and the device parameters: the address has a query.
    EXPECT_NE(address.find('?'), std::string::npos) << address;
  }
  // Choosing a server needs a signed-in user.
  EXPECT_EQ(client().send("GET", "/servers/select/closest").status, 401);
}

TEST_F(ServiceRestTest, EscapedSlashesStayInsideTheirSegment) {
  auto list = client().send("GET", "/users/u-alice/casts");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.is_array());
  // The same bytes with the "/" escaped name a user that does not exist.
  EXPECT_EQ(client().send("GET", "/users/u-alice%2Fcasts").status, 404);
  // An escaped "../" also stays in one segment, so it names a user id and cannot climb to
  // /account.
  EXPECT_EQ(client().send("GET", "/users/..%2F..%2Faccount").status, 404);

  // Search terms are decoded before matching: "a/b" matches no one, and "e L" matches only
  // u-alice.
  auto slash = client().send("GET", "/search/users/a%2Fb");
  ASSERT_EQ(slash.status, 200);
  EXPECT_TRUE(slash.body.empty());
  auto spaced = client().send("GET", "/search/users/e%20L");
  ASSERT_EQ(spaced.status, 200);
  ASSERT_EQ(spaced.body.size(), 1u);
  EXPECT_EQ(spaced.body[0]["id"], "u-alice");
  EXPECT_FALSE(spaced.body[0].contains("token")) << "other users' tokens never leave the service";
}

TEST_F(ServiceRestTest, CastReportsGoToTheAccountsLiveCast) {
  auto alice = as("u-alice", "tok-alice");
  EXPECT_FALSE(alice.send("GET", "/account").body.contains("cast"));
  // The cast is begun directly on the state; from then on the account reply carries it under
  // "cast".
  const std::string castId = service_->state().beginCast("u-alice", "hk");
  ASSERT_FALSE(castId.empty());
  EXPECT_EQ(alice.send("GET", "/account").body["cast"]["id"], castId);

  // Decoded, the report sets app[label], app[package_name] and app[timestamp], sets orientation
  // rotation and timestamp, and sends an empty title.
  const std::string report =
      "app%5Blabel%5D=Game&app%5Bpackage_name%5D=com.example.game&app%5Btimestamp%5D=12.5"
      "&orientation%5Brotation%5D=1&orientation%5Btimestamp%5D=0&title=";
  // A path without a leading slash must also reach the cast route.
  auto sent = alice.send("PATCH", "casts/" + castId, report);
  ASSERT_EQ(sent.status, 200);
  auto cast = service_->state().cast(castId);
  ASSERT_TRUE(cast);
  ASSERT_EQ(cast->apps.size(), 1u);
  EXPECT_EQ(cast->apps[0].label, "Game");
  EXPECT_DOUBLE_EQ(cast->apps[0].timestamp, 12.5);
  ASSERT_EQ(cast->orientations.size(), 1u);
  // An empty title in the report leaves the title the cast already had.
  EXPECT_EQ(cast->title, "Alice Liddell") << "an empty title keeps the old one";

  // Reporting to another user's cast is 403, and a timestamp that is not a number is 422.
  EXPECT_EQ(as("u-bob", "tok-bob").send("PATCH", "/casts/" + castId, report).status, 403);
  EXPECT_EQ(alice.send("PATCH", "/casts/" + castId, "app%5Btimestamp%5D=soon").status, 422);

  // The report registers the app under an id the service chose. The app list, the app's casts and
  // users, and app and cast searches must all find it; app search ignores case ("GAME").
  const std::string appId = cast->apps[0].appId;
  auto apps = client().send("GET", "/apps");
  ASSERT_EQ(apps.body.size(), 1u);
  EXPECT_EQ(apps.body[0]["package_name"], "com.example.game");
  EXPECT_EQ(client().send("GET", "/apps/" + appId + "/casts").body[0]["id"], castId);
  EXPECT_EQ(client().send("GET", "/apps/" + appId + "/users").body[0]["id"], "u-alice");
  EXPECT_EQ(client().send("GET", "/search/apps/GAME").body.size(), 1u);
  EXPECT_EQ(client().send("GET", "/search/casts/liddell").body.size(), 1u);

  // Once the cast has ended it leaves the account reply, and further reports to it get 409.
  service_->state().endCast(castId);
  EXPECT_FALSE(alice.send("GET", "/account").body.contains("cast"));
  EXPECT_EQ(alice.send("PATCH", "/casts/" + castId, report).status, 409);
}

TEST_F(ServiceRestTest, FollowLikeAndDelete) {
  auto alice = as("u-alice", "tok-alice");
  auto bob = as("u-bob", "tok-bob");
  // Following answers with the new state and counts. Following yourself is 422, following while
  // not signed in is 401, and unfollowing brings the count back to 0.
  auto followed = bob.send("POST", "users/u-alice/follow");
  ASSERT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body["is_following"], true);
  EXPECT_EQ(followed.body["num_followers"], 1);
  EXPECT_EQ(client().send("GET", "/users/u-alice/followers").body[0]["id"], "u-bob");
  EXPECT_EQ(client().send("GET", "/users/u-bob/following").body[0]["id"], "u-alice");
  EXPECT_EQ(alice.send("POST", "/users/u-alice/follow").status, 422);
  EXPECT_EQ(client().send("POST", "/users/u-alice/follow").status, 401);
  EXPECT_EQ(bob.send("POST", "users/u-alice/unfollow").body["num_followers"], 0);

  const std::string castId = service_->state().beginCast("u-alice", "hk");
  // PATCH on /like adds a like and DELETE removes it; each reply gives the new count.
  EXPECT_EQ(bob.send("PATCH", "/casts/" + castId + "/like").body["num_likers"], 1);
  EXPECT_EQ(bob.send("DELETE", "/casts/" + castId + "/like").body["num_likers"], 0);
  EXPECT_EQ(client().send("GET", "/casts/picks").body[0]["id"], castId);
  // Only the owner may delete. Deletion answers 204 with no body, after which the cast is 404 and
  // the list is empty.
  EXPECT_EQ(bob.send("DELETE", "/casts/" + castId).status, 403);
  auto deleted = alice.send("DELETE", "/casts/" + castId);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.is_null());
  EXPECT_EQ(client().send("GET", "/casts/" + castId).status, 404);
  EXPECT_TRUE(client().send("GET", "/casts").body.empty());
}

TEST_F(ServiceRestTest, UnknownRoutesAndMethods) {
  EXPECT_EQ(client().send("GET", "/nothing").status, 404);
  EXPECT_EQ(client().send("GET", "/users/u-alice/nothing").status, 404);
  // /account has no DELETE, and that holds even when the user is signed in.
  EXPECT_EQ(as("u-alice", "tok-alice").send("DELETE", "/account").status, 405);
  EXPECT_EQ(client().send("POST", "/casts").status, 405);
}

// Which check answers first on paths and methods the API does not serve:
// unknown path (404), method (405), sign-in (401), the resource named (404),
// ownership (403). Straight through ServiceState, so any method can be sent.
TEST(ServiceRoutesTest, UnservedPathsAndMethodsAnswerWithTheFirstFailingCheck) {
  // A ServiceState with no server: requests go straight to handle(), so no HTTP or TLS is
  // involved.
  ServiceState state;
  state.seed(json::parse(R"({
    "servers": [{"id": "hk", "region": "asia"}],
    "apps": [{"id": "app-1", "label": "Game"}],
    "accounts": [{"id": "u-alice", "username": "alice", "token": "tok-alice"},
                 {"id": "u-bob", "username": "bob", "token": "tok-bob"}]})"));
  const std::string cast = state.beginCast("u-alice", "hk");
  ASSERT_FALSE(cast.empty());

  // Each case gives method, path, user ("" for none), expected status and error text. Pairs show
  // the order: PATCH /casts/nope with no user is 404 but PATCH on a real cast is 401, so that
  // route looks up the cast before sign-in. /casts/nope/like checks sign-in first.
  struct Case {
    const char* method;
    std::string path;
    const char* user;  // "" for none
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/", "", 404, "Not found"},
      {"GET", "/nothing", "", 404, "Not found"},
      {"GET", "/sessions", "", 405, "Method not allowed"},
      {"POST", "/sessions/x", "", 404, "Not found"},
      {"DELETE", "/account", "", 401, "Sign in first"},
      {"DELETE", "/account", "u-alice", 405, "Method not allowed"},
      {"GET", "/account/x", "u-alice", 404, "Not found"},
      {"GET", "/servers/select", "u-alice", 404, "Not found"},
      {"POST", "/servers/select/asia", "", 405, "Method not allowed"},
      {"GET", "/servers/select/asia", "", 401, "Sign in first"},
      {"POST", "/casts", "", 405, "Method not allowed"},
      {"PATCH", "/casts/picks", "u-alice", 405, "Method not allowed"},
      {"POST", "/casts/nope", "", 404, "No such cast"},
      {"PATCH", "/casts/nope", "", 404, "No such cast"},
      {"POST", "/casts/" + cast, "u-alice", 405, "Method not allowed"},
      {"PATCH", "/casts/" + cast, "", 401, "Sign in first"},
      {"DELETE", "/casts/" + cast, "u-bob", 403, "Not your cast"},
      {"GET", "/casts/nope/like", "u-alice", 405, "Method not allowed"},
      {"PATCH", "/casts/nope/like", "", 401, "Sign in first"},
      {"PATCH", "/casts/nope/like", "u-alice", 404, "No such cast"},
      {"GET", "/casts/" + cast + "/other", "", 404, "Not found"},
      {"GET", "/users", "", 404, "Not found"},
      {"POST", "/users/u-alice", "u-bob", 405, "Method not allowed"},
      {"GET", "/users/nobody", "", 404, "No such user"},
      {"GET", "/users/u-alice/follow", "u-bob", 405, "Method not allowed"},
      {"POST", "/users/nobody/follow", "", 401, "Sign in first"},
      {"POST", "/users/nobody/follow", "u-bob", 404, "No such user"},
      {"POST", "/users/u-alice/casts", "u-bob", 405, "Method not allowed"},
      {"POST", "/users/u-alice/nothing", "u-bob", 405, "Method not allowed"},
      {"GET", "/users/nobody/nothing", "", 404, "No such user"},
      {"GET", "/users/u-alice/nothing", "", 404, "Not found"},
      {"GET", "/users/u-alice/casts/x", "", 404, "Not found"},
      {"POST", "/apps", "", 405, "Method not allowed"},
      {"DELETE", "/apps/app-1", "", 405, "Method not allowed"},
      {"PATCH", "/apps/a/b/c", "", 405, "Method not allowed"},
      {"GET", "/apps/app-1", "", 404, "Not found"},
      {"GET", "/apps/nope/casts", "", 404, "No such app"},
      {"GET", "/apps/app-1/other", "", 404, "Not found"},
      {"GET", "/apps/a/b/c", "", 404, "Not found"},
      {"POST", "/search/users/a", "", 405, "Method not allowed"},
      {"POST", "/search/nothing/a", "", 405, "Method not allowed"},
      {"GET", "/search/nothing/a", "", 404, "Not found"},
      {"GET", "/search/users", "", 404, "Not found"},
  };
  for (const auto& c : cases) {
    ApiRequest request;
    request.method = c.method;
    request.segments = splitPath(c.path);
    // An empty user string sends no user headers; otherwise the request carries that seeded user's
    // id and token.
    if (*c.user) {
      request.headers["x-kova-user-id"] = c.user;
      request.headers["x-kova-user-token"] = std::string(c.user) == "u-alice" ? "tok-alice" : "tok-bob";
    }
    const Reply reply = state.handle(request);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " as " << c.user;
    EXPECT_EQ(reply.body.value("error", ""), c.error) << c.method << " " << c.path << " as " << c.user;
  }
  // Among the refusals, bob's DELETE of alice's cast must have left it live.
  EXPECT_TRUE(state.cast(cast)->live) << "no refused request may have touched the cast";
}

// Each of these seeds must throw: a top level that is not an object, servers that are not an
// array, a server without a region, an account without a username, a username that is not a
// string, and two usernames that differ only in case.
TEST(ServiceSeedTest, RejectsMalformedSeeds) {
  for (const char* text :
       {R"([])", R"({"servers": {}})", R"({"servers": [{"id": "x"}]})", R"({"accounts": [{"password": "x"}]})",
        R"({"accounts": [{"username": ["a"]}]})", R"({"accounts": [{"username": "a"}, {"username": "A"}]})"}) {
    ServiceState state;
    EXPECT_ANY_THROW(state.seed(json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace kv::service
