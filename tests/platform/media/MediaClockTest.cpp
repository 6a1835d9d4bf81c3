#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "platform/media/MediaClock.h"
#include "platform/testing/FakeMediaClock.h"

using kv::media::FakeMediaClock;
using kv::media::MediaClock;

TEST(MediaClock, IsMonotonicSeconds) {
  auto monotonic = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  // Bracketed by the monotonic clock, so no bound depends on how long a
  // loaded machine takes to wake the thread.
  const double before = monotonic();
  const double a = MediaClock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double b = MediaClock::now();
  const double after = monotonic();
  EXPECT_GE(a, before);
  EXPECT_LE(b, after);
  EXPECT_GE(b - a, 0.02) << "seconds, not another unit";
}

TEST(MediaClock, FakeClockStandsInWhileItLives) {
  {
    FakeMediaClock fake(5.0);
    EXPECT_DOUBLE_EQ(MediaClock::now(), 5.0);
    fake.advance(1.0 / 24);
    EXPECT_DOUBLE_EQ(MediaClock::now(), 5.0 + 1.0 / 24);
  }
  EXPECT_GT(MediaClock::now(), 100.0 * 0 + 0.0);
  EXPECT_NE(MediaClock::now(), 5.0 + 1.0 / 24);
}
