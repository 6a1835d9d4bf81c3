/*
 * Builds and sends the API's HTTP requests and turns replies into JSON or errors. setupAPIKey
 * fills process-wide settings under a mutex, and each KTRestfulBase copies them when built,
 * aborting if any is missing. Every request gets a fresh KTHTTPSessionManager whose headers carry
 * the accept type, user agent, API key and secret, plus the user id and token when set. request
 * refuses bad URLs or parameters before sending, form-encodes parameters into the query or body,
 * then checks status, content type and JSON before calling success. Each failure is logged once
 * and passed to the failure block.
 */
#include "KTComm/RESTful/KTRestfulBase.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "KTComm/RESTful/Models/KTJSONModel.h"
#include "NLUtility/NLUtility.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/JsonText.h"
#include "platform/foundation/Log.h"
#include "platform/net/Url.h"

using nlohmann::json;

namespace {

// Each field stays empty until setupAPIKey; the constructor needs all five.
struct Settings {
  std::optional<std::string> key, secret, baseURL, accept, userAgentPrefix;
};

std::mutex g_mutex;
Settings g_settings;

// Read at every request rather than copied by the constructor, so a later setupAPIKey changes
// Accept on existing transports too; empty when unset.
std::string acceptValue() {
  std::lock_guard lock(g_mutex);
  return g_settings.accept.value_or("");
}

// Parameters and replies as log text, with secrets redacted.
std::string logText(const std::optional<json>& value) {
  // Absent parameters or replies log as "(null)". The replace handler keeps invalid UTF-8 from
  // throwing during the dump.
  if (!value) return "(null)";
  return ktRedactedForLog(*value).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string headersLogText(const kv::net::HttpHeaders& headers) {
  json object = json::object();
  for (auto& h : headers) object[h.name] = h.value;
  return logText(object);
}

// Whole-valued doubles print without a fraction: 3.0 gives "3", while 2.5, 1e20 and non-finite
// values fall to dump(). The 1e15 bound keeps the cast to long long exact.
std::string numberText(const json& n) {
  if (n.is_number_unsigned()) return std::to_string(n.get<unsigned long long>());
  if (n.is_number_integer()) return std::to_string(n.get<long long>());
  double d = n.get<double>();
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  return n.dump();  // shortest text that reads back the same
}

// Flattens recursively: {"a":{"b":[1,true]},"c":null} gives a[b][]=1&a[b][]=1&c before escaping.
// Empty objects and arrays add nothing. The top-level call passes an empty key, so outer keys
// stand alone.
void appendPairs(std::string& out, const std::string& key, const json& value) {
  if (value.is_object()) {
    for (auto& [k, v] : value.items())  // keys come sorted
      appendPairs(out, key.empty() ? k : key + "[" + k + "]", v);
    return;
  }
  if (value.is_array()) {
    for (auto& item : value) appendPairs(out, key + "[]", item);
    return;
  }
  // The separator goes only between pairs, so out never starts with '&'.
  if (!out.empty()) out += '&';
  out += kv::net::percentEscape(key, "[]");
  if (value.is_null()) return;  // a key without a value
  std::string text;
  if (value.is_string()) text = value.get<std::string>();
  else if (value.is_boolean()) text = value.get<bool>() ? "1" : "0";
  else text = numberText(value);
  out += '=';
  out += kv::net::percentEscape(text);
}

// Text for the failure message. Redirects are not followed, so a 3xx arrives here as "redirected";
// any other unlisted code, such as 418, becomes "unacceptable status".
const char* reasonPhrase(long status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 402: return "payment required";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 409: return "conflict";
    case 422: return "unprocessable entity";
    case 429: return "too many requests";
    case 500: return "internal server error";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timeout";
    default:
      if (status >= 300 && status < 400) return "redirected";
      return "unacceptable status";
  }
}

bool isAcceptedJSONType(const std::string& mime) {
  return mime == "application/json" || mime == "text/json" || mime == "text/javascript";
}

// A body of only whitespace counts as no reply instead of invalid JSON.
bool isBlank(const std::string& body) { return body.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

// ---- the HTTP client of one request ----------------------------------------

KTHTTPSessionManager::KTHTTPSessionManager(std::string baseURL) : baseURL_(std::move(baseURL)) {
  // "en-US;q=1, de;q=0.9": the preferred languages, best first.
  std::string languages;
  // At most six languages, with q falling by 0.1: "%.1g" turns 1.0 into "1" and 1.0-0.1*3 into
  // "0.7".
  auto preferred = kv::net::preferredLanguages();
  for (size_t i = 0; i < preferred.size() && i < 6; ++i) {
    if (i) languages += ", ";
    char q[16];
    snprintf(q, sizeof q, "%.1g", 1.0 - 0.1 * static_cast<double>(i));
    languages += preferred[i] + ";q=" + q;
  }
  // Added even when no language is preferred, then with an empty value.
  headers_.push_back({"Accept-Language", languages});
}

void KTHTTPSessionManager::setValueForHTTPHeaderField(const std::optional<std::string>& value,
                                                      const std::string& field) {
  if (value) kv::net::setHeader(headers_, field, *value);
  else kv::net::removeHeader(headers_, field);
}

// ---- settings ----------------------------------------------------------------

void KTRestfulBase::setupAPIKey(const std::string& key, const std::string& secret, const std::string& baseURL,
                                const std::string& accept, const std::string& userAgent) {
  // Only logs; the URL is still stored, and request refuses it at send time with
  // kErrorInsecureBaseURL.
  if (!kv::net::isSecureOrLoopbackUrl(baseURL))
    KV_LOG_ERROR("The API base URL %s is not HTTPS: requests to it will be refused", baseURL.c_str());
  std::lock_guard lock(g_mutex);
  // Replaces all five at once. Transports already built keep their copies, except Accept, which is
  // read per request.
  g_settings = Settings{key, secret, baseURL, accept, userAgent};
}

void KTRestfulBase::resetAPIKeyForTesting() {
  std::lock_guard lock(g_mutex);
  g_settings = Settings{};
}

KTRestfulBase::KTRestfulBase() {
  Settings s;
  {
    // Copies under the lock and checks after it, so the abort never happens while the mutex is
    // held.
    std::lock_guard lock(g_mutex);
    s = g_settings;
  }
  // Each setting must be present; an empty string still passes.
  if (!s.key || !s.secret || !s.baseURL || !s.accept || !s.userAgentPrefix) {
    KV_LOG_ERROR("Need set API_KEY & API_SECRECT ... firstly!");
    kv::log::flush();
    std::abort();
  }
  baseURL_ = *s.baseURL;
  // A missing version leaves nothing between the prefix and " (".
  const std::string version = NLUtility::appInfo("CFBundleVersion").value_or("");
  // "<prefix><version> (<system> <system version>, )": the last field is empty.
  userAgent_ = *s.userAgentPrefix + version + " (" + kv::foundation::DeviceInfo::systemName() + " " +
               kv::foundation::DeviceInfo::systemVersion() + ", )";
  apiKey_ = *s.key;
  apiSecret_ = *s.secret;
}

void KTRestfulBase::updateUserID(std::optional<std::string> userID, std::optional<std::string> userToken) {
  userID_ = std::move(userID);
  userToken_ = std::move(userToken);
}

// ---- requests ----------------------------------------------------------------

std::shared_ptr<KTHTTPSessionManager> KTRestfulBase::createHTTPSessionManager() const {
  // A new manager per request, so the headers follow the user id and token as they are at this
  // call.
  auto manager = std::make_shared<KTHTTPSessionManager>(baseURL_);
  configureHTTPHeaderForManager(*manager);
  return manager;
}

void KTRestfulBase::configureHTTPHeaderForManager(KTHTTPSessionManager& manager) const {
  manager.setValueForHTTPHeaderField(acceptValue(), "Accept");
  manager.setValueForHTTPHeaderField(userAgent_, "User-Agent");
  manager.setValueForHTTPHeaderField(apiKey_, "X-Kova-API-Key");
  manager.setValueForHTTPHeaderField(apiSecret_, "X-Kova-API-Secret");
  // With no user id or token, the header is left out; the manager is new, so no earlier value
  // remains.
  if (userID_) manager.setValueForHTTPHeaderField(userID_, "X-Kova-User-ID");
  if (userToken_) manager.setValueForHTTPHeaderField(userToken_, "X-Kova-User-Token");
  // Logged through the redacting log text, so the secret and token are not written plainly.
  KV_LOG_DEBUG("%s", headersLogText(manager.requestHeaders()).c_str());
}

std::string KTRestfulBase::queryStringFromParameters(const json& parameters) {
  std::string out;
  // A non-object gives an empty string.
  if (parameters.is_object()) appendPairs(out, "", parameters);
  return out;
}

KTTask KTRestfulBase::POST(const std::string& router, const std::optional<json>& parameters, Success success,
                           Failure failure) {
  return request("POST", router, parameters, std::move(success), std::move(failure));
}

KTTask KTRestfulBase::GET(const std::string& router, const std::optional<json>& parameters, Success success,
                          Failure failure) {
  return request("GET", router, parameters, std::move(success), std::move(failure));
}

KTTask KTRestfulBase::PATCH(const std::string& router, const std::optional<json>& parameters, Success success,
                            Failure failure) {
  return request("PATCH", router, parameters, std::move(success), std::move(failure));
}

KTTask KTRestfulBase::DELETE(const std::string& router, const std::optional<json>& parameters, Success success,
                             Failure failure) {
  return request("DELETE", router, parameters, std::move(success), std::move(failure));
}

KTTask KTRestfulBase::request(const char* method, const std::string& router, const std::optional<json>& parameters,
                              Success success, Failure failure) {
  auto manager = createHTTPSessionManager();
  // Formatted once and reused in the failure log line.
  const std::string paramsText = logText(parameters);
  KV_LOG_DEBUG("%s router: %s, parameters: %s", method, router.c_str(), paramsText.c_str());

  // Failures end here: one error line, then the failure block.
  auto fail = [router, paramsText, failure](const KTTask& task, const KTError& error) {
    KV_LOG_ERROR("router: %s, params: %s, %s", router.c_str(), paramsText.c_str(), error.description().c_str());
    if (failure) failure(task, error);
  };

  kv::net::HttpRequest req;
  req.method = method;
  req.headers = manager->requestHeaders();

  std::optional<KTError> refused;
  // Checks run in order: an insecure base URL, then a router that fails to resolve, then
  // parameters that are neither absent, null nor an object (an array is refused). The first hit
  // wins.
  if (!kv::net::isSecureOrLoopbackUrl(manager->baseURL())) {
    refused = KTError{kErrorDomain, kErrorInsecureBaseURL, "The API base URL is not HTTPS", {}};
  } else if (auto url = kv::net::resolveUrl(manager->baseURL(), router)) {
    req.url = *url;
  } else {
    refused = KTError{kErrorDomain, kErrorBadURL, "Bad router: " + router, {}};
  }
  if (!refused && parameters && !parameters->is_null() && !parameters->is_object())
    refused = KTError{kErrorDomain, kErrorBadParameters, "Parameters are not a dictionary", {}};
  // A refused request still yields a task, and its failure goes through the same fail path as
  // transport errors.
  if (refused)
    return kv::net::HttpClient::fail(std::move(req), *refused,
                                     [fail, refused](const KTTask& task) { fail(task, *refused); });

  if (parameters && !parameters->is_null()) {
    const std::string query = queryStringFromParameters(*parameters);
    const std::string m = method;
    // For query methods, router "casts?x=1" with {"p":2} becomes "casts?x=1&p=2"; an empty query
    // leaves the URL alone.
    if (m == "GET" || m == "DELETE" || m == "HEAD") {
      if (!query.empty()) req.url += (req.url.find('?') == std::string::npos ? "?" : "&") + query;
    } else {
      // A Content-Type already in the headers is kept. The body is the form text, even if empty.
      if (!kv::net::hasHeader(req.headers, "Content-Type"))
        req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      req.body = query;
    }
  }

  return kv::net::HttpClient::shared().start(std::move(req), [router, success, fail](const KTTask& task) {
    if (task->error()) {
      fail(task, *task->error());
      return;
    }
    const auto& response = *task->response();
    const std::string mime = response.mimeType();
    // Status is checked before content type, so a 404 with a JSON body fails with kErrorBadStatus
    // and the body is dropped.
    if (response.status < 200 || response.status > 299) {
      std::string text = "Request failed: " + std::string(reasonPhrase(response.status)) + " (" +
                         std::to_string(response.status) + ")";
      fail(task, KTError{kErrorDomain,
                         kErrorBadStatus,
                         text,
                         {{"status", std::to_string(response.status)}, {"content_type", mime}}});
      return;
    }
    // An empty body skips the type check, so a 204 with no Content-Type succeeds with no reply.
    if (!response.body.empty() && !isAcceptedJSONType(mime)) {
      fail(task, KTError{kErrorDomain,
                         kErrorUnacceptableContentType,
                         "Request failed: unacceptable content-type: " + (mime.empty() ? "(none)" : mime),
                         {{"status", std::to_string(response.status)}, {"content_type", mime}}});
      return;
    }
    std::optional<json> reply;
    // Blank bodies give success with nullopt, so success blocks must handle an absent reply.
    if (!isBlank(response.body)) {
      auto decoded = kv::foundation::parseJsonText(response.body);
      if (!decoded) {
        fail(task, KTError{kErrorDomain,
                           kErrorInvalidJSON,
                           "The reply is not valid JSON",
                           {{"status", std::to_string(response.status)}}});
        return;
      }
      reply = std::move(*decoded);
    }
    KV_LOG_VERBOSE("router: %s, %s", router.c_str(), logText(reply).c_str());
    if (success) success(task, reply);
  });
}
