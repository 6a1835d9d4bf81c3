/*
 * Runs HTTP requests on one worker thread that drives a libcurl multi handle, and hands results to
 * the main queue. start() and startStreaming() build an HttpTask, and enqueue() puts a Transfer on
 * pending under the mutex and wakes the worker; run() moves pending transfers into curl, applies
 * cancels, reaps finished transfers and ends idle streams. Curl's callbacks fill the Transfer's
 * response or, for streams, post the head and each body piece; finish() posts the outcome, and the
 * main thread sets the task's result before calling the completion. Tasks reach their client only
 * through a weak link, used by cancel().
 */
#include "platform/net/HttpClient.h"

#include "platform/net/TlsLibraries.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/Log.h"

namespace kv::net {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Trailing CR and LF go too, so header lines from curl lose their line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Guards g_caFile, which the worker reads each time a transfer is added.
std::mutex g_settingsMutex;
std::string g_caFile;

}  // namespace

std::string Error::description() const { return domain + " " + std::to_string(code) + ": " + message; }

// The last matching header wins; "" both when there is none and when it is empty, so hasHeader
// tells the two apart.
std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  std::string value;
  for (auto& h : headers)
    if (equalsIgnoreCase(h.name, name)) value = h.value;
  return value;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](auto& h) { return equalsIgnoreCase(h.name, name); });
}

void removeHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](auto& h) { return equalsIgnoreCase(h.name, name); });
}

// Every case-insensitive match is removed first, so the header appears once, at the end.
void setHeader(HttpHeaders& headers, std::string name, std::string value) {
  removeHeader(headers, name);
  headers.push_back({std::move(name), std::move(value)});
}

std::string HttpResponse::mimeType() const {
  const std::string contentType = header("Content-Type");
  // Example: "Text/HTML; charset=utf-8" gives "text/html".
  std::string type(trim(std::string_view(contentType).substr(0, contentType.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

// One transfer in flight; owned by the worker thread.
struct Transfer {
  std::shared_ptr<HttpTask> task;
  HttpClient::Completion completion;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpResponse response;
  // Set by onBody when the body passed kMaxResponseBytes; finish() turns it into
  // kErrorResponseTooLarge.
  bool tooLarge = false;
  // Streaming: when a byte last arrived, and whether the head went out.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  bool headDelivered = false;
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }
};

struct HttpClientImpl {
  // Guards pending, cancels and stopping, which callers on other threads write and run() takes in
  // one swap.
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> pending;  // started, not yet handed to curl
  std::vector<uint64_t> cancels;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::thread worker;
  std::atomic<uint64_t> nextId{1};

  // Worker-thread only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;

  void wake() {
    // Interrupts curl_multi_poll in run(), so new transfers and cancels are seen without waiting
    // for its time-out.
    if (multi) curl_multi_wakeup(multi);
  }
  void requestCancel(uint64_t id) {
    {
      std::lock_guard lock(mutex);
      cancels.push_back(id);
    }
    wake();
  }
  void run();
  void addTransfer(std::unique_ptr<Transfer> t);
  // Streaming: the status line and headers once, then each piece of body,
  // to the main queue.
  static void deliverHead(Transfer* t);
  static void deliverChunk(Transfer* t, std::string chunk);
  void finish(std::unique_ptr<Transfer> t, CURLcode result, bool cancelled);
};

namespace {

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A stream's body has no size cap here; each piece goes to the main queue as it comes, after the
  // head.
  if (t->task->streaming()) {
    t->lastActivity = std::chrono::steady_clock::now();
    HttpClientImpl::deliverHead(t);
    HttpClientImpl::deliverChunk(t, std::string(data, n));
    return n;
  }
  if (t->response.body.size() + n > HttpClient::kMaxResponseBytes) {
    t->tooLarge = true;
    // Any count other than n makes curl end the transfer with a write error.
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line = trim(std::string_view(data, n));
  if (t->task->streaming()) {
    t->lastActivity = std::chrono::steady_clock::now();
    // curl passes the status line, each header and the blank line that ends the head one at a
    // time.
    if (line.empty()) HttpClientImpl::deliverHead(t);  // the blank line ends the head
  }
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply): earlier headers are not this reply's.
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->response.headers.push_back(
        {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return n;
}

}  // namespace

void HttpClientImpl::deliverHead(Transfer* t) {
  if (t->headDelivered) return;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // The blank line after a 1xx head would otherwise deliver it; the head waits for the final
  // status.
  if (status < 200) return;  // an interim reply; the real one follows
  t->headDelivered = true;
  HttpResponse head;
  head.status = status;
  head.url = t->task->request().url;
  head.headers = t->response.headers;
  kv::dispatch::postMain([task = t->task, head = std::move(head)]() mutable {
    // Checked on the main thread, so no handler runs after cancel() or after the completion has
    // run.
    if (task->cancelRequested_ || task->finished_) return;
    task->response_ = std::move(head);
    if (task->stream_->response) task->stream_->response(task);
  });
}

void HttpClientImpl::deliverChunk(Transfer* t, std::string chunk) {
  kv::dispatch::postMain([task = t->task, chunk = std::move(chunk)]() mutable {
    if (task->cancelRequested_ || task->finished_) return;
    if (task->stream_->data) task->stream_->data(task, std::move(chunk));
  });
}

namespace {
// libcurl's sockets, made close-on-exec as they are created.
curl_socket_t openSocketCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
  // Sockets then do not reach programs that this process starts with exec.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}
}  // namespace

void HttpClientImpl::addTransfer(std::unique_ptr<Transfer> t) {
  // Runs on the worker thread; the CA file is copied under the lock so a later setCAFile() only
  // affects later transfers.
  const HttpRequest& req = t->task->request();
  std::string caFile;
  std::chrono::milliseconds timeout = HttpClient::kDefaultTimeout;
  {
    std::lock_guard lock(g_settingsMutex);
    caFile = g_caFile;
  }
  // A time-out of zero or less in the request means the client's default.
  if (req.timeout.count() > 0) timeout = req.timeout;

  CURL* e = curl_easy_init();
  if (!e) {
    // With no easy handle, finish() finds no status and reports only the error.
    finish(std::move(t), CURLE_FAILED_INIT, false);
    return;
  }
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocketCloseOnExec);
  // Other schemes fail as unsupported, which finish() reports as kErrorBadURL.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // NOSIGNAL keeps curl from using signals for its time-outs on this worker thread.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed: a 3xx reply comes back as it is.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  // A total time-out of zero means none; only connecting is bounded here, and silence later is
  // ended by run().
  if (t->task->stream_) {
    // Bounded by the idle check of the worker instead.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->task->idleTimeout_.count()));
    t->lastActivity = std::chrono::steady_clock::now();
  } else {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }
  // Each request has its own connection, as each has its own client.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  // The Transfer moves only as a unique_ptr, so this address stays valid for as long as curl holds
  // the handle.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());

  const std::string& m = req.method;
  // GET without a body and HEAD use curl's own modes; any other method is sent as given, with a
  // body when it has one or is POST.
  if (m == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (req.body || m == "POST") {
      // The size is set before the data so a body holding zero bytes is not cut short; the body
      // stays alive through the task that the Transfer holds.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->size() : 0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
    }
  }

  for (auto& h : req.headers) {
    std::string line = h.name + ": " + h.value;
    if (h.value.empty()) line = h.name + ";";  // curl's form for a header with an empty value
    t->headerList = curl_slist_append(t->headerList, line.c_str());
  }
  // curl would add these on its own: a form content type on every POST and
  // "Expect: 100-continue" on large bodies. Only what the caller set goes out.
  if (!hasHeader(req.headers, "Content-Type")) t->headerList = curl_slist_append(t->headerList, "Content-Type:");
  if (!hasHeader(req.headers, "Expect")) t->headerList = curl_slist_append(t->headerList, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);

  CURLMcode mc = curl_multi_add_handle(multi, e);
  if (mc != CURLM_OK) {
    finish(std::move(t), CURLE_FAILED_INIT, false);
    return;
  }
  // From here the Transfer belongs to active until finish() takes it.
  active.emplace(e, std::move(t));
}

void HttpClientImpl::finish(std::unique_ptr<Transfer> t, CURLcode result, bool cancelled) {
  std::optional<HttpResponse> response;
  std::optional<Error> error;
  long status = 0;
  if (t->easy) {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url) t->response.url = url;
  }
  // A response is kept whenever a status arrived, so an error can come with it; a reply over the
  // cap, for example, keeps its status and the body read so far next to kErrorResponseTooLarge.
  if (status > 0) {
    t->response.status = status;
    response = std::move(t->response);
  }
  // Cancelling outranks a size error, which outranks curl's result; an HTTP error status with
  // CURLE_OK is not an error here.
  if (cancelled) {
    error = Error{kErrorDomain, kErrorCancelled, "cancelled", {}};
  } else if (t->tooLarge) {
    error = Error{kErrorDomain, kErrorResponseTooLarge, "the reply is too large", {}};
  } else if (result != CURLE_OK) {
    std::string text = t->errbuf[0] ? t->errbuf : curl_easy_strerror(result);
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL)
      error = Error{kErrorDomain, kErrorBadURL, text, {{"curl_code", std::to_string(result)}}};
    else error = Error{kErrorDomain, static_cast<long>(result), text, {}};
  }
  // Taken out before t is destroyed; the handle leaves the multi handle first because the
  // Transfer's destructor cleans it up.
  auto task = std::move(t->task);
  auto completion = std::move(t->completion);
  if (t->easy && multi) curl_multi_remove_handle(multi, t->easy);
  t.reset();
  // Moved, not copied: what the completion holds belongs to the main thread
  // and must end there, never in a copy this thread drops after posting.
  kv::dispatch::postMain(
      [task, completion = std::move(completion), response = std::move(response), error = std::move(error)]() mutable {
        task->response_ = std::move(response);
        task->error_ = std::move(error);
        task->finished_ = true;
        if (completion) completion(task);
      });
}

void HttpClientImpl::run() {
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> adds;
    std::vector<uint64_t> cancelIds;
    bool stop;
    {
      std::lock_guard lock(mutex);
      // Swapped out under the lock so transfers are started and finished without holding it.
      adds.swap(pending);
      cancelIds.swap(cancels);
      stop = stopping;
    }
    for (auto& t : adds) {
      // A transfer cancelled before it reached curl never starts and completes as cancelled.
      if (stop || t->task->cancelRequested_) {
        finish(std::move(t), CURLE_OK, true);
      } else {
        addTransfer(std::move(t));
      }
    }
    if (stop) {
      // On stop every transfer still running completes as cancelled before the thread ends; the
      // destructor then cleans up the multi handle.
      while (!active.empty()) {
        auto node = active.extract(active.begin());
        finish(std::move(node.mapped()), CURLE_OK, true);
      }
      return;
    }
    for (uint64_t id : cancelIds) {
      for (auto it = active.begin(); it != active.end(); ++it) {
        // A cancel whose transfer has already finished matches nothing and is dropped.
        if (it->second->task->identifier() == id) {
          auto t = std::move(it->second);
          active.erase(it);
          finish(std::move(t), CURLE_OK, true);
          break;
        }
      }
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // Transfers that curl reports done are completed with curl's result.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      CURLcode result = msg->data.result;
      auto t = std::move(it->second);
      active.erase(it);
      finish(std::move(t), result, false);
    }
    // Streams that went quiet for longer than their idle time-out end here.
    auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(1000);
    for (auto it = active.begin(); it != active.end();) {
      Transfer* t = it->second.get();
      if (!t->task->stream_) {
        ++it;
        continue;
      }
      auto due = t->lastActivity + t->task->idleTimeout_;
      if (due <= now) {
        auto owned = std::move(it->second);
        it = active.erase(it);
        // finish() uses this text instead of curl's own, because errbuf is no longer empty.
        snprintf(owned->errbuf, sizeof owned->errbuf, "no data for %lld ms",
                 static_cast<long long>(owned->task->idleTimeout_.count()));
        finish(std::move(owned), CURLE_OPERATION_TIMEDOUT, false);
        continue;
      }
      // The poll waits at most 1000 ms, less when a stream is due sooner. Example: idle time 30000
      // ms with the last byte 29500 ms ago gives 500 + 1 = 501 ms, waking just after it is due.
      wait = std::min(wait,
                      std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1));
      ++it;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

HttpClient& HttpClient::shared() {
  // One client for the whole process, made on first use.
  static HttpClient client;
  return client;
}

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {
  initializeTlsLibraries();  // a program that did not at start
  impl_->multi = curl_multi_init();
  // The worker gets a raw pointer; the destructor joins it before impl_ can go away.
  impl_->worker = std::thread([impl = impl_.get()] {
    kv::dispatch::nameCurrentThread("kv-http");
    impl->run();
  });
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock so enqueue() either queues before the worker sees it or completes the
    // task as cancelled itself.
    impl_->stopping = true;
  }
  impl_->wake();
  if (impl_->worker.joinable()) impl_->worker.join();
  // Only after the join, so the worker no longer uses the multi handle.
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

namespace {

// curl sends header lines as given: a line break inside a name or value
// (from a reply, a setting) would add request lines of its own.
bool holdsLineBreak(const HttpHeaders& headers) {
  return std::any_of(headers.begin(), headers.end(), [](auto& h) {
    return h.name.find_first_of("\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos;
  });
}

Error badHeaderError() { return Error{kErrorDomain, kErrorBadHeader, "a header name or value holds a line break", {}}; }

}  // namespace

std::shared_ptr<HttpTask> HttpClient::start(HttpRequest request, Completion completion) {
  // Such a request never reaches the worker; it fails on the main queue with kErrorBadHeader.
  if (holdsLineBreak(request.headers)) return fail(std::move(request), badHeaderError(), std::move(completion));
  const uint64_t id = impl_->nextId++;
  std::shared_ptr<HttpTask> task(new HttpTask(id, std::move(request)));
  return enqueue(std::move(task), std::move(completion));
}

std::shared_ptr<HttpTask> HttpClient::startStreaming(HttpRequest request, std::chrono::milliseconds idleTimeout,
                                                     HttpStreamHandlers handlers, Completion completion) {
  if (holdsLineBreak(request.headers)) return fail(std::move(request), badHeaderError(), std::move(completion));
  const uint64_t id = impl_->nextId++;
  std::shared_ptr<HttpTask> task(new HttpTask(id, std::move(request)));
  task->stream_ = std::make_shared<HttpStreamHandlers>(std::move(handlers));
  // An idle time of zero or less means the client's default time-out.
  task->idleTimeout_ = idleTimeout.count() > 0 ? idleTimeout : kDefaultTimeout;
  return enqueue(std::move(task), std::move(completion));
}

std::shared_ptr<HttpTask> HttpClient::enqueue(std::shared_ptr<HttpTask> task, Completion completion) {
  // A weak link: cancel() after the client is gone does nothing.
  task->client_ = impl_;
  auto t = std::make_unique<Transfer>();
  t->task = task;
  t->completion = std::move(completion);
  bool stopping;
  {
    std::lock_guard lock(impl_->mutex);
    stopping = impl_->stopping;
    if (!stopping) impl_->pending.push_back(std::move(t));
  }
  // A client that is stopping completes the task as cancelled on the main queue instead of
  // queueing it.
  if (stopping) {
    kv::dispatch::postMain([task, completion = std::move(t->completion)] {
      task->error_ = Error{kErrorDomain, kErrorCancelled, "cancelled", {}};
      task->finished_ = true;
      if (completion) completion(task);
    });
  } else {
    impl_->wake();
  }
  return task;
}

std::shared_ptr<HttpTask> HttpClient::fail(HttpRequest request, Error error, Completion completion) {
  // Failed tasks take ids from 2^62 upward, apart from the client's own counter that starts at 1.
  static std::atomic<uint64_t> nextFailedId{1ull << 62};
  std::shared_ptr<HttpTask> task(new HttpTask(nextFailedId++, std::move(request)));
  // Marked as cancelled so cancel() on it returns at once.
  task->cancelRequested_ = true;
  kv::dispatch::postMain([task, error = std::move(error), completion = std::move(completion)] {
    task->error_ = error;
    task->finished_ = true;
    if (completion) completion(task);
  });
  return task;
}

void HttpTask::cancel() {
  // Only the first call sends a cancel to the worker.
  if (cancelRequested_.exchange(true)) return;
  if (auto impl = client_.lock()) impl->requestCancel(id_);
}

void HttpClient::setCAFile(std::string path) {
  std::lock_guard lock(g_settingsMutex);
  // Applies to transfers the worker adds from now on; ones already running keep their file.
  g_caFile = std::move(path);
}

std::string HttpClient::caFile() {
  std::lock_guard lock(g_settingsMutex);
  return g_caFile;
}

namespace {

// "en_US.UTF-8" -> "en-US"; "" for C and POSIX.
std::string languageTag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return "";
  std::string tag(locale);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

}  // namespace

// Example: LANGUAGE="fr:de" with LANG="en_US.UTF-8" gives fr, de, en-US; with LANG=C, LANGUAGE is
// ignored and the list is just "en". Repeated tags are kept once.
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&](std::string tag) {
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  // LANGUAGE is a priority list, honoured only with a real locale set.
  const char* all = getenv("LC_ALL");
  const char* messages = getenv("LC_MESSAGES");
  const char* lang = getenv("LANG");
  // LC_ALL comes first, then LC_MESSAGES, then LANG; empty values are passed over.
  std::string primary = all && *all ? all : messages && *messages ? messages : lang ? lang : "";
  if (const char* language = getenv("LANGUAGE"); language && *language && !languageTag(primary).empty()) {
    std::string_view list(language);
    while (!list.empty()) {
      auto colon = list.find(':');
      add(languageTag(list.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  add(languageTag(primary));
  if (out.empty()) out.push_back("en");
  return out;
}

}  // namespace kv::net
