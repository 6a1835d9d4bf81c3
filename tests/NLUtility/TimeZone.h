// Pins the local time zone for a test and restores it afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2024-12-30 is in the first ISO week of 2025: a week-based year shows 2025.
inline std::chrono::system_clock::time_point newYearsWeekInstant() {
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1735563845006LL));  // 2024-12-30 13:04:05.006 UTC
}
