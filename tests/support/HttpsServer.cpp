/*
 * Wraps a cpp-httplib SSL server that tests start on a loopback port and then ask for the requests
 * it has seen. The constructor loads the certificate and key, and installs a post-routing handler
 * that appends each request to a list guarded by mutex_. start() binds, runs the listen loop on
 * thread_ and waits for it to run; stop() ends and joins it, and the destructor calls stop(). The
 * accessors copy the list under the lock because the handler fills it from the server thread.
 */
#include "HttpsServer.h"

#include <chrono>
#include <stdexcept>

#include "TestCA.h"

namespace kv::test {

HttpsServer::HttpsServer() : HttpsServer(TestCA::shared().certFile(), TestCA::shared().keyFile()) {}

HttpsServer::HttpsServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("HttpsServer: cannot load " + certFile);
  // Recorded before the reply is written, so a client that has its reply
  // finds its request here.
  server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.target, req.path, req.headers, req.body});
  });
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::start(const std::string& host) {
  // Only hosts spelled with a leading "127." pass, so "localhost" is refused and the server never
  // listens beyond loopback.
  if (!host.starts_with("127.")) throw std::runtime_error("HttpsServer: loopback addresses only");
  host_ = host;
  // bind_to_any_port chooses an ephemeral port; it is kept so url() can name it.
  port_ = server_->bind_to_any_port(host);
  if (port_ <= 0) throw std::runtime_error("HttpsServer: cannot bind " + host);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 500 × 10 ms = 5 s for the loop to run, and returns without error even if it
  // never does.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void HttpsServer::stop() {
  // The thread is joinable only after start(), so stop() before start() or a second stop() does
  // nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RecordedRequest HttpsServer::lastRequest() const {
  std::lock_guard lock(mutex_);
  // With nothing recorded this gives a default RecordedRequest with every field empty.
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void HttpsServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace kv::test
