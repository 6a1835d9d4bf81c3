// Captures every log line written while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"

namespace kv::test {

class LogCapture {
 public:
  LogCapture() : logger_(std::make_shared<kv::log::CaptureLogger>()) { kv::log::addLogger(logger_); }
  ~LogCapture() {
    kv::log::flush();
    kv::log::removeLogger(logger_);
  }
  // Lines so far, after everything logged before the call is written.
  std::vector<std::string> lines() const {
    kv::log::flush();
    return logger_->lines();
  }
  bool contains(const std::string& needle) const {
    kv::log::flush();
    return logger_->contains(needle);
  }
  // Messages so far, after everything logged before the call is written
  // (lines below debug reach the loggers asynchronously).
  std::vector<kv::log::Message> messages() const {
    kv::log::flush();
    return logger_->messages();
  }
  std::shared_ptr<kv::log::CaptureLogger> logger() const { return logger_; }

 private:
  std::shared_ptr<kv::log::CaptureLogger> logger_;
};

}  // namespace kv::test
