// The stand-in service's REST API over HTTPS on 127.0.0.1: every request is
// taken apart (path segments decoded one by one, query and form pairs) and
// answered by ServiceState.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace kv::service {

class ServiceState;

class RestServer {
 public:
  using AccessLog = std::function<void(const std::string& line)>;
  // Throws std::runtime_error when the certificate cannot be loaded.
  RestServer(ServiceState& state, const std::string& certFile, const std::string& keyFile, AccessLog log = nullptr);
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // Binds 127.0.0.1 (port 0: any free port) and serves on a thread of its own.
  // Returns the port; throws std::runtime_error when it cannot bind.
  int start(int port = 0);
  void stop();
  int port() const { return port_; }

 private:
  ServiceState& state_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kv::service
