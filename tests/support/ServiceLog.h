// What the stand-in service (tools/service) answered, as its log lines tell
// it, and the accounts and servers most tests of it sign in with. Header
// only: the support library does not link the service.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::test {

// The service's log, kept for a test: every line of an answered request
// begins with its method and path. Filled from the service's threads.
class ServiceLog {
 public:
  // For ServiceOptions::log; the log must outlive the service.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    };
  }
  // Requests the service has answered whose method and path begin so.
  int served(const std::string& methodAndPath) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.rfind(methodAndPath + " ", 0) == 0 ? 1 : 0;
    return n;
  }
  // Every line so far.
  int answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int(lines_.size());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Two streaming servers (hk in asia, fra in europe) and two accounts: alice
// (email and password, a display name) and bob (user name and password, a
// weibo sign-in).
inline nlohmann::json twoAccountsSeed() {
  return nlohmann::json::parse(R"({
      "servers": [{"id": "hk", "label": "Hong Kong", "region": "asia"},
                  {"id": "fra", "label": "Frankfurt", "region": "europe"}],
      "accounts": [
        {"id": "u-alice", "username": "alice", "email": "alice@example.com", "password": "secret",
         "display_name": "Alice Liddell", "token": "tok-alice"},
        {"id": "u-bob", "username": "bob", "password": "hunter2", "token": "tok-bob",
         "social": [{"type": "weibo", "token": "wb-1"}]}]})");
}

}  // namespace kv::test
