// The host media clock: CLOCK_MONOTONIC in seconds. Tests may install a
// source of their own to make time deterministic (FakeMediaClock in
// platform/testing).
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

}  // namespace kv::media
