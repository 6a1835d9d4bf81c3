// The desktop's real provider: OAuth 2.0 authorization code with PKCE (S256)
// and a random state, in the system browser, for native apps (RFC 6749,
// RFC 7636, RFC 8252). The browser's return is caught by a one-shot
// listener on 127.0.0.1 whose port makes the redirect URI; the code is
// exchanged at the token endpoint over the HTTP client (TLS checked, no
// redirects). Endpoints, client id and scopes are configuration; no client
// secret lives on the desktop, so a service whose exchange needs its secret
// gets the code (with its verifier and redirect URI) instead of a token.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/social/PendingCompletion.h"
#include "platform/social/Provider.h"

namespace kv::net {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
}  // namespace kv::net

namespace kv::social {

class LoopbackListener;

struct OAuthConfig {
  // What a success carries.
  enum class Result {
    AccessToken,           // Weibo, Facebook: the token endpoint's access token
    Code,                  // WeChat: the code; the service exchanges it
    IdToken,               // Google: the OpenID Connect id token (and the access token)
    AccessTokenAndOpenId,  // QQ: the access token and the user's open id
  };

  std::string clientId;
  std::string authorizationEndpoint;  // https
  std::string tokenEndpoint;          // https; unused for Result::Code
  std::vector<std::string> scopes;    // asked for when the caller names none
  std::string scopeSeparator = " ";
  Result result = Result::AccessToken;
  // QQ: answers {"openid": ...} for the bearer token (used when the token
  // endpoint's answer carries no "openid").
  std::string openIdEndpoint;
  // Facebook: answers {"data": [{"permission": ..., "status": "granted"}]}
  // for the bearer token; without it the granted scopes are the token
  // answer's "scope", or the requested ones when it has none (RFC 6749 §5.1).
  std::string permissionsEndpoint;
  // Further parameters of the authorisation request (never the ones this
  // provider sets itself).
  std::map<std::string, std::string> authorizationParameters;
  std::string redirectPath = "/callback";
  // A flow the user abandons in the browser ends as cancelled after this.
  std::chrono::milliseconds timeLimit = std::chrono::minutes(5);

  // Whether it names a client id and HTTPS endpoints for its result kind.
  bool valid(std::string* why = nullptr) const;

  // Reads a provider's settings object: "client_id", "authorization_endpoint",
  // "token_endpoint", "scopes" (array of strings), "scope_separator",
  // "result" ("access_token", "code", "id_token", "access_token_and_open_id"),
  // "open_id_endpoint", "permissions_endpoint", "authorization_parameters"
  // (object of strings), "redirect_path", "time_limit_seconds". Keys left
  // out keep their defaults; a value of the wrong type or an unknown result
  // makes it none, with the reason in `why`.
  static std::optional<OAuthConfig> fromJson(const nlohmann::json& settings, std::string* why = nullptr);
};

class OAuthProvider : public Provider, public std::enable_shared_from_this<OAuthProvider> {
 public:
  // Opens the URL in the user's browser; false when it could not. Called on
  // the main thread; must not wait for the user.
  using Browser = std::function<bool(const std::string& url)>;

  static std::shared_ptr<OAuthProvider> create(std::string name, OAuthConfig config, Browser browser);
  ~OAuthProvider() override;

  // The client for the exchange (default: the process's shared client).
  void setHttpClient(kv::net::HttpClient* client);
  const OAuthConfig& config() const { return config_; }

  // Provider
  std::string name() const override { return name_; }
  // Sets the client id when the key is not empty.
  bool registerApp(const std::string& appKey) override;
  bool available() const override;
  void authorize(const AuthRequest& request, Completion completion) override;
  // Takes a URL whose path is the redirect path and whose state is the
  // running flow's, as the listener would (for a return by URL scheme).
  bool handleURL(const std::string& url) override;
  void cancel() override;
  bool pending() const override;

 private:
  struct Flow;
  OAuthProvider(std::string name, OAuthConfig config, Browser browser);

  void onAnswer(uint64_t flowId, std::map<std::string, std::string> params);
  void exchange(uint64_t flowId, const std::string& code);
  // Sends a request of the flow; a reply other than 200 ends the flow, a
  // 200 goes to onOk (on the main queue, while the flow still runs).
  void send(uint64_t flowId, kv::net::HttpRequest request, const char* what,
            std::function<void(const kv::net::HttpResponse&)> onOk);
  void onTokens(uint64_t flowId, const kv::net::HttpResponse& response);
  void fetchOpenId(uint64_t flowId, AuthResult result);
  // Ends the flow with the result, after asking the permissions endpoint
  // when one is set.
  void fetchPermissions(uint64_t flowId, AuthResult result);
  void finish(uint64_t flowId, AuthResult result);
  void endFlow();
  std::vector<std::string> splitScopes(const std::string& text) const;

  const std::string name_;
  OAuthConfig config_;
  Browser browser_;
  kv::net::HttpClient* http_ = nullptr;
  PendingCompletion pending_;
  std::shared_ptr<Flow> flow_;  // main thread only
};

}  // namespace kv::social
