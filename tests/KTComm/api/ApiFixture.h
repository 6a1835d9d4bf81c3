// What the API tests share: a pumped main queue, a temporary store, clean
// API objects and the outcome of one call.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KTComm/RESTful/KTRestfulAgain.h"
#include "KTComm/RESTful/KTRestfulKova.h"
#include "NLUtility/Store/NLStore.h"
#include "platform/net/HttpClient.h"
#include "tests/KTComm/ClientFixture.h"

namespace kv::test {

constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kApiSecret = "fedcba9876543210fedcba9876543210";
constexpr const char* kAccept = "application/vnd.kovatv+json; version=1";
constexpr const char* kAgentPrefix = "TamoTV/Client/Recorder/";

// How one call ended, as its blocks reported it.
template <class T>
struct Outcome {
  int calls = 0;  // blocks run, success or failure (more than 1 is a fault)
  bool succeeded = false;
  T value{};
  std::optional<KTError> error;
  bool onMainThread = true;

  bool done() const { return calls > 0; }
  auto success() {
    return [this](const T& v) {
      ++calls;
      succeeded = true;
      value = v;
      onMainThread = onMainThread && kv::dispatch::isMainThread();
    };
  }
  KTFailureBlock failure() {
    return [this](const std::optional<KTError>& e) {
      ++calls;
      succeeded = false;
      error = e;
      onMainThread = onMainThread && kv::dispatch::isMainThread();
    };
  }
};

class ApiTest : public ClientTest {
 protected:
  ApiTest() : ClientTest("kvapi") {}

  void SetUp() override {
    ClientTest::SetUp();
    KTRestfulKova::resetDefForTesting();
  }
  void TearDown() override {
    // Replies still in flight land on this queue and are dropped with it.
    queue_->runFor(std::chrono::milliseconds(50));
    KTRestfulKova::resetDefForTesting();
    KTRestfulBase::resetAPIKeyForTesting();
    ClientTest::TearDown();
  }

  void setup(const std::string& baseURL, const std::string& caFile) {
    kv::net::HttpClient::setCAFile(caFile);
    KTRestfulBase::setupAPIKey(kApiKey, kApiSecret, baseURL, kAccept, kAgentPrefix);
  }

  template <class T>
  bool wait(const Outcome<T>& outcome, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return queue_->runUntil([&] { return outcome.done(); }, timeout);
  }
  bool pumpUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return queue_->runUntil(predicate, timeout);
  }

  // The stored account text, none when the key is absent.
  static std::optional<nlohmann::json> storedAccount() {
    auto text = NLStore::objectForKey(std::string(KTAccount::kStoreKey));
    if (!text || !text->is_string()) return std::nullopt;
    return nlohmann::json::parse(text->get<std::string>(), nullptr, false);
  }
  // As the next launch would find it.
  static std::shared_ptr<KTAccount> reloadedAccount() {
    KTAccount::resetCurrentForTesting();
    return KTAccount::loadMemo();
  }
  static std::shared_ptr<KTAccount> account(const std::string& id, const std::string& token,
                                            const std::string& name = "neo") {
    auto a = KTAccount::initWithId(id, name);
    a->setToken(token);
    return a;
  }
  static std::shared_ptr<KTRegister> reg(KTText email, KTText password, KTText username = std::nullopt) {
    auto r = std::make_shared<KTRegister>();
    r->setEmail(std::move(email));
    r->setPassword(std::move(password));
    r->setUsername(std::move(username));
    return r;
  }
};

}  // namespace kv::test
