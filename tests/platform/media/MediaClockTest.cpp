#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "platform/media/MediaClock.h"
#include "platform/testing/FakeMediaClock.h"

using kv::media::FakeMediaClock;
using kv::media::MediaClock;

TEST(MediaClock, IsMonotonicSeconds) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double before = ts.tv_sec + ts.tv_nsec / 1e9;
  double a = MediaClock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double b = MediaClock::now();
  EXPECT_GE(a, before);
  EXPECT_NEAR(b - a, 0.02, 0.015);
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
