// Microphone buffers are timed by their samples, steered by the clock: a
// device whose sample clock runs fast or slow, hand-overs that jitter or
// come in bursts, samples lost in a stall, a clock that jumps. Whatever
// happens, the stamps stay near the time the samples were heard, every
// step stays within 3 % of the buffer's length and none goes back; only
// over samples really lost does time move on at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/testing/FakeMediaClock.h"
#include "recording_kit/AudioTimeline.h"

using kv::kit::AudioTimeline;

namespace {

constexpr double kRate = 44100;
constexpr uint64_t kSamples = 1024;  // one buffer: one encoder frame
constexpr double kFrame = kSamples / kRate;
constexpr double kStart = 500.0;

// The clock moves by `shift` at `at` seconds into the recording, for the
// samples as for the clock's own readings: samples lost in a device stall
// or an overrun, or the clock jumping over a suspend (forward) or back.
struct Shift {
  double at;
  double shift;
};

// Nothing is handed over from `at` on for `seconds`; then every buffer
// captured meanwhile comes at once (a scheduler stall: nothing is lost).
struct Hold {
  double at;
  double seconds;
};

struct Scenario {
  std::string name;
  double skewPpm = 0;   // the device's sample clock against the system's
  double jitter = 0;    // each hand-over late by up to this much
  double seconds = 60;  // of sound
  std::vector<Shift> shifts;
  std::vector<Hold> holds;
};

struct Stamped {
  std::vector<double> sound;  // seconds of sound before each buffer
  std::vector<double> truth;  // when each buffer's first sample was heard
  std::vector<double> stamps;
  uint64_t reanchors = 0;
};

// Feeds the timeline one buffer at a time, as the microphone's thread does,
// with the clock set to each hand-over time.
Stamped simulate(const Scenario& s) {
  kv::media::FakeMediaClock clock(kStart);
  AudioTimeline timeline(kRate);
  const double deviceRate = kRate * (1 + s.skewPpm * 1e-6);
  const auto buffers = static_cast<size_t>(s.seconds * deviceRate / kSamples);
  uint64_t seed = 0x2545F4914F6CDD1DULL;
  auto random = [&seed] {  // 0 … 1, the same each run
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  auto shiftAt = [&](double t) {
    double total = 0;
    for (const Shift& sh : s.shifts)
      if (t >= sh.at) total += sh.shift;
    return total;
  };
  Stamped run;
  double lastHandOver = 0;
  for (size_t i = 0; i < buffers; ++i) {
    const double sound = static_cast<double>(i) * kSamples / deviceRate;
    const double end = sound + kSamples / deviceRate;
    double handOver = end + s.jitter * random();
    for (const Hold& h : s.holds)
      if (end >= h.at && end < h.at + h.seconds) handOver = std::max(handOver, h.at + h.seconds);
    handOver = std::max(handOver, lastHandOver);
    lastHandOver = handOver;
    clock.set(kStart + handOver + shiftAt(sound));
    run.sound.push_back(sound);
    run.truth.push_back(kStart + sound + shiftAt(sound));
    run.stamps.push_back(timeline.stamp(clock.now(), kSamples));
  }
  run.reanchors = timeline.reanchors();
  return run;
}

// The bounds every scenario keeps: after `settle` seconds (and `after`
// seconds after each shift) every stamp within 25 ms of the truth; every
// step within ±3 % of a buffer's length, except one over each forward
// shift, which moves on by the shift; none back.
void expectBounds(const Scenario& s, const Stamped& run, double settle = 10, double after = 0.5) {
  ASSERT_GT(run.stamps.size(), 2u);
  double worstError = 0;
  size_t worstAt = 0;
  double lowStep = 1e9;
  double highStep = 0;
  size_t forwardShifts = 0;
  for (const Shift& sh : s.shifts) forwardShifts += sh.shift > 0;
  size_t jumps = 0;
  std::string strayJump;  // the first step out of bounds that no lost samples explain
  for (size_t i = 0; i < run.stamps.size(); ++i) {
    const double t = run.sound[i];
    bool settling = t < settle;
    for (const Shift& sh : s.shifts) settling = settling || (t >= sh.at && t < sh.at + after);
    const double error = std::fabs(run.stamps[i] - run.truth[i]);
    if (!settling && error > worstError) {
      worstError = error;
      worstAt = i;
    }
    if (i == 0) continue;
    const double step = run.stamps[i] - run.stamps[i - 1];
    ASSERT_GT(step, 0) << "buffer " << i << " goes back";
    if (std::fabs(step / kFrame - 1) > 0.03) {
      // Only over samples that were lost, and by about as much.
      ++jumps;
      bool overAShift = false;
      for (const Shift& sh : s.shifts)
        overAShift = overAShift || (sh.shift > 0 && std::fabs(step - kFrame - sh.shift) < 0.025);
      if (!overAShift && strayJump.empty())
        strayJump = "buffer " + std::to_string(i) + " at " + std::to_string(t) + " s steps " +
                    std::to_string(step * 1000) + " ms";
    } else {
      lowStep = std::min(lowStep, step / kFrame);
      highStep = std::max(highStep, step / kFrame);
    }
  }
  EXPECT_EQ(strayJump, "");
  EXPECT_LE(worstError, 0.025) << "at buffer " << worstAt << ", " << run.sound[worstAt] << " s";
  EXPECT_EQ(jumps, forwardShifts);
  EXPECT_EQ(run.reanchors, forwardShifts);
  std::printf("%-52s worst error %5.1f ms, steps %.4f … %.4f\n", s.name.c_str(), worstError * 1000, lowStep, highStep);
}

// One hour of sound at each skew a sound card's crystal may have (ten
// minutes at a cheap USB microphone's 0.5 %), hand-overs late by up to
// 15 ms, and 200 ms of samples lost half-way.
TEST(AudioTimeline, FollowsASkewedDeviceForAnHour) {
  for (double ppm : {-5000.0, -500.0, -100.0, 0.0, 100.0, 500.0, 5000.0}) {
    Scenario s;
    s.name = std::to_string(static_cast<int>(ppm)) + " ppm";
    s.skewPpm = ppm;
    s.jitter = 0.015;
    s.seconds = std::fabs(ppm) > 1000 ? 600 : 3600;
    s.shifts = {{s.seconds / 2, 0.200}};
    SCOPED_TRACE(s.name);
    expectBounds(s, simulate(s));
  }
}

TEST(AudioTimeline, RidesOutHandOversAndFollowsClockJumps) {
  const Scenario cases[] = {
      {"hand-overs late by up to 15 ms", 0, 0.015},
      {"one buffer 120 ms late, the ones behind it at once", 100, 0.002, 60, {}, {{20, 0.120}}},
      {"a scheduler stall of 400 ms drained at once", -100, 0.002, 60, {}, {{20, 0.400}}},
      {"stalls of 1 s, one a minute", 500, 0.015, 300, {}, {{30, 1}, {90, 1}, {150, 1}, {210, 1}, {270, 1}}},
      {"200 ms of samples lost", 0, 0.015, 60, {{20, 0.200}}},
      {"the clock jumps 5 s forward (a suspend)", 100, 0.015, 60, {{20, 5}}},
      {"two gaps close together", -500, 0.015, 60, {{20, 0.100}, {21, 0.300}}},
  };
  for (const Scenario& s : cases) {
    SCOPED_TRACE(s.name);
    expectBounds(s, simulate(s));
  }
}

// Stamps ahead of the clock (it jumped back, or a backlog came at the start)
// are never stepped back over: the steps shorten, within their bound, until
// the clock is caught up with.
TEST(AudioTimeline, CatchesUpWithAClockThatJumpsBackSmoothly) {
  for (double back : {0.1, 1.0}) {
    Scenario s;
    s.name = "the clock jumps back " + std::to_string(back) + " s";
    s.skewPpm = 100;
    s.jitter = 0.015;
    s.seconds = 200;
    s.shifts = {{60, -back}};
    SCOPED_TRACE(s.name);
    const Stamped run = simulate(s);
    // Caught up within a minute of the jump: at least 1.7 % a step.
    expectBounds(s, run, 10, back / 0.017 + 0.5);
  }
}

TEST(AudioTimeline, ShortBuffersAndAnUnknownRate) {
  {
    SCOPED_TRACE("a last, partly filled buffer starts where the samples before it end");
    AudioTimeline timeline(kRate);
    EXPECT_NEAR(timeline.stamp(10.0 + 0.1, 4410), 10.0, 1e-9);
    EXPECT_NEAR(timeline.stamp(10.2, 4410), 10.1, 1e-4);
    const double third = timeline.stamp(10.2, 100);
    EXPECT_NEAR(third, 10.2, 1e-3);
    EXPECT_NEAR(timeline.stamp(10.4, 4410) - third, 100 / kRate, 100 / kRate * 0.03);
    EXPECT_EQ(timeline.samples(), 3 * 4410u + 100);
  }
  {
    SCOPED_TRACE("no rate: the hand-over time as it is");
    AudioTimeline timeline(0);
    EXPECT_EQ(timeline.stamp(3.5, 1024), 3.5);
    EXPECT_EQ(timeline.gapSeconds(), 0);
  }
}

}  // namespace
