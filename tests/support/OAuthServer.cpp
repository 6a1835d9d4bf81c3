/*
 * Runs a fake OAuth server with PKCE on an HttpsServer for tests. /oauth/authorize checks the
 * request and redirects with a one-time code, and /oauth/token trades a code and its verifier for
 * the instance's tokens. /oauth/me and the /graph/me routes answer canned JSON only to the issued
 * bearer token. The tokens and open id are random per instance and fixed at construction. Routes
 * are registered and the server started in the constructor, and handlers share codes, recorded
 * calls and settings with the test thread's setters and getters under mutex_.
 */
#include "OAuthServer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace kv::test {

namespace {

std::string randomHex(const char* prefix) {
  // 12 random bytes become 24 lowercase hex digits after the prefix, high nibble first. A failure
  // of RAND_bytes throws instead of returning a weak value.
  unsigned char buf[12];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("OAuthServer: no random bytes");
  static const char* kHex = "0123456789abcdef";
  std::string out = prefix;
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

OAuthServer::Params toParams(const httplib::Params& params) {
  OAuthServer::Params out;
  for (const auto& [k, v] : params) out.emplace(k, v);
  return out;
}

// A missing key gives "", so an absent and an empty parameter fail the checks alike.
std::string value(const OAuthServer::Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? "" : it->second;
}

}  // namespace

// SHA-256 gives 32 bytes, which base64 turns into 44 characters ending in one '='. Switching to
// the URL-safe alphabet and dropping the padding leaves 43 characters. b64 has room for those plus
// the NUL EVP_EncodeBlock writes.
std::string pkceChallengeS256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string out(reinterpret_cast<char*>(b64), n);
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

OAuthServer::OAuthServer(std::string clientId)
    : clientId_(std::move(clientId)),
      accessToken_(randomHex("at-")),
      idToken_(randomHex("idt-")),
      openId_(randomHex("oid-")) {
  auto& s = https_.server();
  s.Get("/oauth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    Params p = toParams(req.params);
    std::lock_guard lock(mutex_);
    // The call is recorded before validation, so refused requests appear in authorizeCalls() too.
    authorizeCalls_.push_back(p);
    const std::string redirect = value(p, "redirect_uri");
    // Every condition must hold: response_type code, our client, a loopback http redirect, S256, a
    // challenge of at least 43 characters (the S256 length) and a non-empty state. Otherwise the
    // answer is a 400.
    bool ok = value(p, "response_type") == "code" && value(p, "client_id") == clientId_ &&
              redirect.starts_with("http://127.0.0.1:") && value(p, "code_challenge_method") == "S256" &&
              value(p, "code_challenge").size() >= 43 && !value(p, "state").empty();
    if (!ok) {
      res.status = 400;
      res.set_content("invalid_request", "text/plain");
      return;
    }
    // state is echoed percent-encoded so any character survives the redirect query.
    std::string state = httplib::detail::encode_query_param(value(p, "state"));
    // Denying issues no code and sends access_denied with the same state.
    if (decision_ == Decision::Deny) {
      res.set_redirect(redirect + "?error=access_denied&state=" + state);
      return;
    }
    // Each authorization adds a fresh code. Earlier codes stay valid until exchanged, and
    // lastCode_ lets a test drive the exchange itself.
    lastCode_ = randomHex("code-");
    codes_[lastCode_] = Grant{value(p, "code_challenge"), redirect, value(p, "client_id")};
    res.set_redirect(redirect + "?code=" + lastCode_ + "&state=" + state);
  });

  s.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
    httplib::Params form;
    // The form body is parsed here from req.body.
    httplib::detail::parse_query_text(req.body, form);
    Params p = toParams(form);
    std::lock_guard lock(mutex_);
    tokenCalls_.push_back(p);
    // Every refusal sends the same 400 invalid_grant body. Only lastTokenRefusal_ tells a test
    // which check failed.
    auto refuse = [&](const std::string& why) {
      lastTokenRefusal_ = why;
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
    };
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded") return refuse("content type");
    if (value(p, "grant_type") != "authorization_code") return refuse("grant type");
    auto it = codes_.find(value(p, "code"));
    if (it == codes_.end()) return refuse("unknown or used code");
    Grant grant = it->second;
    // The code is erased before the remaining checks, so a wrong redirect, client or verifier
    // still spends it and a retry gets "unknown or used code".
    codes_.erase(it);  // a code is good for one exchange
    if (value(p, "redirect_uri") != grant.redirectUri) return refuse("redirect uri");
    if (value(p, "client_id") != grant.clientId) return refuse("client id");
    // The verifier is checked by recomputing its challenge and comparing it with the one stored at
    // authorize time.
    if (pkceChallengeS256(value(p, "code_verifier")) != grant.challenge) return refuse("code verifier");
    lastTokenRefusal_.clear();
    // The JSON is concatenated by hand, with optional fields added according to the current
    // settings.
    std::string body = R"({"access_token":")" + accessToken_ + R"(","token_type":"Bearer","expires_in":3600)";
    if (idTokenInAnswer_) body += R"(,"id_token":")" + idToken_ + "\"";
    if (openIdInAnswer_) body += R"(,"openid":")" + openId_ + "\"";
    if (scopeInAnswer_) body += R"(,"scope":")" + *scopeInAnswer_ + "\"";
    body += "}";
    res.set_content(body, "application/json");
  });

  s.Get("/oauth/me", [this](const httplib::Request& req, httplib::Response& res) {
    if (!bearerOk(req)) {
      res.status = 401;
      return;
    }
    res.set_content(R"({"client_id":")" + clientId_ + R"(","openid":")" + openId_ + "\"}", "application/json");
  });

  s.Get("/graph/me/permissions", [this](const httplib::Request& req, httplib::Response& res) {
    if (!bearerOk(req)) {
      res.status = 401;
      return;
    }
    std::lock_guard lock(mutex_);
    std::string body = R"({"data":[)";
    bool first = true;
    // Always reports these two permissions, each "declined" when its name is in declined_ and
    // "granted" otherwise.
    for (const char* perm : {"public_profile", "email"}) {
      bool declined = std::find(declined_.begin(), declined_.end(), perm) != declined_.end();
      body += std::string(first ? "" : ",") + R"({"permission":")" + perm + R"(","status":")" +
              (declined ? "declined" : "granted") + "\"}";
      first = false;
    }
    body += "]}";
    res.set_content(body, "application/json");
  });

  s.Get("/graph/me/picture", [this](const httplib::Request& req, httplib::Response& res) {
    // Also requires redirect=0; without it the answer is 401 as for a bad token.
    if (!bearerOk(req) || req.get_param_value("redirect") != "0") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"data":{"height":512,"width":512,"is_silhouette":false,"url":")" + pictureUrl() + "\"}}",
                    "application/json");
  });

  s.Get("/graph/me", [this](const httplib::Request& req, httplib::Response& res) {
    if (!bearerOk(req)) {
      res.status = 401;
      return;
    }
    std::lock_guard lock(mutex_);
    // Status and body come from setMe() unchanged.
    res.status = meStatus_;
    res.set_content(meBody_, "application/json");
  });

  // The default body is set before start(), while no handler can run yet.
  meBody_ = R"({"id":"10001","name":"Test User","email":"user@example.com"})";
  https_.start();
}

// Stops and joins the server thread first, so no handler runs while members are destroyed.
OAuthServer::~OAuthServer() { https_.stop(); }

bool OAuthServer::bearerOk(const httplib::Request& req) const {
  // Exact string match, so scheme case or extra spaces fail.
  return req.get_header_value("Authorization") == "Bearer " + accessToken_;
}

void OAuthServer::setDecision(Decision decision) {
  std::lock_guard lock(mutex_);
  decision_ = decision;
}

void OAuthServer::setIdTokenInAnswer(bool on) {
  std::lock_guard lock(mutex_);
  idTokenInAnswer_ = on;
}

void OAuthServer::setOpenIdInAnswer(bool on) {
  std::lock_guard lock(mutex_);
  openIdInAnswer_ = on;
}

// nullopt leaves "scope" out of the token answer.
void OAuthServer::setScopeInAnswer(std::optional<std::string> scope) {
  std::lock_guard lock(mutex_);
  scopeInAnswer_ = std::move(scope);
}

void OAuthServer::setDeclined(std::vector<std::string> permissions) {
  std::lock_guard lock(mutex_);
  declined_ = std::move(permissions);
}

// The body is sent as given, with any status, so tests can make the profile call fail.
void OAuthServer::setMe(std::string body, int status) {
  std::lock_guard lock(mutex_);
  meBody_ = std::move(body);
  meStatus_ = status;
}

std::string OAuthServer::lastCode() const {
  std::lock_guard lock(mutex_);
  return lastCode_;
}

std::vector<OAuthServer::Params> OAuthServer::authorizeCalls() const {
  std::lock_guard lock(mutex_);
  return authorizeCalls_;
}

std::vector<OAuthServer::Params> OAuthServer::tokenCalls() const {
  std::lock_guard lock(mutex_);
  return tokenCalls_;
}

std::string OAuthServer::lastTokenRefusal() const {
  std::lock_guard lock(mutex_);
  return lastTokenRefusal_;
}

}  // namespace kv::test
