#include "tools/service/RestServer.h"

#include <cctype>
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

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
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
      for (auto& [k, v] : parseForm(req.body)) r.params[k] = v;
    Reply reply = state_.handle(r);
    res.status = reply.status;
    if (!reply.body.is_null()) res.set_content(reply.body.dump(), "application/json; charset=utf-8");
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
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
  if (port == 0)
    port_ = server_->bind_to_any_port("127.0.0.1");
  else
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  // The socket already listens after binding: early connections wait in its
  // backlog until the loop runs.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return port_;
}

void RestServer::stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kv::service
