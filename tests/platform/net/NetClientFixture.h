// A test of a network client against a local server: a pumped main queue
// installed as the process's (completions run on the test's thread while it
// pumps) and the test CA trusted by the HTTP client, both undone at the end.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "platform/dispatch/MainQueue.h"
#include "platform/net/HttpClient.h"
#include "tests/support/TestCA.h"

namespace kv::test {

class NetClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<kv::dispatch::PumpedMainQueue>();
    kv::dispatch::MainQueue::install(queue_);
    kv::net::HttpClient::setCAFile(TestCA::shared().caFile());
  }
  // After the test's own clean-up, which may still pump the queue.
  void TearDown() override {
    kv::net::HttpClient::setCAFile("");
    kv::dispatch::MainQueue::install(nullptr);
  }

  std::shared_ptr<kv::dispatch::PumpedMainQueue> queue_;
};

}  // namespace kv::test
