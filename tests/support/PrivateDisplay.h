// X displays for tests.
//  - PrivateDisplay: an Xvfb of the test's own, for tests that draw on the
//    display or change its size, so that they neither disturb nor are
//    disturbed by other tests.
//  - XDisplay::ensure(): the shared display, the one in $DISPLAY when it
//    answers (make test starts one), else one PrivateDisplay for the process.
#pragma once

#include <string>

#include <sys/types.h>

namespace kv::test {

class PrivateDisplay {
 public:
  // Starts Xvfb with a 24-bit screen of the size and waits until it accepts
  // connections; display() is "" when it could not start.
  PrivateDisplay(int width, int height);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

 private:
  bool exited();  // reaps Xvfb when it has exited
  void stop();
  pid_t pid_ = 0;
  std::string display_;
};

class XDisplay {
 public:
  // The display name to use, or "" when no X server can be had. Sets
  // $DISPLAY when it starts a display of its own.
  static std::string ensure();
};

}  // namespace kv::test

// Skips the current test when no X display can be had.
#define KV_REQUIRE_X_DISPLAY()                                                  \
  do {                                                                          \
    if (::kv::test::XDisplay::ensure().empty()) GTEST_SKIP() << "no X display"; \
  } while (0)
