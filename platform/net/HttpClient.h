// The HTTP client: libcurl's multi interface driven by one worker thread of
// the process; every completion is delivered on the main queue. TLS peers
// and host names are always checked (against the system's CA bundle, or
// against one CA file when set), redirects are never followed (a 3xx is
// handed back as it is) and every request has a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::net {

// An error value: a domain, a code and a text, with optional details.
struct Error {
  std::string domain;
  long code = 0;
  std::string message;
  std::map<std::string, std::string> userInfo;

  std::string description() const;  // "domain code: message"
};

// Errors of this layer (domain kErrorDomain): libcurl's own codes for
// transport failures (connect, TLS, time-out, ...) and these.
inline constexpr const char* kErrorDomain = "kv.net";
enum ErrorCode : long {
  kErrorCancelled = -999,
  kErrorBadURL = -1000,
  kErrorResponseTooLarge = -1103,
  kErrorBadHeader = -1104,  // a header name or value with a line break
};

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The last value of the header (names compare case-insensitively), or "".
std::string headerValue(const HttpHeaders& headers, std::string_view name);
bool hasHeader(const HttpHeaders& headers, std::string_view name);
// Replaces every header of that name by one with the value.
void setHeader(HttpHeaders& headers, std::string name, std::string value);
void removeHeader(HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;       // none: no body at all
  std::chrono::milliseconds timeout{0};  // 0: the client's default
};

struct HttpResponse {
  long status = 0;
  std::string url;
  HttpHeaders headers;
  std::string body;

  std::string header(std::string_view name) const { return headerValue(headers, name); }
  // The media type of "Content-Type", lower-case, without parameters.
  std::string mimeType() const;
};

class HttpClient;
class HttpTask;
struct HttpClientImpl;

// What a streaming request hands over on the main queue as the reply
// arrives, before its completion: the status line and headers once (then in
// task->response()), then each piece of the body in order. Nothing runs
// after the task was cancelled.
struct HttpStreamHandlers {
  std::function<void(const std::shared_ptr<HttpTask>&)> response;
  std::function<void(const std::shared_ptr<HttpTask>&, std::string chunk)> data;
};

// One request. Its response and error are set on the main queue just before
// the completion runs, so main-thread code may read them without a lock.
class HttpTask {
 public:
  uint64_t identifier() const { return id_; }
  const HttpRequest& request() const { return request_; }
  // The reply's status line and headers, when the server sent them.
  const std::optional<HttpResponse>& response() const { return response_; }
  // Set when the transfer failed (connection, TLS, time-out, cancel).
  const std::optional<Error>& error() const { return error_; }
  bool finished() const { return finished_; }
  // Ends the transfer; the completion still runs, with a cancel error.
  void cancel();
  // Started with HttpClient::startStreaming.
  bool streaming() const { return stream_ != nullptr; }

 private:
  friend class HttpClient;
  friend struct HttpClientImpl;
  HttpTask(uint64_t id, HttpRequest request) : id_(id), request_(std::move(request)) {}
  uint64_t id_;
  HttpRequest request_;
  std::optional<HttpResponse> response_;
  std::optional<Error> error_;
  bool finished_ = false;
  std::atomic<bool> cancelRequested_{false};
  // Streaming requests only.
  std::shared_ptr<HttpStreamHandlers> stream_;
  std::chrono::milliseconds idleTimeout_{0};
  std::weak_ptr<HttpClientImpl> client_;
};

class HttpClient {
 public:
  using Completion = std::function<void(const std::shared_ptr<HttpTask>&)>;

  // The process's client (its worker starts on first use).
  static HttpClient& shared();

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request; the completion runs on the main queue once.
  std::shared_ptr<HttpTask> start(HttpRequest request, Completion completion);
  // A request whose reply may last (an event stream): its body is not kept
  // nor capped but handed over piece by piece; in place of a total time-out
  // it fails (with curl's time-out code) once nothing has arrived for
  // idleTimeout, connecting included.
  std::shared_ptr<HttpTask> startStreaming(HttpRequest request, std::chrono::milliseconds idleTimeout,
                                           HttpStreamHandlers handlers, Completion completion);
  // A task that is never sent: it completes with the error on the main
  // queue, as a failed request would (for requests refused before sending).
  static std::shared_ptr<HttpTask> fail(HttpRequest request, Error error, Completion completion);

  // Trusts only the CAs of this PEM file instead of the system's bundle;
  // "" restores the system's bundle. Applies to requests started later.
  static void setCAFile(std::string path);
  static std::string caFile();
  // The time-out of a request that sets none.
  static constexpr std::chrono::milliseconds kDefaultTimeout{60000};
  // Replies larger than this fail with kErrorResponseTooLarge.
  static constexpr size_t kMaxResponseBytes = 32u << 20;

 private:
  std::shared_ptr<HttpTask> enqueue(std::shared_ptr<HttpTask> task, Completion completion);
  using Impl = HttpClientImpl;
  std::shared_ptr<Impl> impl_;
};

// The user's preferred languages, most preferred first, as language tags
// ("en-US", "de"), from LANGUAGE, LC_ALL, LC_MESSAGES and LANG; ["en"] when
// none is set or the locale is C/POSIX.
std::vector<std::string> preferredLanguages();

}  // namespace kv::net
