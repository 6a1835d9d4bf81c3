// Polls a condition that another thread makes true, with a generous bound so
// a broken test fails instead of hanging.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kv::test {

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kv::test
