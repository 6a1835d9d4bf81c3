// What the service-client tests share: a pumped main queue installed as the
// process's, a private settings root (the store and the stored account live
// there) and no current account; undone at the end, with the HTTP client's
// CA file.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "KTComm/RESTful/Models/KTAccount.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/AppPaths.h"
#include "platform/net/HttpClient.h"
#include "tests/support/TempDir.h"

namespace kv::test {

class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(const std::string& dirPrefix) : dir_(dirPrefix) {}

  void SetUp() override {
    queue_ = std::make_shared<kv::dispatch::PumpedMainQueue>();
    kv::dispatch::MainQueue::install(queue_);
    kv::foundation::AppPaths::setRoot(dir_.path());
    KTAccount::resetCurrentForTesting();
  }
  // After the test's own clean-up, which may still pump the queue.
  void TearDown() override {
    KTAccount::resetCurrentForTesting();
    kv::net::HttpClient::setCAFile("");
    kv::foundation::AppPaths::setRoot({});
    kv::dispatch::MainQueue::install(nullptr);
  }

  kv::test::TempDir dir_;
  std::shared_ptr<kv::dispatch::PumpedMainQueue> queue_;
};

}  // namespace kv::test
