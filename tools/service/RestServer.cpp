#include "tools/service/RestServer.h"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <httplib.h>

#include "tools/service/ServiceState.h"

namespace kv::service {

RestServer::RestServer(ServiceState& state, const std::string& certFile, const std::string& keyFile, AccessLog log)
    : state_(state), server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("cannot load the certificate " + certFile + " and key " + keyFile);
  // Short keep-alive so that stop() does not wait on idle connections.
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(10, 0);
  server_->set_payload_max_length(8 * 1024 * 1024);

  auto handle = [this](const httplib::Request& req, httplib::Response& res, const std::string& body) {
    ApiRequest r;
    r.method = req.method;
    // The raw target, not httplib's decoded path: an escaped "/" inside an
    // argument must stay inside its segment.
    const std::string& target = req.target.empty() ? req.path : req.target;
    size_t q = target.find('?');
    r.segments = splitPath(target.substr(0, q));
    if (q != std::string::npos) r.params = parseForm(target.substr(q + 1));
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[lower] = value;
    }
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
      for (auto& [k, v] : parseForm(body)) r.params[k] = v;
    Reply reply = state_.handle(r);
    res.status = reply.status;
    if (!reply.body.is_null()) res.set_content(reply.body.dump(), "application/json; charset=utf-8");
  };
  // A request without Content-Length or Transfer-Encoding has no body
  // (RFC 9112, 6.3). httplib would otherwise wait for the connection to
  // close before answering a bodiless PATCH or DELETE, so the body is read
  // here, only when there is one.
  auto withBody = [handle](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      reader([&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
    }
    handle(req, res, body);
  };
  server_->Get(".*", [handle](const httplib::Request& req, httplib::Response& res) { handle(req, res, req.body); });
  server_->Post(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Delete(".*", withBody);
  // No route of the API takes PUT: it is refused here, before the key check.
  server_->Put(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content("{\"error\":\"Method not allowed\"}", "application/json");
  });
  if (log) {
    // Method, path and status only: bodies carry passwords and tokens.
    server_->set_logger([log](const httplib::Request& req, const httplib::Response& res) {
      const std::string& target = req.target.empty() ? req.path : req.target;
      log(req.method + " " + target.substr(0, target.find('?')) + " " + std::to_string(res.status));
    });
  }
}

RestServer::~RestServer() { stop(); }

int RestServer::start(int port) {
  if (port == 0) port_ = server_->bind_to_any_port("127.0.0.1");
  else port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  // The socket already listens after binding: early connections wait in its
  // backlog until the loop runs.
  auto loopEnded = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, loopEnded] {
    // httplib's worker threads start from this one and carry its name.
    pthread_setname_np(pthread_self(), "kv-rest");
    server_->listen_after_bind();
    *loopEnded = true;
  });
  // httplib's stop() does nothing until the loop runs: a stop that came
  // before it would leave the loop waiting in accept() and stop() joining it
  // for good. So the server is handed out only once the loop has begun.
  while (!server_->is_running() && !*loopEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void RestServer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kv::service
