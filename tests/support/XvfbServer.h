// A private Xvfb for one test: for tests that draw on the display or change
// its size, so that they neither disturb nor are disturbed by other tests
// on the shared display.
#pragma once

#include <string>

#include <sys/types.h>

namespace kv::test {

class XvfbServer {
 public:
  // Starts Xvfb with a 24-bit screen of the size; display() is "" when it
  // could not start.
  XvfbServer(int width, int height);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace kv::test
