/*
 * Plays the browser in a loopback sign-in. open() records each URL and, unless the mode is
 * FailToOpen, starts a thread that runs that mode's sequence of GETs, recording every response as
 * a Visit. The mode is copied when open() is called, so setMode() affects only later opens.
 * running_ counts threads still working, for idle(); the destructor joins every thread started.
 */
#include "ScriptedBrowser.h"

#include "HttpsServer.h"  // httplib with TLS, as the servers use it

#include <regex>

namespace kv::test {

namespace {

struct Target {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string pathAndQuery;
};

bool split(const std::string& url, Target* out) {
  static const std::regex re(R"(^(https?)://(127\.0\.0\.1|localhost):(\d+)(/[^#]*)?)");
  std::smatch m;
  if (!std::regex_search(url, m, re)) return false;
  out->tls = m[1] == "https";
  out->host = m[2];
  out->port = std::stoi(m[3]);
  out->pathAndQuery = m[4].matched ? m[4].str() : "/";
  return true;
}

// Replaces the value of one query parameter.
std::string replaceParam(const std::string& url, const std::string& name, const std::string& value) {
  // Every occurrence is replaced and the rest of the query is kept. Example:
  // "?a=1&code_challenge=abc&b=2" keeps a and b.
  std::regex re("([?&]" + name + "=)[^&#]*");
  return std::regex_replace(url, re, "$1" + value);
}

}  // namespace

ScriptedBrowser::ScriptedBrowser(std::string caFile, Mode mode) : caFile_(std::move(caFile)), mode_(mode) {}

ScriptedBrowser::~ScriptedBrowser() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Threads are moved out under the lock and joined outside it, because each thread locks mutex_
    // as it finishes; joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ScriptedBrowser::setMode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

std::function<bool(const std::string&)> ScriptedBrowser::opener() {
  // The lambda captures this, so the browser must outlive every use of the function.
  return [this](const std::string& url) { return open(url); };
}

std::vector<std::string> ScriptedBrowser::openedUrls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<ScriptedBrowser::Visit> ScriptedBrowser::visits() const {
  std::lock_guard lock(mutex_);
  return visits_;
}

bool ScriptedBrowser::idle() const {
  std::lock_guard lock(mutex_);
  return running_ == 0;
}

bool ScriptedBrowser::open(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  // The URL is still recorded, but no thread starts and the opener reports failure.
  if (mode_ == Mode::FailToOpen) return false;
  ++running_;
  threads_.emplace_back([this, url, mode = mode_] {
    run(url, mode);
    std::lock_guard lock(mutex_);
    --running_;
  });
  return true;
}

void ScriptedBrowser::record(Visit visit) {
  std::lock_guard lock(mutex_);
  visits_.push_back(std::move(visit));
}

ScriptedBrowser::Visit ScriptedBrowser::get(const std::string& url) const {
  Visit v;
  v.url = url;
  Target t;
  // A URL that split() rejects yields a Visit with status -1 and no request made.
  if (!split(url, &t)) return v;
  httplib::Result res{nullptr, httplib::Error::Unknown};
  if (t.tls) {
    httplib::SSLClient client(t.host, t.port);
    client.set_ca_cert_path(caFile_.c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(20);
    client.set_read_timeout(20);
    res = client.Get(t.pathAndQuery.c_str());
  } else {
    httplib::Client client(t.host, t.port);
    client.set_connection_timeout(20);
    client.set_read_timeout(20);
    res = client.Get(t.pathAndQuery.c_str());
  }
  // On a connection failure, status stays -1 and body and location stay empty.
  if (res) {
    v.status = res->status;
    v.body = res->body;
    v.location = res->get_header_value("Location");
  }
  return v;
}

void ScriptedBrowser::run(std::string url, Mode mode) {
  if (mode == Mode::TamperChallenge)
    url = replaceParam(url, "code_challenge", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  Visit page = get(url);
  record(page);
  // Abandon stops after the authorization page; so does a response without a Location header.
  if (mode == Mode::Abandon || page.location.empty()) return;
  if (mode == Mode::ForgeThenFollow || mode == Mode::ForgeOnly) {
    // Another page sends the browser to the listener with a code and a
    // state of its own.
    auto forged = page.location.substr(0, page.location.find('?')) + "?code=forged-code&state=forged-state";
    record(get(forged));
    if (mode == Mode::ForgeOnly) return;
  }
  record(get(page.location));
}

}  // namespace kv::test
