// The stand-in service the login tests sign in to: on loopback with its own
// CA under root, seeded with the API key and two accounts (alice, and bob
// whose e-mail has blanks around it), logging into log.
#pragma once

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "tests/support/ServiceLog.h"
#include "tools/service/KovaService.h"

namespace kv::test {

inline constexpr const char* kLoginApiKey = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kLoginApiSecret = "fedcba9876543210fedcba9876543210";

inline std::unique_ptr<kv::service::KovaService> startLoginService(const std::filesystem::path& root, ServiceLog& log) {
  kv::service::ServiceOptions options;
  options.certDir = root / "service";
  options.streamsDir = root / "streams";
  options.ingest = false;
  options.log = log.sink();
  auto service = std::make_unique<kv::service::KovaService>(options);
  service->state().seed(nlohmann::json::parse(R"({
      "api_key": "0123456789abcdef0123456789abcdef", "api_secret": "fedcba9876543210fedcba9876543210",
      "servers": [{"id": "hk", "label": "Hong Kong", "region": "asia"}],
      "accounts": [
        {"id": "u-alice", "username": "alice", "email": "alice@example.com", "password": "secret", "token": "tok-alice"},
        {"id": "u-bob", "username": "bob", "email": " bob@example.com ", "password": "pw", "token": "tok-bob"}]})"));
  service->start();
  return service;
}

}  // namespace kv::test
