// The recording controller with a scripted muxer, the microphone recorder
// over the synthetic tone, the video pipeline over a synthetic display and
// the fake movie writer, and a main queue that the test pumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/media/AudioSession.h"
#include "platform/media/DisplaySource.h"
#include "platform/media/MediaClock.h"
#include "platform/testing/FakeMovieWriter.h"
#include "platform/testing/SyntheticSurface.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/KVRecorder.h"
#include "tests/support/LogCapture.h"

using namespace std::chrono_literals;
using kv::dispatch::MainQueue;
using kv::dispatch::PumpedMainQueue;
using kv::foundation::Backends;

namespace {

// What the scripted muxer was asked and how it answers.
struct MuxerScript {
  bool refuseAudioTrack = false;
  bool refuseVideoTrack = false;
  bool failStart = false;
};

class FakeMuxer : public KVMuxer {
 public:
  FakeMuxer(MuxerScript script, std::function<void()> onOutputFailure)
      : script_(script), onOutputFailure_(std::move(onOutputFailure)) {}
  ~FakeMuxer() override = default;

  bool addAudioTrackWithDescription(const kv::media::AudioStreamDescription* d) override {
    audioTrack = d != nullptr && !script_.refuseAudioTrack;
    return audioTrack;
  }
  bool addVideoTrackWithVideoParams(const std::vector<uint8_t>& avcC) override {
    ++videoTrackCalls;
    videoTrack = !avcC.empty() && !script_.refuseVideoTrack;
    return videoTrack;
  }
  bool writeAudioData(const kv::media::AudioQueueBuffer* buffer, int64_t pts) override {
    if (!started) ++writesBeforeStart;
    ++audioWrites;
    return started.load();
  }
  bool writeVideoData(const std::vector<std::vector<uint8_t>>& nalUnits, int64_t pts) override {
    if (!started) ++writesBeforeStart;
    ++videoWrites;
    return started.load();
  }
  bool start() override {
    ++startCalls;
    started = videoTrack && audioTrack && !script_.failStart;
    return started;
  }
  bool stop() override {
    ++stopCalls;
    started = false;
    return true;
  }
  int32_t audioBufferSize() override { return 4096; }
  void endAudioAt(int64_t pts) override {
    audioEndAt = pts;
    endAudioBeforeStop = stopCalls == 0;
    ++endAudioCalls;
  }
  int64_t refusedPackets() const override { return 2; }
  // As the muxer core does when a write of the output fails.
  void breakOutput() { onOutputFailure_(); }

  std::atomic<bool> audioTrack{false};
  std::atomic<bool> videoTrack{false};
  std::atomic<bool> started{false};
  std::atomic<int> videoTrackCalls{0};
  std::atomic<int> startCalls{0};
  std::atomic<int> stopCalls{0};
  std::atomic<int> audioWrites{0};
  std::atomic<int> videoWrites{0};
  std::atomic<int> writesBeforeStart{0};
  std::atomic<int64_t> audioEndAt{-1};
  std::atomic<bool> endAudioBeforeStop{false};
  std::atomic<int> endAudioCalls{0};

 private:
  MuxerScript script_;
  std::function<void()> onOutputFailure_;
};

// Every state report with where and when it arrived.
class Delegate : public KVRecorderDelegate {
 public:
  void recorder(KVRecorder& r, int32_t state) override {
    states.push_back(state);
    onMainThread = onMainThread && kv::dispatch::isMainThread();
    afterReturn = afterReturn && callReturned;
    timestamps.push_back(r.startTimestamp());
  }
  bool has(int32_t state) const { return std::find(states.begin(), states.end(), state) != states.end(); }
  size_t count(int32_t state) const { return std::count(states.begin(), states.end(), state); }

  std::vector<int32_t> states;
  std::vector<double> timestamps;  // startTimestamp at each report
  bool onMainThread = true;
  bool afterReturn = true;
  bool callReturned = true;  // the test clears it around its calls
};

class RecorderTest : public ::testing::Test {
 public:
  void SetUp() override {
    MainQueue::install(main);
    kv::media::SyntheticTone::install(tone);
    displayFactory.emplace(kv::media::DisplaySource::factorySlot(), [this] { return display ? surface : nullptr; });
    muxers.emplace(KVRecorder::muxerFactorySlot(),
                   [this](int32_t type, int32_t format, const std::string& url, const std::string& headers,
                          std::function<void()> onFailure) -> std::shared_ptr<KVMuxer> {
                     std::unique_lock lock(mutex);
                     ++muxersAsked;
                     lastType = type;
                     lastFormat = format;
                     lastURL = url;
                     lastHeaders = headers;
                     if (holdMuxer) holdCv.wait(lock, [this] { return !holdMuxer; });
                     if (noMuxer) return nullptr;
                     auto m = std::make_shared<FakeMuxer>(script, std::move(onFailure));
                     lastMuxer = m;
                     return m;
                   });
    recorder = KVRecorder::recorderWithOutURL("kvwp://127.0.0.1:1/live?x=1");
    recorder->setDelegate(delegate);
  }
  void TearDown() override {
    recorder.reset();
    main->runFor(50ms);
    muxers.reset();
    displayFactory.reset();
    kv::media::SyntheticTone::install(nullptr);
    firstParamsTimeout.reset();
  }

  void start() {
    delegate->callReturned = false;
    recorder->startRecording();
    delegate->callReturned = true;
  }
  void stop() {
    delegate->callReturned = false;
    recorder->stopRecording();
    delegate->callReturned = true;
  }
  bool waitFor(int32_t state, size_t count = 1, std::chrono::milliseconds timeout = 20s) {
    return main->runUntil([&] { return delegate->count(state) >= count; }, timeout);
  }
  std::shared_ptr<FakeMuxer> muxer() {
    std::lock_guard lock(mutex);
    return lastMuxer.lock();
  }
  // Until the start work has asked the factory for its muxer (and waits
  // there while holdMuxer is set).
  bool waitForMuxerAsked(int count = 1) {
    return main->runUntil(
        [&] {
          std::lock_guard lock(mutex);
          return muxersAsked >= count;
        },
        20s);
  }
  void releaseMuxer() {
    {
      std::lock_guard lock(mutex);
      holdMuxer = false;
    }
    holdCv.notify_all();
  }
  // Nothing of the recording runs: no component left and no more grabs.
  void expectNothingRunning() {
    EXPECT_EQ(recorder->screenRecoder(), nullptr);
    EXPECT_EQ(recorder->audioRecoder(), nullptr);
    EXPECT_EQ(recorder->muxer(), nullptr);
    EXPECT_EQ(recorder->startTimestamp(), 0);
    const uint64_t grabbed = surface->frameCount();
    const uint64_t sound = tone->bytesProduced();
    main->runFor(150ms);
    EXPECT_EQ(surface->frameCount(), grabbed);
    EXPECT_EQ(tone->bytesProduced(), sound);
  }

  std::shared_ptr<PumpedMainQueue> main = std::make_shared<PumpedMainQueue>();
  std::shared_ptr<kv::media::SyntheticTone> tone = std::make_shared<kv::media::SyntheticTone>();
  std::shared_ptr<kv::media::SyntheticSurface> surface = std::make_shared<kv::media::SyntheticSurface>(64, 48);
  std::atomic<bool> display{true};
  std::optional<Backends::Override<kv::media::DisplaySource::Factory>> displayFactory;
  std::optional<Backends::Override<std::chrono::milliseconds>> firstParamsTimeout;
  kv::media::FakeMovieWriters writers;
  std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
  std::shared_ptr<KVRecorder> recorder;

  std::optional<kv::foundation::Backends::Override<KVRecorder::MuxerFactory>> muxers;
  std::mutex mutex;
  std::condition_variable holdCv;
  bool holdMuxer = false;
  bool noMuxer = false;
  MuxerScript script;
  std::weak_ptr<FakeMuxer> lastMuxer;
  int muxersAsked = 0;
  int32_t lastType = 0, lastFormat = -1;
  std::string lastURL, lastHeaders;
};

TEST_F(RecorderTest, ANewRecorderIsIdleWithNothingSet) {
  kv::test::LogCapture log;
  auto r = KVRecorder::recorderWithOutURL("/tmp/x.mp4");
  EXPECT_EQ(r->state(), KVRecorderStateIdle);
  EXPECT_EQ(r->muxerFormat(), KVMuxerFormatMPEGTS);
  EXPECT_EQ(r->width(), 0);
  EXPECT_EQ(r->averageBitRate(), 0);
  EXPECT_EQ(r->headers(), "");
  EXPECT_EQ(r->startTimestamp(), 0);
  EXPECT_EQ(r->duration(), 0);
  EXPECT_EQ(r->outURL(), "/tmp/x.mp4");
  EXPECT_TRUE(log.contains("KV RECORDER CREATE."));
}

TEST_F(RecorderTest, ASuccessfulRecordingReportsStartingRecordingStoppingStopped) {
  recorder->setHeaders("X-Kova-User-ID: 7\r\n");
  recorder->setMuxerFormat(KVMuxerFormatMPEGTS);
  recorder->setWidth(32);
  recorder->setAverageBitRate(700000);
  recorder->setRotation(90);
  kv::test::LogCapture log;
  start();
  EXPECT_EQ(delegate->states.size(), 0u);  // reports come later, on the main queue
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  EXPECT_EQ(delegate->states, (std::vector<int32_t>{KVRecorderStateStarting, KVRecorderStateRecording}));
  EXPECT_GT(delegate->timestamps.back(), 0);
  EXPECT_EQ(recorder->state(), KVRecorderStateRecording);

  // The muxer got what the settings say; the pipeline, the microphone.
  auto m = muxer();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(lastType, 0xFF);
  EXPECT_EQ(lastFormat, 0);
  EXPECT_EQ(lastURL, "kvwp://127.0.0.1:1/live?x=1");
  EXPECT_EQ(lastHeaders, "X-Kova-User-ID: 7\r\n");
  EXPECT_EQ(m->videoRotation(), 90);
  EXPECT_EQ(recorder->screenRecoder()->averageBitRate(), 700000);
  EXPECT_EQ(recorder->screenRecoder()->width(), 32);
  EXPECT_EQ(m->videoTrackCalls, 1);
  ASSERT_TRUE(main->runUntil([&] { return m->audioWrites > 2 && m->videoWrites > 2; }, 20s));
  EXPECT_EQ(m->writesBeforeStart, 0);  // muxing and the microphone begin after the header

  const int64_t stopCalled = static_cast<int64_t>(kv::media::MediaClock::now() * 1e6);
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));
  EXPECT_EQ(delegate->states, (std::vector<int32_t>{KVRecorderStateStarting, KVRecorderStateRecording,
                                                    KVRecorderStateStopping, KVRecorderStateStopped}));
  // Sound ends where the stop began, told to the muxer before it stops.
  EXPECT_EQ(m->endAudioCalls, 1);
  EXPECT_TRUE(m->endAudioBeforeStop);
  EXPECT_GE(m->audioEndAt, stopCalled);
  EXPECT_LE(m->audioEndAt, static_cast<int64_t>(kv::media::MediaClock::now() * 1e6));
  // The refused packets are counted and shown at the stop.
  EXPECT_EQ(recorder->statistics().packetsRefused, 2);
  EXPECT_TRUE(log.contains("the container refused 2 packets"));
  EXPECT_EQ(recorder->statistics().interruption, nullptr);
  EXPECT_EQ(delegate->timestamps.back(), 0);
  EXPECT_TRUE(delegate->onMainThread);
  EXPECT_TRUE(delegate->afterReturn);
  EXPECT_EQ(m->stopCalls, 1);
  m.reset();
  EXPECT_TRUE(lastMuxer.expired());
  expectNothingRunning();
  for (const char* line : {"KV RECORDER start begin.", "KV RECORDER do start.", "KV RECORDER start end. ret = 1",
                           "KV RECORDER stop begin.", "KV RECORDER do stop.", "KV RECORDER stop end."})
    EXPECT_TRUE(log.contains(line)) << line;
  EXPECT_GT(recorder->statistics().framesWritten, 0u);
}

// A recording reads the settings as they were when its start began: a
// change while the start runs leaves it alone and counts from the next start.
TEST_F(RecorderTest, SettingsChangedDuringAStartCountFromTheNextStart) {
  recorder->setHeaders("X-Kova-User-ID: 1\r\n");
  recorder->setWidth(32);
  recorder->setAverageBitRate(700000);
  recorder->setRotation(90);
  holdMuxer = true;  // the start work waits inside the muxer's factory
  start();
  ASSERT_TRUE(waitForMuxerAsked());
  recorder->setHeaders("X-Kova-User-ID: 2\r\n");
  recorder->setWidth(40);
  recorder->setAverageBitRate(900000);
  recorder->setRotation(180);
  releaseMuxer();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  EXPECT_EQ(lastHeaders, "X-Kova-User-ID: 1\r\n");
  EXPECT_EQ(muxer()->videoRotation(), 90);
  EXPECT_EQ(recorder->screenRecoder()->width(), 32);
  EXPECT_EQ(recorder->screenRecoder()->averageBitRate(), 700000);
  EXPECT_EQ(recorder->width(), 40);  // the setting itself holds the new value
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));

  start();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording, 2));
  EXPECT_EQ(lastHeaders, "X-Kova-User-ID: 2\r\n");
  EXPECT_EQ(muxer()->videoRotation(), 180);
  EXPECT_EQ(recorder->screenRecoder()->width(), 40);
  EXPECT_EQ(recorder->screenRecoder()->averageBitRate(), 900000);
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped, 2));
}

TEST_F(RecorderTest, RefusedCallsOnlyLog) {
  kv::test::LogCapture log;
  stop();
  main->runFor(50ms);
  EXPECT_EQ(recorder->state(), KVRecorderStateIdle);
  EXPECT_TRUE(delegate->states.empty());
  bool debugLine = false;
  for (const auto& m : log.messages())
    debugLine |= m.flag == kv::log::kDebug && m.text.find("Called in invalid state!! state=0x1") != std::string::npos;
  EXPECT_TRUE(debugLine);

  start();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  start();
  main->runFor(50ms);
  EXPECT_EQ(recorder->state(), KVRecorderStateRecording);
  EXPECT_EQ(delegate->states.size(), 2u);
  bool errorLine = false;
  for (const auto& m : log.messages())
    errorLine |= m.flag == kv::log::kError && m.text.find("Called in invalid state!! state=0x4") != std::string::npos;
  EXPECT_TRUE(errorLine);
  EXPECT_EQ(muxersAsked, 1);
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));
}

// Each way the start work can fail: starting then failed, every component
// stopped and dropped, and the next start accepted and successful.
TEST_F(RecorderTest, EveryStartFailureEndsInFailedWithNothingLeft) {
  struct Case {
    const char* name;
    std::function<void(RecorderTest&)> inject;
    bool muxerMade;
  } cases[] = {
      {"no muxer", [](RecorderTest& t) { t.noMuxer = true; }, false},
      {"audio track refused", [](RecorderTest& t) { t.script.refuseAudioTrack = true; }, true},
      {"microphone queue fails", [](RecorderTest& t) { t.tone->setFailOpen(true); }, true},
      {"no pipeline", [](RecorderTest& t) { t.display = false; }, true},
      {"video track refused", [](RecorderTest& t) { t.script.refuseVideoTrack = true; }, true},
      {"header fails", [](RecorderTest& t) { t.script.failStart = true; }, true},
      {"microphone start fails", [](RecorderTest& t) { t.tone->setFailStart(true); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder = KVRecorder::recorderWithOutURL("/tmp/never.mp4");
    delegate = std::make_shared<Delegate>();
    recorder->setDelegate(delegate);
    c.inject(*this);
    kv::test::LogCapture log;
    start();
    ASSERT_TRUE(waitFor(KVRecorderStateFailed));
    main->runFor(20ms);
    EXPECT_EQ(delegate->states, (std::vector<int32_t>{KVRecorderStateStarting, KVRecorderStateFailed}));
    EXPECT_EQ(recorder->state(), KVRecorderStateFailed);
    EXPECT_TRUE(log.contains("KV RECORDER start end. ret = 0"));
    if (c.muxerMade) {
      // The muxer was stopped and dropped before failed was reported.
      EXPECT_TRUE(lastMuxer.expired());
    }
    expectNothingRunning();

    // Undo the fault: a second start is accepted and records.
    noMuxer = false;
    script = MuxerScript{};
    tone->setFailOpen(false);
    tone->setFailStart(false);
    display = true;
    start();
    ASSERT_TRUE(waitFor(KVRecorderStateRecording));
    stop();
    ASSERT_TRUE(waitFor(KVRecorderStateStopped));
    expectNothingRunning();
  }
}

// The first frame never comes (the probe writer never finishes): a stop
// ends the start's waits, and the last report says stopped.
TEST_F(RecorderTest, AStopDuringStartingWithNoFirstFrameEndsInStopped) {
  writers.holdCompletions(true);
  start();
  ASSERT_TRUE(waitFor(KVRecorderStateStarting));
  // The capture loop runs and waits for the parameter sets.
  ASSERT_TRUE(main->runUntil([&] { return surface->frameCount() > 3; }, 20s));
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));
  main->runFor(50ms);
  EXPECT_EQ(delegate->states,
            (std::vector<int32_t>{KVRecorderStateStarting, KVRecorderStateStopping, KVRecorderStateStopped}));
  EXPECT_TRUE(lastMuxer.expired());
  expectNothingRunning();

  writers.holdCompletions(false);
  writers.releaseCompletions();
  start();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped, 2));
}

// A stop while the muxer is still connecting waits for it, then the start
// gives up without making the rest.
TEST_F(RecorderTest, AStopWhileTheOutputOpensEndsInStopped) {
  holdMuxer = true;
  start();
  ASSERT_TRUE(waitFor(KVRecorderStateStarting));
  ASSERT_TRUE(waitForMuxerAsked());  // the start work may not have begun yet
  stop();
  main->runFor(100ms);
  EXPECT_FALSE(delegate->has(KVRecorderStateStopped));
  releaseMuxer();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));
  main->runFor(50ms);
  EXPECT_EQ(delegate->states,
            (std::vector<int32_t>{KVRecorderStateStarting, KVRecorderStateStopping, KVRecorderStateStopped}));
  EXPECT_TRUE(lastMuxer.expired());
  EXPECT_EQ(surface->frameCount(), 0u);  // no pipeline was made
  expectNothingRunning();
}

// Without any parameter sets (a refused probe) the start ends as failed in
// bounded time, and the next start is accepted.
TEST_F(RecorderTest, AStartWithoutParameterSetsFailsInBoundedTime) {
  firstParamsTimeout.emplace(KVScreenRecorder::firstParamsTimeoutSlot(), 500ms);
  writers.refuseWhen([](const std::string& path, int) { return path.find("kova_parser") != std::string::npos; });
  start();
  ASSERT_TRUE(waitFor(KVRecorderStateFailed));
  main->runFor(20ms);
  // Refused frames are pipeline errors: interrupted may be reported while
  // starting, but the last report is failed.
  EXPECT_EQ(delegate->states.front(), KVRecorderStateStarting);
  EXPECT_EQ(delegate->states.back(), KVRecorderStateFailed);
  expectNothingRunning();
}

TEST_F(RecorderTest, InterruptionsReportInterruptedThenResumingAndRecording) {
  start();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  kv::media::AudioSession::shared().raiseInterruption(kv::media::AudioInterruption::Begin);
  ASSERT_TRUE(waitFor(KVRecorderStateInterrupted));
  EXPECT_EQ(recorder->state(), KVRecorderStateInterrupted);
  kv::media::AudioSession::shared().raiseInterruption(kv::media::AudioInterruption::End);
  ASSERT_TRUE(waitFor(KVRecorderStateRecording, 2));
  EXPECT_EQ(delegate->states,
            (std::vector<int32_t>{KVRecorderStateStarting, KVRecorderStateRecording, KVRecorderStateInterrupted,
                                  KVRecorderStateResuming, KVRecorderStateRecording}));
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));

  // Late interruption reports after the stop change nothing, and a new
  // start is still accepted.
  auto mic = KVAudioRecorder::recoderWithBlock([](const kv::media::AudioQueueBuffer&) {});
  recorder->beginInterruption(*mic);
  recorder->endInterruption(*mic);
  kv::media::AudioSession::shared().raiseInterruption(kv::media::AudioInterruption::End);
  main->runFor(50ms);
  EXPECT_EQ(recorder->state(), KVRecorderStateStopped);
  EXPECT_EQ(delegate->states.back(), KVRecorderStateStopped);
  start();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording, 3));
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped, 2));
}

TEST_F(RecorderTest, FailingFramesReportInterruptedEachTime) {
  start();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  surface->failNext(2);
  ASSERT_TRUE(waitFor(KVRecorderStateInterrupted, 2));
  EXPECT_EQ(recorder->state(), KVRecorderStateInterrupted);
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));
  main->runFor(400ms);
  EXPECT_EQ(delegate->states.back(), KVRecorderStateStopped);
}

// A broken output while recording is reported once as interrupted, with a
// reason that names what broke: the connection of a live output, the
// writing of a file.
TEST_F(RecorderTest, ABrokenOutputReportsInterruptedOnce) {
  const struct {
    const char* url;
    const char* reason;
  } cases[] = {
      {"kvwp://127.0.0.1:1/live?x=1", "sending to the server failed (the connection was lost)"},
      {"/tmp/kv-broken-output.mp4", "writing the output failed (a write error or a full disk)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    recorder = KVRecorder::recorderWithOutURL(c.url);
    recorder->setDelegate(delegate);
    delegate->states.clear();
    start();
    ASSERT_TRUE(waitFor(KVRecorderStateRecording));
    auto m = muxer();
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 5; ++i) m->breakOutput();
    ASSERT_TRUE(waitFor(KVRecorderStateInterrupted));
    main->runFor(100ms);
    EXPECT_EQ(delegate->count(KVRecorderStateInterrupted), 1u);
    ASSERT_NE(recorder->statistics().interruption, nullptr);
    EXPECT_STREQ(recorder->statistics().interruption, c.reason);
    stop();
    ASSERT_TRUE(waitFor(KVRecorderStateStopped));
    m->breakOutput();  // after the stop: nothing
    main->runFor(100ms);
    EXPECT_EQ(delegate->states.back(), KVRecorderStateStopped);
    EXPECT_EQ(recorder->state(), KVRecorderStateStopped);
  }
}

TEST_F(RecorderTest, ReleaseRunsTheStopWorkOnlyOutsideTheRestStates) {
  // Idle and stopped: no stop work.
  {
    kv::test::LogCapture log;
    recorder.reset();
    EXPECT_TRUE(log.contains("KV RECORDER DEALLOC!"));
    EXPECT_FALSE(log.contains("KV RECORDER do stop."));
  }
  recorder = KVRecorder::recorderWithOutURL("/tmp/x.mov");
  recorder->setDelegate(delegate);
  start();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  stop();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));
  {
    kv::test::LogCapture log;
    recorder.reset();
    main->runFor(20ms);
    EXPECT_TRUE(log.contains("KV RECORDER DEALLOC!"));
    EXPECT_FALSE(log.contains("KV RECORDER do stop."));
  }

  // Recording: the release stops everything itself, without reports.
  recorder = KVRecorder::recorderWithOutURL("/tmp/y.mov");
  recorder->setDelegate(delegate);
  delegate->states.clear();
  start();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  main->runFor(20ms);
  auto m = muxer();
  m.reset();
  {
    kv::test::LogCapture log;
    recorder.reset();
    main->runFor(20ms);
    EXPECT_TRUE(log.contains("KV RECORDER do stop."));
    EXPECT_TRUE(log.contains("KV RECORDER DEALLOC!"));
  }
  EXPECT_TRUE(lastMuxer.expired());
  EXPECT_EQ(delegate->states.back(), KVRecorderStateRecording);
  const uint64_t grabbed = surface->frameCount();
  main->runFor(150ms);
  EXPECT_EQ(surface->frameCount(), grabbed);
}

// The delegate is not retained: once it is gone, reports go nowhere and the
// recorder works the same.
TEST_F(RecorderTest, TheDelegateIsNotRetained) {
  std::weak_ptr<Delegate> weak = delegate;
  delegate.reset();
  EXPECT_TRUE(weak.expired());
  recorder->startRecording();
  ASSERT_TRUE(main->runUntil([&] { return recorder->state() == KVRecorderStateRecording; }, 20s));
  recorder->stopRecording();
  ASSERT_TRUE(main->runUntil([&] { return recorder->state() == KVRecorderStateStopped; }, 20s));
  delegate = std::make_shared<Delegate>();  // for TearDown
}

}  // namespace
