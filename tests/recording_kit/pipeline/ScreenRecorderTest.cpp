// The video pipeline driver over a synthetic display and the fake movie
// writer; pacing and back-off run on a fake media clock that the capture
// loop's sleeps move forward.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/DisplaySource.h"
#include "platform/testing/FakeMediaClock.h"
#include "platform/testing/FakeMovieWriter.h"
#include "platform/testing/SyntheticSurface.h"
#include "recording_kit/KVScreenRecorder.h"
#include "tests/support/LogCapture.h"

using kv::foundation::Backends;
using namespace std::chrono_literals;
using kv::media::SyntheticSurface;

namespace {

TEST(KVScreenRecorderSize, FollowsTheRuleTable) {
  struct Case {
    KVSize capture;
    double preferred;
    int width, height;  // truncated, as the set-up does
  } cases[] = {
      {{640, 1136}, 0, 640, 1136},                                    // 0 means 640
      {{640, 1136}, 2000, 640, 1136},                                 // more than the short side
      {{750, 1334}, 480, 480, 853},                                   // odd height kept
      {{1136, 640}, 720, 1136, 640},                                  // landscape: the height is the short side
      {{1536, 2048}, 1200, 1080, 1440},                               // never above 1080
      {{1920, 1080}, 720, 1280, 720},   {{500, 500}, 300, 300, 300},  // square counts as landscape
      {{1920, 1080}, -5, 1920, 1080},                                 // negative: the short side
      {{3840, 2160}, 0, 1137, 640},     {{3840, 2160}, 2160, 1920, 1080},
  };
  for (const auto& c : cases) {
    // The preferred height is never read.
    for (double preferredHeight : {0.0, 77.0}) {
      KVSize size = KVScreenRecorder::calcEncoderSizeByPrefer({c.preferred, preferredHeight}, c.capture);
      EXPECT_EQ(static_cast<int>(size.width), c.width)
          << c.capture.width << "x" << c.capture.height << " p " << c.preferred;
      EXPECT_EQ(static_cast<int>(size.height), c.height)
          << c.capture.width << "x" << c.capture.height << " p " << c.preferred;
    }
  }
  // The division is real: the fraction is left to the caller.
  EXPECT_DOUBLE_EQ(KVScreenRecorder::calcEncoderSizeByPrefer({480, 0}, {750, 1334}).height, 480.0 * 1334 / 750);
}

TEST(KVScreenRecorderSize, BitRateZeroOrLessBecomesOneMegabit) {
  EXPECT_EQ(KVScreenRecorder::recorderForWidth(0, 0, 0)->averageBitRate(), 1000000);
  EXPECT_EQ(KVScreenRecorder::recorderForWidth(0, 0, -3)->averageBitRate(), 1000000);
  auto r = KVScreenRecorder::recorderForWidth(720, 1280, 2500000);
  EXPECT_EQ(r->averageBitRate(), 2500000);
  EXPECT_EQ(r->width(), 720);
  EXPECT_EQ(r->height(), 1280);
}

// Collects what the pipeline hands on, and the loop's sleeps and errors in
// one ordered event list ("E", "S<us>").
class Sink {
 public:
  KVVideoOutputBlock data() {
    return [this](KVNALUnitList units, double pts) -> int32_t {
      std::lock_guard lock(mutex_);
      pts_.push_back(pts);
      cv_.notify_all();
      return 1;
    };
  }
  KVVideoParamsBlock params() {
    return [this](const std::vector<uint8_t>& avcC) -> int32_t {
      std::lock_guard lock(mutex_);
      ++params_;
      framesAtParams_ = pts_.size();
      cv_.notify_all();
      return 1;
    };
  }
  KVScreenErrorBlock error() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++errors_;
      events_.push_back("E");
      cv_.notify_all();
    };
  }
  void slept(int64_t us) {
    std::lock_guard lock(mutex_);
    events_.push_back("S" + std::to_string(us));
  }
  bool waitFrames(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pts_.size() >= n; });
  }
  bool waitErrors(int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return errors_ >= n; });
  }
  std::vector<double> pts() const {
    std::lock_guard lock(mutex_);
    return pts_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int params_count() const {
    std::lock_guard lock(mutex_);
    return params_;
  }
  int errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<double> pts_;
  std::vector<std::string> events_;
  int params_ = 0;
  size_t framesAtParams_ = 0;
  int errors_ = 0;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    showDisplay([s = surface] { return s; });
  }
  // Every new display source comes from `factory` for the rest of the test.
  void showDisplay(kv::media::DisplaySource::Factory factory) {
    display.reset();
    display.emplace(kv::media::DisplaySource::factorySlot(), std::move(factory));
  }
  // Sleeps of the loop move the fake clock instead of waiting.
  void useVirtualTime() {
    clock = std::make_unique<kv::media::FakeMediaClock>(1000.0);
    sleep.emplace(KVScreenRecorder::sleepSlot(), [this](int64_t us) {
      sink.slept(us);
      clock->advance(us / 1e6);
      // A little real time too, so the loop does not outrun the writer's
      // reading side or flood the log with failures.
      std::this_thread::sleep_for(us >= KVScreenRecorder::kFailureBackoffMicros ? 2ms : 20us);
    });
  }
  std::shared_ptr<KVScreenRecorder> makePipeline() {
    auto p = KVScreenRecorder::recorderForWidth(0, 0, 500000);
    EXPECT_TRUE(p->recordWithDataOutBlock(sink.data(), sink.params()));
    p->setErrorCallback(sink.error());
    return p;
  }
  std::vector<int64_t> appendTimes() const {
    std::vector<int64_t> out;
    for (const auto& e : writers.events()) {
      if (e.rfind("append ", 0) != 0 || e.find("kova_parser") != std::string::npos) continue;
      out.push_back(std::stoll(e.substr(e.rfind(' ') + 1)));
    }
    return out;
  }

  std::shared_ptr<SyntheticSurface> surface = std::make_shared<SyntheticSurface>(64, 48);
  kv::media::FakeMovieWriters writers;
  std::unique_ptr<kv::media::FakeMediaClock> clock;
  Sink sink;
  std::optional<Backends::Override<kv::media::DisplaySource::Factory>> display;
  std::optional<Backends::Override<KVScreenRecorder::SleepFunction>> sleep;
  std::optional<Backends::Override<std::chrono::milliseconds>> firstParamsTimeout;
};

TEST_F(PipelineTest, StartReturnsOnceTheParameterSetsAreDeliveredThenFramesFlow) {
  auto p = makePipeline();
  EXPECT_FALSE(p->started());
  ASSERT_TRUE(p->start());
  EXPECT_TRUE(p->started());
  EXPECT_EQ(sink.params_count(), 1);
  ASSERT_TRUE(sink.waitFrames(5));
  EXPECT_TRUE(p->stop());
  EXPECT_FALSE(p->started());
  EXPECT_EQ(sink.params_count(), 1);
  EXPECT_EQ(sink.errors(), 0);
  // Frames reached the writer with strictly increasing times.
  auto times = appendTimes();
  ASSERT_GE(times.size(), 5u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << i;
  EXPECT_GE(p->counters().framesCaptured, times.size());
  EXPECT_GE(p->counters().framesEncoded, 5u);
}

TEST_F(PipelineTest, PacesFramesAtOneTwentyFourthOfASecond) {
  useVirtualTime();
  auto p = makePipeline();
  ASSERT_TRUE(p->start());
  ASSERT_TRUE(sink.waitFrames(12));
  p->stop();
  auto times = appendTimes();
  ASSERT_GE(times.size(), 12u);
  // Frames are 1/24 s apart (a microsecond or two either way for the
  // truncation of times; the first frame is stamped just after the loop's
  // start).
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t gap = times[i] - times[i - 1];
    EXPECT_GE(gap, 41665) << i;
    EXPECT_LE(gap, 41669) << i;
  }
  // One sleep per period, to its end: no busy waiting, no many wake-ups.
  for (const auto& e : sink.events()) EXPECT_EQ(e, "S41667");
  // The frame times are the media clock's own.
  EXPECT_NEAR(times.front() / 1e6, 1000.0, 0.001);
}

TEST_F(PipelineTest, AFailedFrameCallsTheErrorCallbackAndBacksOff300ms) {
  useVirtualTime();
  auto p = makePipeline();
  ASSERT_TRUE(p->start());
  ASSERT_TRUE(sink.waitFrames(2));
  surface->failNext(3);
  ASSERT_TRUE(sink.waitErrors(3));
  const size_t frames = sink.pts().size();
  ASSERT_TRUE(sink.waitFrames(frames + 3));
  p->stop();

  // Every error is followed by one 300 ms back-off and nothing else.
  auto events = sink.events();
  int backoffs = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] != "E") continue;
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(events[i + 1], "S300000") << i;
    ++backoffs;
  }
  EXPECT_EQ(backoffs, 3);
  EXPECT_EQ(p->counters().framesFailed, 3u);
  // The recovery frame waits for nothing: the frame after the back-off
  // comes 900 ms (plus the pacing before the failures) later.
  auto times = appendTimes();
  int64_t bigGaps = 0;
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i] - times[i - 1] >= 900000) ++bigGaps;
  EXPECT_EQ(bigGaps, 1);
}

// No picture ever: the error callback runs on every frame, no frame reaches
// the writer, and start gives up instead of waiting for ever.
TEST_F(PipelineTest, ADisplayThatNeverGivesAPictureEndsTheStartAsFailed) {
  useVirtualTime();
  firstParamsTimeout.emplace(KVScreenRecorder::firstParamsTimeoutSlot(), 400ms);
  auto p = makePipeline();
  surface->setFailing(true);
  kv::test::LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->start());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(log.contains("No parameter sets from the encoder"));
  EXPECT_GE(sink.errors(), 1);
  p->stop();
  EXPECT_FALSE(p->started());
  EXPECT_EQ(writers.countEvents("append "), 0);
  for (const auto& e : sink.events()) EXPECT_TRUE(e == "E" || e == "S300000") << e;
}

// The probe never finishes: cancelStart, or a stop from another thread, ends
// the wait; nothing is left running afterwards.
TEST_F(PipelineTest, ACancelOrStopEndsTheWaitForTheFirstParameterSets) {
  writers.holdCompletions(true);
  for (bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop" : "cancelStart");
    auto p = makePipeline();
    auto started = std::async(std::launch::async, [&] { return p->start(); });
    ASSERT_EQ(started.wait_for(300ms), std::future_status::timeout);
    if (byStop) {
      p->stop();
    } else {
      p->cancelStart();
    }
    ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(started.get());
    p->stop();
    EXPECT_FALSE(p->started());
    const uint64_t grabbed = surface->frameCount();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(surface->frameCount(), grabbed);
  }
  EXPECT_EQ(sink.params_count(), 0);
  writers.releaseCompletions();
}

TEST_F(PipelineTest, StopRightAfterStartEndsTheLoopWithinOneFrame) {
  auto p = makePipeline();
  ASSERT_TRUE(p->start());
  const uint64_t before = surface->frameCount();
  p->stop();
  EXPECT_LE(surface->frameCount(), before + 1);
  EXPECT_FALSE(p->started());
  EXPECT_EQ(p->videoEncoder(), nullptr);
  EXPECT_EQ(p->screenCapture(), nullptr);
  // Nothing is appended once the writers were finished.
  auto events = writers.events();
  bool finished = false;
  for (const auto& e : events) {
    if (e.rfind("finish ", 0) == 0 && e.find("kova_cap_") != std::string::npos) finished = true;
    if (finished) {
      EXPECT_NE(e.rfind("append ", 0), 0u) << e;
    }
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(p->stop());  // a second stop does nothing
}

TEST_F(PipelineTest, SetUpFailsWithoutADisplayAndStartWithoutASetUp) {
  showDisplay([] { return nullptr; });
  auto p = KVScreenRecorder::recorderForWidth(0, 0, 0);
  EXPECT_FALSE(p->recordWithDataOutBlock(sink.data(), sink.params()));
  EXPECT_FALSE(p->start());
  EXPECT_TRUE(p->stop());
}

TEST_F(PipelineTest, TheOrientationReachesTheGrabber) {
  surface = std::make_shared<SyntheticSurface>(64, 48);
  showDisplay([s = surface] { return s; });
  auto p = KVScreenRecorder::recorderForWidth(0, 0, 0);
  p->setOrientaion(1);  // portrait on a landscape display: turned
  ASSERT_TRUE(p->recordWithDataOutBlock(sink.data(), sink.params()));
  ASSERT_NE(p->screenCapture(), nullptr);
  EXPECT_EQ(p->screenCapture()->size(), (KVSize{48, 64}));
}

TEST_F(PipelineTest, ReleaseLogsAndStopsTheLoop) {
  kv::test::LogCapture log;
  {
    auto p = makePipeline();
    ASSERT_TRUE(p->start());
  }
  EXPECT_TRUE(log.contains("SCREEN RECORDER ALLOC."));
  EXPECT_TRUE(log.contains("SCREEN RECORDER DEALLOC!"));
  EXPECT_TRUE(log.contains("Screen cpature end."));
  const uint64_t grabbed = surface->frameCount();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(surface->frameCount(), grabbed);
}

}  // namespace
