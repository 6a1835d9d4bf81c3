// A scripted OAuth 2.0 authorization server for tests, on HTTPS with the
// test CA: an authorization endpoint that redirects the browser to the
// client's loopback redirect URI with a code (or an error) and the state
// it was given, a token endpoint that checks the code, the redirect URI,
// the client id and the PKCE verifier against the S256 challenge, and
// bearer-token endpoints for an open id, granted permissions and a Graph
// style "me". Every value it issues is random, so a test can look for it
// in the log. Tests that use it link PkgConfig::HTTPLIB.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HttpsServer.h"

namespace kv::test {

class OAuthServer {
 public:
  using Params = std::map<std::string, std::string>;
  enum class Decision { Grant, Deny };

  explicit OAuthServer(std::string clientId = "desktop-client");
  ~OAuthServer();

  std::string authorizationEndpoint() const { return https_.url("/oauth/authorize"); }
  std::string tokenEndpoint() const { return https_.url("/oauth/token"); }
  std::string openIdEndpoint() const { return https_.url("/oauth/me"); }
  std::string permissionsEndpoint() const { return https_.url("/graph/me/permissions"); }
  // Graph-style base address: "<base>/me" answers the user's details,
  // "<base>/me/picture?redirect=0" {"data": {"url": pictureUrl()}}.
  std::string graphBase() const { return https_.url("/graph"); }
  const std::string& clientId() const { return clientId_; }
  std::string pictureUrl() const { return "https://cdn.example/picture.jpg"; }

  // The script.
  void setDecision(Decision decision);
  // Whether the token answer carries an id token, the user's open id and a
  // "scope" (none: no "scope" member).
  void setIdTokenInAnswer(bool on);
  void setOpenIdInAnswer(bool on);
  void setScopeInAnswer(std::optional<std::string> scope);
  // Permissions the permissions endpoint reports as declined.
  void setDeclined(std::vector<std::string> permissions);
  // The "me" answer's body and status.
  void setMe(std::string body, int status = 200);

  // What it issued (the last code; the one access token, id token, open id).
  std::string lastCode() const;
  const std::string& accessToken() const { return accessToken_; }
  const std::string& idToken() const { return idToken_; }
  const std::string& openId() const { return openId_; }

  // What it saw: the authorisation requests' and the token requests'
  // parameters, and why the last token request was refused ("" if none was).
  std::vector<Params> authorizeCalls() const;
  std::vector<Params> tokenCalls() const;
  std::string lastTokenRefusal() const;
  HttpsServer& https() { return https_; }
  const HttpsServer& https() const { return https_; }

 private:
  struct Grant {
    std::string challenge;
    std::string redirectUri;
    std::string clientId;
  };
  bool bearerOk(const httplib::Request& req) const;

  HttpsServer https_;
  const std::string clientId_;
  const std::string accessToken_;
  const std::string idToken_;
  const std::string openId_;
  mutable std::mutex mutex_;
  Decision decision_ = Decision::Grant;
  bool idTokenInAnswer_ = false;
  bool openIdInAnswer_ = false;
  std::optional<std::string> scopeInAnswer_;
  std::vector<std::string> declined_;
  std::string meBody_;
  int meStatus_ = 200;
  std::map<std::string, Grant> codes_;  // unused codes
  std::string lastCode_;
  std::vector<Params> authorizeCalls_;
  std::vector<Params> tokenCalls_;
  std::string lastTokenRefusal_;
};

// The S256 PKCE challenge of a verifier, computed here on its own so tests
// do not check the product with its own code.
std::string pkceChallengeS256(const std::string& verifier);

}  // namespace kv::test
