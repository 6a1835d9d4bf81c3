// The host media clock: CLOCK_MONOTONIC in seconds. Tests may install a
// source of their own to make time deterministic.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace kv::media {

class MediaClock {
 public:
  // Seconds of the installed source (CLOCK_MONOTONIC by default).
  static double now();
  // Replaces the source; an empty function restores the real clock.
  static void setSource(std::function<double()> source);
  static double monotonicSeconds();
};

// A clock a test moves by hand; installs itself while it lives.
class FakeMediaClock {
 public:
  explicit FakeMediaClock(double start = 1000.0);
  ~FakeMediaClock();
  FakeMediaClock(const FakeMediaClock&) = delete;
  FakeMediaClock& operator=(const FakeMediaClock&) = delete;
  double now() const { return now_.load(); }
  void set(double seconds) { now_.store(seconds); }
  void advance(double seconds);

 private:
  std::atomic<double> now_;
};

}  // namespace kv::media
