// A small HTTPS client for the stand-in service's tests: verifies the server
// against the given CA and returns status and decoded JSON.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kv::test {

struct ServiceReply {
  int status = -1;  // -1: no response (connection or TLS failure)
  nlohmann::json body;
  std::string contentType;
};

class ServiceClient {
 public:
  ServiceClient(const std::string& host, int port, const std::string& caFile)
      : client_(std::make_unique<httplib::SSLClient>(host, port)) {
    client_->set_ca_cert_path(caFile.c_str());
    client_->enable_server_certificate_verification(true);
    client_->set_url_encode(false);  // paths are sent exactly as the tests write them
    client_->set_connection_timeout(10, 0);
    client_->set_read_timeout(10, 0);
  }

  void setUser(const std::string& id, const std::string& token) {
    headers_.erase("X-Kova-User-ID");
    headers_.erase("X-Kova-User-Token");
    if (!id.empty()) headers_.emplace("X-Kova-User-ID", id);
    if (!token.empty()) headers_.emplace("X-Kova-User-Token", token);
  }
  void setHeader(const std::string& name, const std::string& value) {
    headers_.erase(name);
    headers_.emplace(name, value);
  }

  // body: a form-encoded text for POST and PATCH ("" for none).
  ServiceReply send(const std::string& method, const std::string& path, const std::string& body = "") {
    const char* form = "application/x-www-form-urlencoded";
    auto call = [&]() -> httplib::Result {
      if (method == "POST") return client_->Post(path.c_str(), headers_, body, form);
      if (method == "PATCH") return client_->Patch(path.c_str(), headers_, body, form);
      if (method == "DELETE") return client_->Delete(path.c_str(), headers_);
      return client_->Get(path.c_str(), headers_);
    };
    httplib::Result res = call();
    ServiceReply reply;
    if (!res) return reply;
    reply.status = res->status;
    reply.contentType = res->get_header_value("Content-Type");
    if (!res->body.empty()) reply.body = nlohmann::json::parse(res->body, nullptr, false);
    return reply;
  }

 private:
  std::unique_ptr<httplib::SSLClient> client_;
  httplib::Headers headers_;
};

}  // namespace kv::test
