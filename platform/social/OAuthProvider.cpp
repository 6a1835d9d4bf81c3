/*
 * Runs one OAuth authorization-code sign-in with PKCE at a time: it parses and checks a provider's
 * settings, opens the browser on the authorization endpoint, and catches the browser's return on a
 * loopback listener or through handleURL. The listener's handler judges each return on the
 * listener thread and posts a matching one to the main queue, where onAnswer either hands the code
 * back or goes on through exchange, onTokens, fetchOpenId and fetchPermissions. Every step carries
 * the flow's id, and finish drops results for any flow that is no longer flow_. The browser page
 * is written only once the outcome is known, or the listener's fallback is sent instead.
 */
#include "platform/social/OAuthProvider.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/JsonText.h"
#include "platform/foundation/Log.h"
#include "platform/net/HttpClient.h"
#include "platform/net/Url.h"
#include "platform/social/LoopbackListener.h"
#include "platform/social/OAuthUtil.h"

namespace kv::social {

using nlohmann::json;

namespace {

// Pages the listener shows in the browser: fixed texts, nothing of the
// request reflected back.
constexpr const char* kPageSignedIn = "Signed in. You can close this page and return to the application.\n";
constexpr const char* kPageNotCompleted = "The sign-in was not completed. You can close this page.\n";
constexpr const char* kPageFailed = "The sign-in failed. You can close this page and return to the application.\n";
constexpr const char* kPageWrongState = "This page does not belong to the sign-in in progress.\n";
constexpr const char* kPageNotFound = "Not found.\n";

// An error code of the authorization server, kept to its defined alphabet
// (RFC 6749 §4.1.2.1) so nothing else reaches a log line.
std::string errorCodeText(const std::string& code) {
  std::string out;
  for (char c : code) {
    // Keeps at most 64 allowed characters and silently drops the rest, so "invalid request!"
    // becomes "invalidrequest" and a code made only of other characters becomes "unknown".
    if (out.size() >= 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.')
      out += c;
  }
  return out.empty() ? "unknown" : out;
}

bool isHttps(const std::string& url) {
  auto parts = kv::net::parseUrl(url);
  return parts && parts->scheme == "https" && !parts->host.empty();
}

// A reply's JSON; discarded when it is not JSON or is nested too deeply.
json parseReply(const std::string& body) {
  // Callers test is_discarded or is_object on the result instead of handling an empty optional.
  return kv::foundation::parseJsonText(body).value_or(json(json::value_t::discarded));
}

std::string stringField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Integer values are turned into their decimal text (12345 becomes "12345"); floats, booleans,
  // arrays and objects give an empty string, the same as a missing key.
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return {};
}

// A token endpoint answers JSON (RFC 6749 §5.1); some older ones answer a
// form-encoded body. Both become one object of strings.
std::optional<json> readBody(const kv::net::HttpResponse& response) {
  auto parsed = parseReply(response.body);
  if (!parsed.is_discarded()) {
    if (parsed.is_object()) return parsed;
    return std::nullopt;
  }
  // A body that parses as JSON but is not an object is refused, as is a body labelled JSON that
  // fails to parse. Only other bodies are read as a form, so "access_token=abc&scope=x" becomes
  // {"access_token":"abc","scope":"x"}.
  if (response.mimeType() == "application/json") return std::nullopt;
  auto fields = oauth::parseQuery(response.body);
  if (!fields || fields->empty()) return std::nullopt;
  json out = json::object();
  for (auto& [k, v] : *fields) out[k] = v;
  return out;
}

bool isNetworkError(const kv::net::Error& error) {
  // Only curl errors from the client's own domain are checked; any other error is reported as an
  // ordinary failure, not a network one.
  if (error.domain != kv::net::kErrorDomain) return false;
  switch (error.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT: return true;
    default: return false;
  }
}

}  // namespace

// ---- configuration --------------------------------------------------------

bool OAuthConfig::valid(std::string* why) const {
  auto fail = [&](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (clientId.empty()) return fail("No client id");
  if (!isHttps(authorizationEndpoint)) return fail("The authorization endpoint is not an HTTPS address");
  // When the result is the bare code, someone else exchanges it, so no token endpoint is needed.
  if (result != Result::Code && !isHttps(tokenEndpoint)) return fail("The token endpoint is not an HTTPS address");
  // The open id endpoint is optional; it is checked only when it is set and the result asks for an
  // open id.
  if (result == Result::AccessTokenAndOpenId && !openIdEndpoint.empty() && !isHttps(openIdEndpoint))
    return fail("The open id endpoint is not an HTTPS address");
  if (!permissionsEndpoint.empty() && !isHttps(permissionsEndpoint))
    return fail("The permissions endpoint is not an HTTPS address");
  // The path is appended as-is to the redirect URI and compared exactly with the return's path, so
  // it must start with '/' and contain no '?', '#', '%' or space.
  if (redirectPath.empty() || redirectPath[0] != '/' || redirectPath.find_first_of("?#% ") != std::string::npos)
    return fail("The redirect path is not a plain absolute path");
  if (timeLimit.count() <= 0) return fail("The time limit is not positive");
  return true;
}

std::optional<OAuthConfig> OAuthConfig::fromJson(const json& settings, std::string* why) {
  auto fail = [&](std::string text) -> std::optional<OAuthConfig> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  if (!settings.is_object()) return fail("The provider's settings are not an object");
  OAuthConfig c;
  // A missing or null key keeps the default; a present value of any other type makes the caller
  // fail with that key's name.
  auto str = [&](const char* key, std::string& out) {
    auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  for (auto [key, out] :
       {std::pair{"client_id", &c.clientId}, std::pair{"authorization_endpoint", &c.authorizationEndpoint},
        std::pair{"token_endpoint", &c.tokenEndpoint}, std::pair{"scope_separator", &c.scopeSeparator},
        std::pair{"open_id_endpoint", &c.openIdEndpoint}, std::pair{"permissions_endpoint", &c.permissionsEndpoint},
        std::pair{"redirect_path", &c.redirectPath}}) {
    if (!str(key, *out)) return fail(std::string("\"") + key + "\" is not a string");
  }
  if (auto it = settings.find("scopes"); it != settings.end() && !it->is_null()) {
    if (!it->is_array()) return fail("\"scopes\" is not a list of strings");
    for (const auto& s : *it) {
      if (!s.is_string()) return fail("\"scopes\" is not a list of strings");
      c.scopes.push_back(s.get<std::string>());
    }
  }
  if (auto it = settings.find("authorization_parameters"); it != settings.end() && !it->is_null()) {
    if (!it->is_object()) return fail("\"authorization_parameters\" is not an object of strings");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return fail("\"authorization_parameters\" is not an object of strings");
      c.authorizationParameters[k] = v.get<std::string>();
    }
  }
  std::string result;
  if (!str("result", result)) return fail("\"result\" is not a string");
  // An absent or empty "result" means AccessToken; an unknown name is refused, not defaulted.
  if (result.empty() || result == "access_token") c.result = Result::AccessToken;
  else if (result == "code") c.result = Result::Code;
  else if (result == "id_token") c.result = Result::IdToken;
  else if (result == "access_token_and_open_id") c.result = Result::AccessTokenAndOpenId;
  else return fail("\"result\" is not one of access_token, code, id_token, access_token_and_open_id");
  if (auto it = settings.find("time_limit_seconds"); it != settings.end() && !it->is_null()) {
    if (!it->is_number() || it->get<double>() <= 0) return fail("\"time_limit_seconds\" is not a positive number");
    // Fractional seconds are truncated to milliseconds: 1.5 becomes 1500 ms, and 0.0004 becomes 0
    // ms, which valid() later rejects.
    c.timeLimit = std::chrono::milliseconds(static_cast<long long>(it->get<double>() * 1000));
  }
  return c;
}

// ---- one flow ---------------------------------------------------------------

namespace {

// The browser's page waits for the sign-in's end: whichever of the two (the
// listener's Respond, the outcome) comes second sends it.
struct BrowserPage {
  std::mutex mutex;
  LoopbackListener::Respond respond;
  // Unset until settle(); once set it never changes.
  std::optional<bool> succeeded;

  // Listener thread: the page may be written.
  void ready(LoopbackListener::Respond r) {
    std::unique_lock lock(mutex);
    // The outcome is not known yet, so the Respond is kept for settle() to call.
    if (!succeeded) {
      respond = std::move(r);
      return;
    }
    const bool ok = *succeeded;
    // The lock is released before calling the Respond, so the listener's dispatch never runs while
    // this mutex is held.
    lock.unlock();
    r(200, ok ? kPageSignedIn : kPageFailed);
  }
  // The outcome is known; the first one counts.
  void settle(bool ok) {
    std::unique_lock lock(mutex);
    if (succeeded) return;
    succeeded = ok;
    // The Respond is taken out under the lock, so between ready() and settle() the page is written
    // at most once.
    if (auto r = std::exchange(respond, nullptr)) {
      lock.unlock();
      r(200, ok ? kPageSignedIn : kPageFailed);
    }
  }
};

// A code is signed in only once the service has taken it: the page and its
// listener wait for the word, and say failed when it never comes. The last
// copy of the word may be dropped on any thread (an HTTP client's, a
// worker's); the listener is stopped, and its thread joined, on the main
// thread that started it, so no other thread waits for it.
struct PageAwaitingService {
  std::shared_ptr<BrowserPage> page;
  std::unique_ptr<LoopbackListener> listener;
  ~PageAwaitingService() {
    // Does nothing if settlePage already reported the service's word, because the first settle
    // wins; otherwise the page says the sign-in failed.
    page->settle(false);
    if (!listener) return;
    if (kv::dispatch::isMainThread()) {
      listener->stop();
      return;
    }
    // The listener is moved into a shared_ptr because the posted task must be copyable and a
    // captured unique_ptr is not; the stop and join then happen on the main thread.
    kv::dispatch::postMain([owned = std::shared_ptr<LoopbackListener>(std::move(listener))] { owned->stop(); });
  }
};

}  // namespace

struct OAuthProvider::Flow {
  uint64_t id = 0;
  // Fixed once the flow starts; the listener's thread reads them.
  std::string state;
  std::string verifier;
  std::string redirectUri;
  std::string redirectPath;
  std::vector<std::string> scopes;
  // Both the listener's handler and handleURL exchange this flag, so only the first matching
  // return, from either route, goes on.
  std::atomic<bool> answered{false};  // a return with the right state was taken
  std::shared_ptr<BrowserPage> page = std::make_shared<BrowserPage>();
  // Main thread only.
  std::unique_ptr<LoopbackListener> listener;
  std::shared_ptr<kv::net::HttpTask> task;
};

namespace {

enum class Judged { NotOurs, WrongState, Answered };

// Whether a return (path and query) is the awaited one. Only a return with
// the flow's own state counts: anything else could be a forged redirect
// from another page (login CSRF), and must neither end nor steer the flow.
Judged judge(const std::string& expectedPath, const std::string& expectedState, const std::string& path,
             const std::string& query, std::map<std::string, std::string>* params) {
  // The path must match exactly; any other path is not a return at all and is answered 404 without
  // a log line.
  if (path != expectedPath) return Judged::NotOurs;
  auto fields = oauth::parseQuery(query);
  // A query that cannot be parsed is treated like a wrong state, so it neither ends nor steers the
  // flow.
  if (!fields) return Judged::WrongState;
  auto it = fields->find("state");
  if (it == fields->end() || !oauth::equalsConstantTime(it->second, expectedState)) return Judged::WrongState;
  *params = std::move(*fields);
  return Judged::Answered;
}

}  // namespace

// ---- provider ---------------------------------------------------------------

std::shared_ptr<OAuthProvider> OAuthProvider::create(std::string name, OAuthConfig config, Browser browser) {
  // Always owned by a shared_ptr, because authorize and send capture weak_from_this() for
  // callbacks that may outlive the provider.
  return std::shared_ptr<OAuthProvider>(new OAuthProvider(std::move(name), std::move(config), std::move(browser)));
}

OAuthProvider::OAuthProvider(std::string name, OAuthConfig config, Browser browser)
    : name_(std::move(name)), config_(std::move(config)), browser_(std::move(browser)), pending_(name_) {}

OAuthProvider::~OAuthProvider() {
  // A flow still running when the provider goes has its listener and request stopped, and its
  // completion gets a cancel.
  if (flow_) {
    auto id = flow_->id;
    endFlow();
    pending_.finish(id, AuthResult::cancel(name_));
  }
}

void OAuthProvider::setHttpClient(kv::net::HttpClient* client) { http_ = client; }

bool OAuthProvider::registerApp(const std::string& appKey) {
  // An empty key keeps the configured client id; the return value says whether the resulting
  // configuration is usable.
  if (!appKey.empty()) config_.clientId = appKey;
  return config_.valid();
}

bool OAuthProvider::available() const { return browser_ && config_.valid(); }

bool OAuthProvider::pending() const { return pending_.pending(); }

void OAuthProvider::authorize(const AuthRequest& request, Completion completion) {
  if (flow_) endFlow();  // the running flow's completion is cancelled by begin()
  const uint64_t id = pending_.begin(std::move(completion));
  auto fail = [&](std::string why) {
    KV_LOG_WARN("Sign-in with %s can't start: %s", name_.c_str(), why.c_str());
    pending_.finish(id, AuthResult::failure(name_, std::move(why)));
  };
  std::string why;
  if (!config_.valid(&why)) return fail(why);
  if (!browser_) return fail("No browser to sign in with");
  // The desktop keeps no session of the service: every sign-in needs the browser.
  if (!request.allowUI) return fail("Signing in needs the browser");
  // State and verifier come from separate draws; either one failing aborts the start before any
  // listener is opened.
  auto state = oauth::randomToken(32);
  auto verifier = oauth::randomToken(48);
  if (!state || !verifier) return fail("No random numbers for the sign-in");

  auto flow = std::make_shared<Flow>();
  flow->id = id;
  flow->state = std::move(*state);
  flow->verifier = std::move(*verifier);
  flow->redirectPath = config_.redirectPath;
  // Scopes given in the request replace the configured ones entirely; they are not merged.
  flow->scopes = request.scopes.empty() ? config_.scopes : request.scopes;
  flow->listener = std::make_unique<LoopbackListener>();

  std::weak_ptr<OAuthProvider> weak = weak_from_this();
  // Runs on the listener's thread: judge the return, answer the browser,
  // and hand a matching return to the main queue.
  std::weak_ptr<Flow> weakFlow = flow;
  // Holds the flow only weakly, so once endFlow drops it, any late request gets a 503 with the
  // "not completed" page.
  auto handler = [weak, weakFlow, name = name_](const std::string& method,
                                                const std::string& target) -> LoopbackListener::Reply {
    auto flow = weakFlow.lock();
    if (!flow) return {503, kPageNotCompleted, false, {}, {}};
    if (method != "GET") return {405, kPageNotFound, false, {}, {}};
    auto q = target.find('?');
    std::string path = target.substr(0, q);
    // For "/cb?code=x&state=y", path is "/cb" and query is "code=x&state=y"; a target with no '?'
    // is all path and the query is empty.
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    std::map<std::string, std::string> params;
    switch (judge(flow->redirectPath, flow->state, path, query, &params)) {
      case Judged::NotOurs: return {404, kPageNotFound, false, {}, {}};
      case Judged::WrongState:
        KV_LOG_WARN("Sign-in with %s: a return with a wrong state was ignored", name.c_str());
        return {400, kPageWrongState, false, {}, {}};
      case Judged::Answered: break;
    }
    // A second matching return still marks the reply as done, so the listener stops, but it sets
    // off no second answer.
    if (flow->answered.exchange(true)) return {200, kPageNotCompleted, true, {}, {}};
    // A return that carries an error, or no code, is answered straight away with "not completed";
    // onAnswer still gets its parameters.
    bool completed = params.count("error") == 0 && params.count("code") != 0;
    // Runs on the listener thread before the reply is written; it only posts to the main queue,
    // where onAnswer drops the answer if flow ids differ.
    auto then = [weak, id = flow->id, params = std::move(params)]() mutable {
      kv::dispatch::postMain([weak, id, params = std::move(params)]() mutable {
        if (auto self = weak.lock()) self->onAnswer(id, std::move(params));
      });
    };
    if (!completed) return {200, kPageNotCompleted, true, std::move(then), {}};
    // "Signed in" only once the code has been turned into a sign-in.
    auto deferred = [page = flow->page](LoopbackListener::Respond respond) { page->ready(std::move(respond)); };
    // The page waits for BrowserPage::settle. If the listener's deferred limit passes or it is
    // stopped first, the browser gets the "not completed" text given here.
    return {200, kPageNotCompleted, true, std::move(then), std::move(deferred)};
  };
  std::string listenError;
  if (!flow->listener->start(handler, &listenError)) return fail(listenError);
  flow->redirectUri = "http://127.0.0.1:" + std::to_string(flow->listener->port()) + config_.redirectPath;

  // The configured extra parameters go in first, so the fixed ones below override any duplicates.
  std::map<std::string, std::string> params = config_.authorizationParameters;
  std::string scope;
  // Scopes ["a","b"] joined with separator " " give "a b"; the separator is taken from the
  // configuration, not from the request.
  for (const auto& s : flow->scopes) scope += (scope.empty() ? "" : config_.scopeSeparator) + s;
  params["response_type"] = "code";
  params["client_id"] = config_.clientId;
  params["redirect_uri"] = flow->redirectUri;
  params["state"] = flow->state;
  params["code_challenge"] = oauth::challengeS256(flow->verifier);
  params["code_challenge_method"] = "S256";
  if (!scope.empty()) params["scope"] = scope;
  else params.erase("scope");
  std::string url = config_.authorizationEndpoint;
  // An endpoint that already has a query gets the parameters appended after '&'.
  url += (url.find('?') == std::string::npos ? '?' : '&');
  url += oauth::formEncode(params);

  // Set before the timer and the browser, so a browser that fails to open can be finished through
  // the normal path.
  flow_ = flow;
  // The timer is never cancelled; the id check in finish makes a timer left over from an earlier
  // flow do nothing.
  kv::dispatch::MainQueue::shared()->postDelayed(config_.timeLimit, [weak, id] {
    if (auto self = weak.lock()) self->finish(id, AuthResult::cancel(self->name_, "Timed out waiting for the browser"));
  });
  KV_LOG_INFO("Sign-in with %s: opening the browser", name_.c_str());
  if (!browser_(url)) {
    KV_LOG_WARN("Sign-in with %s: the browser did not open", name_.c_str());
    finish(id, AuthResult::failure(name_, "Couldn't open the browser"));
  }
}

bool OAuthProvider::handleURL(const std::string& url) {
  if (!flow_) return false;
  auto parts = kv::net::parseUrl(url);
  if (!parts) return false;
  std::map<std::string, std::string> params;
  auto judged = judge(flow_->redirectPath, flow_->state, parts->path, parts->query, &params);
  if (judged == Judged::WrongState)
    KV_LOG_WARN("Sign-in with %s: a return with a wrong state was ignored", name_.c_str());
  // The flag is exchanged only for a matching return, because of the short circuit, so a foreign
  // or forged URL never uses up the flow's one answer.
  if (judged != Judged::Answered || flow_->answered.exchange(true)) return false;
  onAnswer(flow_->id, std::move(params));
  return true;
}

void OAuthProvider::cancel() {
  if (!flow_) return;
  finish(flow_->id, AuthResult::cancel(name_));
}

void OAuthProvider::onAnswer(uint64_t flowId, std::map<std::string, std::string> params) {
  // An answer posted for a flow that has since ended or been replaced is dropped.
  if (!flow_ || flow_->id != flowId) return;
  // Nothing more is awaited from the browser: the listener accepts no
  // more, and its page is sent when the flow finishes.
  if (auto it = params.find("error"); it != params.end()) {
    auto code = errorCodeText(it->second);
    // A user's refusal is reported as a cancel; every other error code is reported as a failure.
    if (code == "access_denied") return finish(flowId, AuthResult::cancel(name_, "The user denied access"));
    return finish(flowId, AuthResult::failure(name_, "The authorization server refused: " + code));
  }
  // operator[] yields an empty string when there is no "code", which is reported just below.
  auto code = params["code"];
  if (code.empty()) return finish(flowId, AuthResult::failure(name_, "The answer carried no code"));
  // In code mode no token request is made: the caller gets the code, the PKCE verifier and the
  // exact redirect URI, so it can do the exchange itself.
  if (config_.result == OAuthConfig::Result::Code) {
    auto result = AuthResult::success(name_);
    result.code = std::move(code);
    result.codeVerifier = flow_->verifier;
    result.redirectUri = flow_->redirectUri;
    result.grantedScopes = flow_->scopes;
    return finish(flowId, std::move(result));
  }
  exchange(flowId, code);
}

void OAuthProvider::exchange(uint64_t flowId, const std::string& code) {
  kv::net::HttpRequest req;
  req.method = "POST";
  req.url = config_.tokenEndpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // The verifier proves this client made the challenge sent with the authorization request, and
  // redirect_uri repeats that request's value.
  req.body = oauth::formEncode({{"grant_type", "authorization_code"},
                                {"code", code},
                                {"redirect_uri", flow_->redirectUri},
                                {"client_id", config_.clientId},
                                {"code_verifier", flow_->verifier}});
  send(flowId, std::move(req), "token endpoint",
       [this, flowId](const kv::net::HttpResponse& response) { onTokens(flowId, response); });
}

namespace {

// What a failed request to one of the service's endpoints becomes.
AuthResult requestFailure(const std::string& provider, const char* what,
                          const std::shared_ptr<kv::net::HttpTask>& task) {
  if (task->error()) {
    if (isNetworkError(*task->error()))
      return AuthResult::networkFailure(provider, std::string("Couldn't reach the ") + what);
    return AuthResult::failure(provider,
                               std::string("The request to the ") + what + " failed: " + task->error()->description());
  }
  long status = task->response() ? task->response()->status : 0;
  std::string text = std::string("The ") + what + " answered " + std::to_string(status);
  if (task->response()) {
    auto body = parseReply(task->response()->body);
    if (body.is_object() && body.contains("error") && body["error"].is_string())
      text += " (" + errorCodeText(body["error"].get<std::string>()) + ")";
  }
  return AuthResult::failure(provider, text);
}

}  // namespace

void OAuthProvider::send(uint64_t flowId, kv::net::HttpRequest request, const char* what,
                         std::function<void(const kv::net::HttpResponse&)> onOk) {
  std::weak_ptr<OAuthProvider> weak = weak_from_this();
  // An injected client is used when set; otherwise the shared one.
  auto& client = http_ ? *http_ : kv::net::HttpClient::shared();
  // Each request replaces the flow's task. The callback checks both the flow id and that exact
  // task, so an answer from a request that was replaced or cancelled is ignored.
  flow_->task = client.start(std::move(request), [weak, flowId, what, onOk = std::move(onOk)](
                                                     const std::shared_ptr<kv::net::HttpTask>& task) {
    auto self = weak.lock();
    // A flow that has ended (cancelled, timed out, replaced) takes no answer.
    if (!self || !self->flow_ || self->flow_->id != flowId || self->flow_->task != task) return;
    self->flow_->task.reset();
    // Any status other than 200 counts as a failure, and requestFailure turns it into a message.
    if (task->error() || !task->response() || task->response()->status != 200)
      return self->finish(flowId, requestFailure(self->name_, what, task));
    onOk(*task->response());
  });
}

void OAuthProvider::onTokens(uint64_t flowId, const kv::net::HttpResponse& response) {
  auto body = readBody(response);
  if (!body) return finish(flowId, AuthResult::failure(name_, "The token endpoint's answer could not be read"));

  auto result = AuthResult::success(name_);
  result.accessToken = stringField(*body, "access_token");
  result.idToken = stringField(*body, "id_token");
  result.openId = stringField(*body, "openid");
  // A "scope" field in the answer replaces the requested scopes; without one, the requested scopes
  // are assumed to have been granted.
  if (body->contains("scope")) result.grantedScopes = splitScopes(stringField(*body, "scope"));
  else result.grantedScopes = flow_->scopes;

  // An id-token result needs only the id token; every other mode needs an access token, which
  // later bearer requests use.
  if (config_.result == OAuthConfig::Result::IdToken) {
    if (result.idToken.empty())
      return finish(flowId, AuthResult::failure(name_, "The token endpoint sent no id token"));
  } else if (result.accessToken.empty()) {
    return finish(flowId, AuthResult::failure(name_, "The token endpoint sent no access token"));
  }
  // An open id missing from the token answer is fetched separately only when an endpoint is
  // configured.
  if (config_.result == OAuthConfig::Result::AccessTokenAndOpenId && result.openId.empty()) {
    if (config_.openIdEndpoint.empty())
      return finish(flowId, AuthResult::failure(name_, "The token endpoint sent no open id"));
    return fetchOpenId(flowId, std::move(result));
  }
  fetchPermissions(flowId, std::move(result));
}

namespace {

// A GET that shows the token in a header, never in an address that
// servers log.
kv::net::HttpRequest bearerGet(const std::string& url, const std::string& token) {
  kv::net::HttpRequest req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  return req;
}

}  // namespace

void OAuthProvider::fetchOpenId(uint64_t flowId, AuthResult result) {
  auto req = bearerGet(config_.openIdEndpoint, result.accessToken);
  send(flowId, std::move(req), "open id endpoint",
       [this, flowId, result = std::move(result)](const kv::net::HttpResponse& response) mutable {
         auto body = parseReply(response.body);
         result.openId = body.is_object() ? stringField(body, "openid") : "";
         if (result.openId.empty())
           return finish(flowId, AuthResult::failure(name_, "The open id endpoint sent no open id"));
         fetchPermissions(flowId, std::move(result));
       });
}

void OAuthProvider::fetchPermissions(uint64_t flowId, AuthResult result) {
  // Without a permissions endpoint, the scopes from the token step stand.
  if (config_.permissionsEndpoint.empty()) return finish(flowId, std::move(result));
  auto req = bearerGet(config_.permissionsEndpoint, result.accessToken);
  send(flowId, std::move(req), "permissions endpoint",
       [this, flowId, result = std::move(result)](const kv::net::HttpResponse& response) mutable {
         auto body = parseReply(response.body);
         if (!body.is_object() || !body.contains("data") || !body["data"].is_array())
           return finish(flowId, AuthResult::failure(name_, "The permissions endpoint's answer could not be read"));
         // Replaces the scopes with the granted permissions:
         // [{"permission":"email","status":"granted"},{"permission":"x","status":"declined"}]
         // gives ["email"].
         result.grantedScopes.clear();
         for (const auto& item : body["data"]) {
           if (item.is_object() && stringField(item, "status") == "granted") {
             auto permission = stringField(item, "permission");
             if (!permission.empty()) result.grantedScopes.push_back(permission);
           }
         }
         finish(flowId, std::move(result));
       });
}

std::vector<std::string> OAuthProvider::splitScopes(const std::string& text) const {
  // Services separate granted scopes by blanks (RFC 6749) or by commas.
  std::vector<std::string> out;
  // Blanks and commas are always separators, and the configured separator is added to them.
  std::string separators = " ," + config_.scopeSeparator;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(separators, pos);
    if (end == std::string::npos) end = text.size();
    // Empty pieces from doubled separators are skipped, so "a, b" gives ["a","b"].
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

void OAuthProvider::finish(uint64_t flowId, AuthResult result) {
  if (!flow_ || flow_->id != flowId) return;
  // In code mode the sign-in is not yet done. The listener moves into a PageAwaitingService that
  // lives as long as the settlePage callback, so the browser keeps waiting for the caller's word,
  // and endFlow finds no listener to stop.
  if (result.succeeded() && !result.code.empty() && config_.result == OAuthConfig::Result::Code) {
    // The service turns the code into a sign-in: the page tells its word.
    auto pending = std::make_shared<PageAwaitingService>();
    pending->page = flow_->page;
    pending->listener = std::move(flow_->listener);
    result.settlePage = [pending](bool accepted) { pending->page->settle(accepted); };
  } else {
    // Every other outcome settles the page now, and the browser's deferred page, if any, is
    // written at once.
    flow_->page->settle(result.succeeded());
  }
  // The flow is cleared before the completion runs, so a completion that calls authorize again
  // finds no flow in progress.
  endFlow();
  if (result.succeeded()) KV_LOG_INFO("Sign-in with %s succeeded", name_.c_str());
  else KV_LOG_WARN("Sign-in with %s ended: %s (%s)", name_.c_str(), outcomeName(result.outcome), result.error.c_str());
  pending_.finish(flowId, std::move(result));
}

void OAuthProvider::endFlow() {
  auto flow = std::move(flow_);
  flow_.reset();
  if (!flow) return;
  // The request is cancelled; a callback that still arrives finds no matching flow and is ignored.
  if (flow->task) flow->task->cancel();
  // Joins the listener's thread. A deferred page not yet settled gets the listener's fallback
  // text, "not completed".
  if (flow->listener) flow->listener->stop();
}

}  // namespace kv::social
