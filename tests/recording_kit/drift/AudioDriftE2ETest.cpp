// A whole recording (the X display, the libx264 movie writer, the muxer, an
// MPEG-TS file) with a microphone whose sample clock is not the system's:
// the synthetic tone running 0.5 % fast, or 0.5 % slow, as a cheap USB
// microphone may. Timed by its samples alone, the fast one's sound ends
// 5 ms a second after its picture and the slow one's time jumps by two
// frames every 9 s. The sound must end with the picture, its steps stay
// within 3 % of a frame, and its times stay near when the samples were
// captured.
//
// One process per device (KV_DRIFT_DEVICE=fast or slow, both when unset),
// so that ctest runs the two side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/media/MediaClock.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/KVRecorder.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;

namespace {

constexpr double kRate = 44100;
constexpr double kFrame = 1024 / kRate;  // one AAC frame
// Long enough that a fast device timed by its samples alone ends 150 ms
// after the picture, and a slow one's time has jumped three times.
constexpr double kSeconds = 30;

struct Device {
  const char* name;
  double skew;
};

class States : public KVRecorderDelegate {
 public:
  void recorder(KVRecorder&, int32_t state) override { states.push_back(state); }
  bool has(int32_t s) const { return std::find(states.begin(), states.end(), s) != states.end(); }
  std::vector<int32_t> states;
};

class AudioDrift : public ::testing::TestWithParam<Device> {
 protected:
  void SetUp() override {
    const char* only = std::getenv("KV_DRIFT_DEVICE");
    if (only && *only && std::string(only) != GetParam().name) GTEST_SKIP() << "this process records the " << only;
    KV_REQUIRE_X_DISPLAY();
    kv::dispatch::MainQueue::install(main);
    tone->setClockSkew(GetParam().skew);
    kv::media::SyntheticTone::install(tone);
  }
  void TearDown() override {
    recorder.reset();
    main->runFor(20ms);
    kv::media::SyntheticTone::install(nullptr);
  }
  bool waitFor(int32_t state, std::chrono::milliseconds timeout = 60s) {
    return main->runUntil([&] { return states->has(state); }, timeout);
  }

  std::shared_ptr<kv::dispatch::PumpedMainQueue> main = std::make_shared<kv::dispatch::PumpedMainQueue>();
  std::shared_ptr<kv::media::SyntheticTone> tone = std::make_shared<kv::media::SyntheticTone>();
  std::shared_ptr<States> states = std::make_shared<States>();
  std::shared_ptr<KVRecorder> recorder;
  kv::test::TempDir dir{"kv-drift"};
};

std::vector<double> ptsOf(const kv::test::MediaProbeResult& probe, int stream) {
  std::vector<double> pts;
  for (const auto& p : probe.packetsOf(stream))
    if (p.hasPts) pts.push_back(p.ptsSeconds);
  std::sort(pts.begin(), pts.end());
  return pts;
}

TEST_P(AudioDrift, SoundEndsWithThePictureAndStepsEvenly) {
  const double skew = GetParam().skew;
  const std::string path = (dir / "drift.ts").string();
  recorder = KVRecorder::recorderWithOutURL(path);
  recorder->setDelegate(states);
  recorder->setWidth(360);
  recorder->setHeight(360);
  recorder->setAverageBitRate(800000);
  recorder->setMuxerFormat(KVMuxerFormatMPEGTS);
  recorder->setOrientation(0);
  recorder->startRecording();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  main->runFor(std::chrono::milliseconds(static_cast<int>(kSeconds * 1000)));
  const auto stats = recorder->statistics();  // before the stop's flush
  recorder->stopRecording();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));

  const auto probe = kv::test::probeMediaFile(path);
  const kv::test::ProbedStream* video = nullptr;
  const kv::test::ProbedStream* audio = nullptr;
  ASSERT_TRUE(kv::test::hasH264AndAac(probe, &video, &audio));
  const std::vector<double> v = ptsOf(probe, video->index);
  const std::vector<double> a = ptsOf(probe, audio->index);
  ASSERT_GT(v.size(), 100u);
  ASSERT_GT(a.size(), static_cast<size_t>(kSeconds * 0.8 / kFrame));

  // The picture's last frame lasts one frame interval, the sound's one AAC frame.
  std::vector<double> videoSteps;
  for (size_t i = 1; i < v.size(); ++i) videoSteps.push_back(v[i] - v[i - 1]);
  std::nth_element(videoSteps.begin(), videoSteps.begin() + videoSteps.size() / 2, videoSteps.end());
  const double videoEnd = v.back() + videoSteps[videoSteps.size() / 2];
  const double audioEnd = a.back() + kFrame;

  double lowStep = 1e9;
  double highStep = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    lowStep = std::min(lowStep, (a[i] - a[i - 1]) / kFrame);
    highStep = std::max(highStep, (a[i] - a[i - 1]) / kFrame);
  }

  // Where each AAC frame's sound was captured: the tone's pacing began at
  // the microphone's start, and its samples come (1 + skew) times as fast
  // as its rate says. The first frame's time against that, from the
  // recorder's statistics (media-clock microseconds); the later ones
  // through the file, frame by frame.
  ASSERT_GT(stats.firstAudioPts, 0);
  const double deviceFrame = kFrame / (1 + skew);
  const double firstError = stats.firstAudioPts / 1e6 - tone->pacedSince();
  double worstError = 0;
  double worstSettled = 0;  // after 10 s
  for (size_t i = 0; i < a.size(); ++i) {
    const double error = firstError + (a[i] - a[0]) - static_cast<double>(i) * deviceFrame;
    worstError = std::max(worstError, std::fabs(error));
    if (i * kFrame >= 10) worstSettled = std::max(worstSettled, std::fabs(error));
  }
  const double endError =
      stats.audioEndPts / 1e6 - (tone->pacedSince() + static_cast<double>(stats.audioSamples) / kRate / (1 + skew));

  std::printf(
      "%s device (%+.1f %%), %.1f s: audio ends %+.1f ms after the video; steps %.4f … %.4f of a frame; "
      "stamp error: first %+.1f ms, worst %.1f ms, after 10 s %.1f ms, at the stop %+.1f ms\n",
      GetParam().name, skew * 100, v.back() - v.front(), (audioEnd - videoEnd) * 1000, lowStep, highStep,
      firstError * 1000, worstError * 1000, worstSettled * 1000, endError * 1000);

  EXPECT_EQ(stats.audioReanchors, 0u) << "no sample was lost";
  EXPECT_NEAR(audioEnd, videoEnd, 0.100);
  EXPECT_GE(lowStep, 0.97);
  EXPECT_LE(highStep, 1.03);
  EXPECT_LE(worstSettled, 0.050);
  EXPECT_LE(std::fabs(endError), 0.050);
}

INSTANTIATE_TEST_SUITE_P(Devices, AudioDrift, ::testing::Values(Device{"fast", 0.005}, Device{"slow", -0.005}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
