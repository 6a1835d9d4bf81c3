// An HTTPS server on 127.0.0.1 for tests (cpp-httplib with OpenSSL), with a
// certificate of the test CA by default. Register handlers on server(),
// then start(); every request it handled is recorded (through the server's
// post-routing handler: do not replace it).
// Tests that use it link PkgConfig::HTTPLIB.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
// <arpa/nameser_compat.h>, pulled in by httplib, defines DELETE as a macro,
// which would rename every method of that name after this point.
#ifdef DELETE
#undef DELETE
#endif

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, still percent-escaped
  std::string path;    // decoded path
  httplib::Headers headers;
  std::string body;

  bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // The raw query ("" when none).
  std::string query() const {
    auto q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
};

class HttpsServer {
 public:
  // With the shared test CA's server certificate (for 127.0.0.1 and localhost).
  HttpsServer();
  HttpsServer(const std::string& certFile, const std::string& keyFile);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds an ephemeral port of the loopback address and serves on a thread
  // of its own; returns once it accepts connections.
  void start(const std::string& host = "127.0.0.1");
  void stop();
  int port() const { return port_; }
  // "https://<host>:<port>" followed by the path.
  std::string url(const std::string& path = "") const;

  std::vector<RecordedRequest> requests() const;
  RecordedRequest lastRequest() const;
  void clearRequests();

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace kv::test
