// The transport under every call of the service's REST API: the process's
// API settings, the user agent, the identification headers, form-encoded
// parameters, JSON replies, and a log line for every request and outcome
// (with passwords, tokens and the API secret redacted).
//
// Requests go only to an HTTPS base URL (plain HTTP is allowed to loopback
// hosts only, for local test services); redirects are never followed, so the
// headers that carry secrets never leave the API host.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/net/HttpClient.h"

// <arpa/nameser_compat.h> defines DELETE as a macro; the verb below is a method.
#ifdef DELETE
#undef DELETE
#endif

using KTError = kv::net::Error;
using KTTask = std::shared_ptr<kv::net::HttpTask>;

// The HTTP client of one request: the base URL and the headers of its
// request encoder. Every request gets a new one.
class KTHTTPSessionManager {
 public:
  // Starts with the client's own default headers ("Accept-Language" from
  // the user's preferred languages).
  explicit KTHTTPSessionManager(std::string baseURL);
  const std::string& baseURL() const { return baseURL_; }
  const kv::net::HttpHeaders& requestHeaders() const { return headers_; }
  // Sets the header, replacing the client's own value of that name; none removes it.
  void setValueForHTTPHeaderField(const std::optional<std::string>& value, const std::string& field);

 private:
  std::string baseURL_;
  kv::net::HttpHeaders headers_;
};

class KTRestfulBase {
 public:
  using Success = std::function<void(const KTTask& task, const std::optional<nlohmann::json>& reply)>;
  using Failure = std::function<void(const KTTask& task, const KTError& error)>;

  // Errors of the transport itself (a reply that is not accepted, a request
  // refused before sending); transport failures come with kv::net's domain.
  static constexpr const char* kErrorDomain = "KTRestfulBase";
  enum ErrorCode : long {
    kErrorBadStatus = -1011,  // status outside 200 to 299
    kErrorUnacceptableContentType = -1016,
    kErrorInsecureBaseURL = -1022,  // not HTTPS and not loopback
    kErrorBadURL = -1000,           // the router does not resolve against the base URL
    kErrorBadParameters = -1017,    // parameters that are not a JSON object
    kErrorInvalidJSON = 3840,
  };

  // Replaces the process's API settings; the application calls it once at
  // start-up, before any transport exists.
  static void setupAPIKey(const std::string& key, const std::string& secret, const std::string& baseURL,
                          const std::string& accept, const std::string& userAgent);
  // Clears the settings again (for tests).
  static void resetAPIKeyForTesting();

  // Needs every setting: creating one before setupAPIKey is a programming
  // error that logs "Need set API_KEY & API_SECRECT ... firstly!" and stops
  // the process.
  KTRestfulBase();
  virtual ~KTRestfulBase() = default;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& userAgent() const { return userAgent_; }
  const std::string& apiKey() const { return apiKey_; }
  const std::string& apiSecret() const { return apiSecret_; }
  const std::optional<std::string>& userID() const { return userID_; }
  const std::optional<std::string>& userToken() const { return userToken_; }

  // Sets both; none clears the header from later requests.
  void updateUserID(std::optional<std::string> userID, std::optional<std::string> userToken);

  // The router resolves against the base URL as a relative reference. GET
  // and DELETE parameters go in the query; POST and PATCH parameters form
  // an "application/x-www-form-urlencoded" body. Either block may be empty;
  // both run on the main queue.
  KTTask POST(const std::string& router, const std::optional<nlohmann::json>& parameters, Success success,
              Failure failure);
  KTTask GET(const std::string& router, const std::optional<nlohmann::json>& parameters, Success success,
             Failure failure);
  KTTask PATCH(const std::string& router, const std::optional<nlohmann::json>& parameters, Success success,
               Failure failure);
  KTTask DELETE(const std::string& router, const std::optional<nlohmann::json>& parameters, Success success,
                Failure failure);

  std::shared_ptr<KTHTTPSessionManager> createHTTPSessionManager() const;
  void configureHTTPHeaderForManager(KTHTTPSessionManager& manager) const;

  // The form encoding of parameters: pairs sorted by key, nested objects as
  // key[inner], lists as key[], values as text (numbers in decimal, flags as
  // 1 or 0), percent-escaped in UTF-8, joined with "&".
  static std::string queryStringFromParameters(const nlohmann::json& parameters);

 private:
  KTTask request(const char* method, const std::string& router, const std::optional<nlohmann::json>& parameters,
                 Success success, Failure failure);

  std::string baseURL_;
  std::string userAgent_;
  std::string apiKey_;
  std::string apiSecret_;
  std::optional<std::string> userID_;
  std::optional<std::string> userToken_;
};
