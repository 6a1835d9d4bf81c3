// Microphone buffers are timed by their samples: whatever the clock does
// when a buffer is handed over, times grow by one buffer each, and move on
// further only over samples that were really lost.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/FakeMediaClock.h"
#include "recording_kit/AudioTimeline.h"

using kv::kit::AudioTimeline;

namespace {

constexpr double kRate = 44100;
constexpr uint64_t kSamples = 1024;  // one buffer: one encoder frame
constexpr double kFrame = kSamples / kRate;
constexpr int kBuffers = 200;

struct StampCase {
  const char* name;
  // Seconds added to buffer i's steady hand-over time.
  std::function<double(int i)> offset;
  // The one step that may be longer than a frame (buffer index, -1: none)
  // and by how much.
  int gapAt;
  double gapSeconds;
};

TEST(AudioTimeline, StepsOneFrameExceptOverARealGap) {
  const StampCase cases[] = {
      {"steady", [](int) { return 0.0; }, -1, 0},
      {"hand-overs jitter by up to 15 ms", [](int i) { return 0.015 * std::sin(i * 1.7); }, -1, 0},
      {"one buffer 120 ms late, the ones behind it at once",
       [](int i) { return i >= 50 && i < 56 ? 0.120 - (i - 50) * kFrame : 0.0; }, -1, 0},
      {"a scheduler stall of 400 ms drained at once",
       [](int i) { return i >= 50 && i < 68 ? std::max(0.0, 0.400 - (i - 50) * kFrame) : 0.0; }, -1, 0},
      {"one buffer 15 ms early", [](int i) { return i == 80 ? -0.015 : 0.0; }, -1, 0},
      // 200 ms of samples lost from buffer 50 on: the anchor moves once the
      // lead has held for the settle time (about 11 buffers).
      {"a real gap of 200 ms", [](int i) { return i >= 50 ? 0.200 : 0.0; }, 61, 0.200},
      {"the clock jumps back a second", [](int i) { return i >= 50 ? -1.0 : 0.0; }, -1, 0},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    kv::media::FakeMediaClock clock(500.0);
    AudioTimeline timeline(kRate);
    std::vector<double> stamps;
    for (int i = 0; i < kBuffers; ++i) {
      clock.set(500.0 + (i + 1) * kFrame + c.offset(i));
      stamps.push_back(timeline.stamp(clock.now(), kSamples));
    }
    EXPECT_NEAR(stamps[0], 500.0, 1e-9) << "the first buffer is anchored to the clock";
    int gaps = 0;
    for (int i = 1; i < kBuffers; ++i) {
      const double step = stamps[i] - stamps[i - 1];
      ASSERT_GT(step, 0) << "buffer " << i;
      if (i == c.gapAt) {
        ++gaps;
        EXPECT_NEAR(step, kFrame + c.gapSeconds, 1e-6) << "buffer " << i;
      } else {
        EXPECT_NEAR(step, kFrame, 1e-9) << "buffer " << i;
      }
    }
    EXPECT_EQ(timeline.reanchors(), c.gapAt >= 0 ? 1u : 0u);
    EXPECT_EQ(timeline.samples(), kSamples * kBuffers);
    if (c.gapAt < 0) EXPECT_NEAR(stamps.back() - stamps.front(), (kBuffers - 1) * kFrame, 1e-6);
  }
}

TEST(AudioTimeline, ShortBuffersAndAnUnknownRate) {
  {
    SCOPED_TRACE("a last, partly filled buffer starts where the samples before it end");
    AudioTimeline timeline(kRate);
    EXPECT_NEAR(timeline.stamp(10.0 + 0.1, 4410), 10.0, 1e-9);
    EXPECT_NEAR(timeline.stamp(10.2, 4410), 10.1, 1e-9);
    EXPECT_NEAR(timeline.stamp(10.2, 100), 10.2, 1e-9);
    EXPECT_NEAR(timeline.stamp(10.4, 4410), 10.2 + 100 / kRate, 1e-9);
  }
  {
    SCOPED_TRACE("no rate: the hand-over time as it is");
    AudioTimeline timeline(0);
    EXPECT_EQ(timeline.stamp(3.5, 1024), 3.5);
    EXPECT_EQ(timeline.gapSeconds(), 0);
  }
}

}  // namespace
