// The X display for tests: the one in $DISPLAY when it answers (make test
// starts Xvfb with -noreset), else a private Xvfb this fixture starts.
#pragma once

#include <string>

namespace kv::test {

class XDisplay {
 public:
  // The display name to use, or "" when no X server can be had.
  static std::string ensure();
};

}  // namespace kv::test

// Skips the current test when no X display can be had.
#define KV_REQUIRE_X_DISPLAY()                                          \
  do {                                                                  \
    if (::kv::test::XDisplay::ensure().empty()) GTEST_SKIP() << "no X display"; \
  } while (0)
