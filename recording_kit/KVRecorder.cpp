#include "recording_kit/KVRecorder.h"

#include <algorithm>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/media/MediaClock.h"
#include "recording_kit/KVLog.h"
#include "recording_kit/KVMuxerFFmpeg.h"

using kv::dispatch::Priority;
using kv::media::AudioQueueBuffer;
using kv::media::MediaClock;

namespace {

// Every track the recorder asks the muxer for.
constexpr int32_t kMuxerTypeAll = 0xFF;
// How long the start work waits for the parameter callback's own completion
// (starting the muxer and the microphone) once the first parameter sets are
// known. The muxer's output time-out (3 s) bounds a header write; this only
// keeps a stuck peer from holding the start for ever.
constexpr std::chrono::milliseconds kCompletionTimeout{30000};
constexpr int32_t kChangingStates = KVRecorderStateStarting | KVRecorderStateRecording | KVRecorderStateInterrupted;

std::mutex g_factoryMutex;
KVRecorder::MuxerFactory g_muxerFactory;

// A stop sets cancel, which ends the output's open (a live connect and
// upgrade) at once rather than when the peer lets go.
std::shared_ptr<KVMuxer> makeFFmpegMuxer(int32_t type, int32_t format, const std::string& outURL,
                                         const std::string& headers, std::function<void()> onOutputFailure,
                                         const std::atomic<bool>* cancel) {
  auto muxer = KVMuxerFFmpeg::muxerWithType(type, format, outURL, headers, cancel);
  if (muxer) muxer->setFailureListener(std::move(onOutputFailure));
  return muxer;
}

// The test's factory, if one is installed.
KVRecorder::MuxerFactory installedMuxerFactory() {
  std::lock_guard lock(g_factoryMutex);
  return g_muxerFactory;
}

}  // namespace

struct KVRecorder::StartAttempt {
  uint64_t serial = 0;
  // Set by a stop: ends the start's waits.
  std::atomic<bool> cancelRequested{false};
  kv::dispatch::Semaphore done;
  // Held by the completion while it starts the muxer and the microphone, so
  // that a tear-down never stops them under it.
  std::mutex mutex;
  bool cancelled = false;  // mutex: the tear-down has begun; start nothing
  bool completed = false;  // mutex: the completion has run
  bool started = false;    // mutex
  double startTimestamp = 0;
};

struct KVRecorder::Stats {
  std::mutex mutex;
  uint64_t framesWritten = 0;
  uint64_t framesRefused = 0;
  uint64_t audioBuffers = 0;
  int64_t lastVideoPts = -1;
  int64_t lastAudioPts = -1;
  std::vector<double> latenciesMs;
  bool haveFinalCounters = false;
  KVScreenRecorder::Counters finalCounters;  // of a pipeline already dropped
};

void KVRecorder::setMuxerFactory(MuxerFactory factory) {
  std::lock_guard lock(g_factoryMutex);
  g_muxerFactory = std::move(factory);
}

std::shared_ptr<KVRecorder> KVRecorder::recorderWithOutURL(const std::string& outURL) {
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER CREATE.");
  return std::make_shared<KVRecorder>(Token{}, outURL);
}

KVRecorder::KVRecorder(Token, std::string outURL) : outURL_(std::move(outURL)) {}

KVRecorder::~KVRecorder() {
  {
    std::lock_guard lock(lock_);
    if (!(state_.load() & KVRecorderStateRestMask)) doStopRecording();
    state_ = KVRecorderStateIdle;
  }
  {
    std::lock_guard lock(delegateMutex_);
    delegate_.reset();
  }
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER DEALLOC!");
}

std::shared_ptr<KVRecorderDelegate> KVRecorder::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void KVRecorder::setDelegate(std::weak_ptr<KVRecorderDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

std::string KVRecorder::headers() const {
  std::lock_guard lock(headersMutex_);
  return headers_;
}

void KVRecorder::setHeaders(const std::string& headers) {
  std::lock_guard lock(headersMutex_);
  headers_ = headers;
}

double KVRecorder::duration() const {
  const double start = startTimestamp_.load();
  return start > 0 ? MediaClock::now() - start : 0;
}

std::shared_ptr<KVScreenRecorder> KVRecorder::screenRecoder() const {
  std::lock_guard lock(componentsMutex_);
  return screenRecoder_;
}

std::shared_ptr<KVAudioRecorder> KVRecorder::audioRecoder() const {
  std::lock_guard lock(componentsMutex_);
  return audioRecoder_;
}

std::shared_ptr<KVMuxer> KVRecorder::muxer() const {
  std::lock_guard lock(componentsMutex_);
  return muxer_;
}

KVRecorderStatistics KVRecorder::statistics() const {
  std::shared_ptr<Stats> stats;
  std::shared_ptr<KVScreenRecorder> screen;
  {
    std::lock_guard lock(componentsMutex_);
    stats = stats_;
    screen = screenRecoder_;
  }
  KVRecorderStatistics out;
  if (!stats) return out;
  std::lock_guard lock(stats->mutex);
  KVScreenRecorder::Counters counters;
  if (screen) counters = screen->counters();
  else if (stats->haveFinalCounters) counters = stats->finalCounters;
  out.framesCaptured = counters.framesCaptured;
  out.framesEncoded = counters.framesEncoded;
  out.framesWritten = stats->framesWritten;
  out.framesDropped = counters.framesFailed + stats->framesRefused;
  out.audioBuffers = stats->audioBuffers;
  out.lastVideoPts = stats->lastVideoPts;
  out.lastAudioPts = stats->lastAudioPts;
  out.latenciesMs = stats->latenciesMs;
  return out;
}

// ---------------------------------------------------------------------------
// State reports

void KVRecorder::setStateAndPost(int32_t state) {
  state_ = state;
  postStateChangedNotification(state);
}

void KVRecorder::postStateChangedNotification(int32_t state) {
  // The report keeps the recorder alive until it is delivered. The main
  // queue keeps the order of posting; a hop through a pool thread would not.
  std::shared_ptr<KVRecorder> self = weak_from_this().lock();
  if (!self) return;  // being released: nobody is left to tell
  kv::dispatch::postMain([self, state] {
    if (auto delegate = self->delegate()) delegate->recorder(*self, state);
  });
}

// ---------------------------------------------------------------------------
// Start

void KVRecorder::startRecording() {
  std::lock_guard lock(lock_);
  const int32_t state = state_.load();
  if (!(state & KVRecorderStateRestMask)) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Called in invalid state!! state=0x%X", static_cast<unsigned>(state));
    return;
  }
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER start begin.");
  setStateAndPost(KVRecorderStateStarting);
  {
    std::lock_guard startLock(startMutex_);
    startRunning_ = true;
  }
  // The attempt exists before its work is queued, so a stop that comes
  // before the work has begun still finds it and cancels it.
  auto attempt = std::make_shared<StartAttempt>();
  attempt->serial = ++attemptSerial_;
  outputBroken_ = false;
  outputBrokenReported_ = false;
  {
    std::lock_guard components(componentsMutex_);
    attempt_ = attempt;
    stats_ = std::make_shared<Stats>();
  }
  kv::dispatch::dispatchAsync(Priority::Default, [self = shared_from_this()] { self->runStartWork(); });
}

void KVRecorder::runStartWork() {
  const bool ok = doStartRecording();
  KVLOG_DEBUG(KOVA_TAG_OBJC, "KV RECORDER start end. ret = %d", ok ? 1 : 0);
  {
    std::lock_guard lock(lock_);
    {
      // Cleared together with the final state, so an interruption handler,
      // which reads both under lock_, never sees recording with a start
      // still marked as running.
      std::lock_guard startLock(startMutex_);
      startRunning_ = false;
    }
    if (state_.load() == KVRecorderStateStopping) {
      // A stop came during the start: its work, which waited for this one,
      // stops what runs and reports stopped.
    } else if (ok) {
      setStateAndPost(KVRecorderStateRecording);
      if (outputBroken_ && !outputBrokenReported_) {
        outputBrokenReported_ = true;
        setStateAndPost(KVRecorderStateInterrupted);
      }
    } else {
      setStateAndPost(KVRecorderStateFailed);
    }
  }
  startDone_.notify_all();
}

bool KVRecorder::doStartRecording() {
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER do start.");
  std::shared_ptr<StartAttempt> attempt;
  {
    std::lock_guard lock(componentsMutex_);
    attempt = attempt_;
  }
  if (!attempt) return false;
  const auto fail = [this] {
    tearDownComponents();
    return false;
  };

  if (attempt->cancelRequested || !setupMuxerContext(attempt)) return fail();
  if (attempt->cancelRequested || !setupAudioContext()) return fail();
  if (attempt->cancelRequested) return fail();

  // Runs once, from the pipeline's parameter callback: muxing and the
  // microphone begin only when the first frame's parameter sets are known.
  auto muxer = this->muxer();
  auto audio = audioRecoder();
  auto completion = [attempt, muxer, audio] {
    {
      std::lock_guard lock(attempt->mutex);
      if (!attempt->completed && !attempt->cancelled) {
        attempt->completed = true;
        if (!muxer->start()) {
          KVLOG_ERROR(KOVA_TAG_OBJC, "Can't start the muxer!");
        } else if (!audio->start()) {
          KVLOG_ERROR(KOVA_TAG_OBJC, "Can't start the audio recorder!");
        } else {
          attempt->startTimestamp = MediaClock::now();
          attempt->started = true;
        }
      }
    }
    attempt->done.signal();
  };
  if (!setupVideoContextCompletion(std::move(completion), attempt)) return fail();

  auto screen = screenRecoder();
  std::weak_ptr<KVRecorder> weak = weak_from_this();
  const uint64_t serial = attempt->serial;
  // On the capture loop's queue: handled on a pool thread, so that the loop
  // never runs the recorder's release (which waits for the loop).
  screen->setErrorCallback([weak, serial] {
    kv::dispatch::dispatchAsync(Priority::High, [weak, serial] {
      if (auto self = weak.lock()) self->handlePipelineError(serial);
    });
  });
  bool cancelled;
  {
    // A stop that came before this check finds the pipeline and cancels
    // its start, or is seen here.
    std::lock_guard lock(componentsMutex_);
    cancelled = attempt->cancelRequested.load();
  }
  if (cancelled) return fail();
  if (!screen->start()) return fail();

  // The parameter callback is running: wait for its completion.
  const auto waited = attempt->done.waitFor(kCompletionTimeout);
  bool started;
  double startTimestamp;
  {
    std::lock_guard lock(attempt->mutex);
    started = attempt->started;
    startTimestamp = attempt->startTimestamp;
  }
  if (waited == kv::dispatch::WaitResult::TimedOut) KVLOG_ERROR(KOVA_TAG_OBJC, "The muxer did not start in time!");
  if (waited != kv::dispatch::WaitResult::Signalled || !started) return fail();
  startTimestamp_ = startTimestamp;
  return true;
}

bool KVRecorder::setupMuxerContext(const std::shared_ptr<StartAttempt>& attempt) {
  std::weak_ptr<KVRecorder> weak = weak_from_this();
  const uint64_t serial = attempt->serial;
  // The muxer core calls this on its own thread for every failed write:
  // only the first one goes on, and never on that thread.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  auto onOutputFailure = [weak, serial, reported] {
    if (reported->exchange(true)) return;
    kv::dispatch::dispatchAsync(Priority::High, [weak, serial] {
      if (auto self = weak.lock()) self->handleOutputFailure(serial);
    });
  };
  auto factory = installedMuxerFactory();
  auto muxer = factory ? factory(kMuxerTypeAll, muxerFormat_, outURL_, headers(), std::move(onOutputFailure))
                       : makeFFmpegMuxer(kMuxerTypeAll, muxerFormat_, outURL_, headers(), std::move(onOutputFailure),
                                         &attempt->cancelRequested);
  if (!muxer) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't create the muxer!");
    return false;
  }
  muxer->setVideoRotation(rotation_);
  std::lock_guard lock(componentsMutex_);
  muxer_ = std::move(muxer);
  return true;
}

bool KVRecorder::setupAudioContext() {
  std::shared_ptr<KVMuxer> muxer;
  std::shared_ptr<Stats> stats;
  {
    std::lock_guard lock(componentsMutex_);
    muxer = muxer_;
    stats = stats_;
  }
  auto audio = KVAudioRecorder::recoderWithBlock([muxer, stats](const AudioQueueBuffer& buffer) {
    const int64_t pts = static_cast<int64_t>(MediaClock::now() * 1000000.0);
    if (!muxer->writeAudioData(&buffer, pts)) return;
    std::lock_guard lock(stats->mutex);
    ++stats->audioBuffers;
    stats->lastAudioPts = pts;
  });
  audio->setDelegate(std::weak_ptr<KVAudioRecorderDelegate>(weak_from_this()));
  {
    std::lock_guard lock(componentsMutex_);
    audioRecoder_ = audio;
  }
  if (!muxer->addAudioTrackWithDescription(audio->getAudioDescription())) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't add the audio track!");
    return false;
  }
  if (!audio->setupQueueWithBufferSize(static_cast<uint64_t>(std::max(0, muxer->audioBufferSize())))) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't set up the audio recorder!");
    return false;
  }
  return true;
}

bool KVRecorder::setupVideoContextCompletion(std::function<void()> completion,
                                             const std::shared_ptr<StartAttempt>& attempt) {
  auto screen = KVScreenRecorder::recorderForWidth(width_, height_, averageBitRate_);
  if (!screen) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't create the screen recorder!");
    return false;
  }
  screen->setOrientaion(orientation_);
  std::shared_ptr<KVMuxer> muxer;
  std::shared_ptr<Stats> stats;
  {
    std::lock_guard lock(componentsMutex_);
    screenRecoder_ = screen;
    muxer = muxer_;
    stats = stats_;
  }
  const bool ok = screen->recordWithDataOutBlock(
      [muxer, stats](KVNALUnitList nalUnits, double pts) -> int32_t {
        const int64_t us = static_cast<int64_t>(pts * 1000000.0);
        const bool taken = muxer->writeVideoData(nalUnits, us);
        const double latencyMs = (MediaClock::now() - pts) * 1000.0;
        std::lock_guard lock(stats->mutex);
        if (taken) {
          ++stats->framesWritten;
          stats->lastVideoPts = us;
          stats->latenciesMs.push_back(latencyMs);
        } else {
          ++stats->framesRefused;
        }
        return taken ? 1 : 0;
      },
      [muxer, completion = std::move(completion)](const std::vector<uint8_t>& avcC) -> int32_t {
        const bool added = muxer->addVideoTrackWithVideoParams(avcC);
        if (!added) KVLOG_ERROR(KOVA_TAG_OBJC, "Can't add the video track!");
        completion();
        return added ? 1 : 0;
      });
  if (!ok) KVLOG_ERROR(KOVA_TAG_OBJC, "Can't set up the screen recorder!");
  return ok;
}

// ---------------------------------------------------------------------------
// Stop

void KVRecorder::stopRecording() {
  std::lock_guard lock(lock_);
  const int32_t state = state_.load();
  if (state & KVRecorderStateRestMask) {
    KVLOG_DEBUG(KOVA_TAG_OBJC, "Called in invalid state!! state=0x%X", static_cast<unsigned>(state));
    return;
  }
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER stop begin.");
  setStateAndPost(KVRecorderStateStopping);
  kv::dispatch::dispatchAsync(Priority::Default, [self = shared_from_this()] { self->runStopWork(); });
}

void KVRecorder::runStopWork() {
  doStopRecording();
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER stop end.");
  std::lock_guard lock(lock_);
  setStateAndPost(KVRecorderStateStopped);
}

bool KVRecorder::doStopRecording() {
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER do stop.");
  // A start still running ends its waits, fails and drops what it made;
  // the two never work on the same components at once.
  cancelStartAttempt();
  {
    std::unique_lock lock(startMutex_);
    startDone_.wait(lock, [this] { return !startRunning_; });
  }
  tearDownComponents();
  startTimestamp_ = 0;
  return true;
}

void KVRecorder::cancelStartAttempt() {
  std::shared_ptr<StartAttempt> attempt;
  std::shared_ptr<KVScreenRecorder> screen;
  {
    std::lock_guard lock(componentsMutex_);
    attempt = attempt_;
    if (attempt) attempt->cancelRequested = true;
    screen = screenRecoder_;
  }
  if (attempt) attempt->done.cancel();
  if (screen) screen->cancelStart();
}

void KVRecorder::tearDownComponents() {
  std::shared_ptr<StartAttempt> attempt;
  std::shared_ptr<KVScreenRecorder> screen;
  std::shared_ptr<KVAudioRecorder> audio;
  std::shared_ptr<KVMuxer> muxer;
  {
    std::lock_guard lock(componentsMutex_);
    attempt = attempt_;
    screen = screenRecoder_;
    audio = audioRecoder_;
    muxer = muxer_;
  }
  if (attempt) {
    // Waits for a completion in progress; a later one starts nothing.
    std::lock_guard lock(attempt->mutex);
    attempt->cancelled = true;
  }
  if (screen) screen->stop();
  if (audio) audio->stop();
  if (muxer) muxer->stop();
  if (screen) {
    std::shared_ptr<Stats> stats;
    {
      std::lock_guard lock(componentsMutex_);
      stats = stats_;
    }
    if (stats) {
      std::lock_guard lock(stats->mutex);
      stats->finalCounters = screen->counters();
      stats->haveFinalCounters = true;
    }
  }
  unSetupAudioContext();
  audio.reset();
  unSetupVideoContext();
  screen.reset();
  unSetupMuxerContext();
  muxer.reset();
  std::lock_guard lock(componentsMutex_);
  attempt_.reset();
}

void KVRecorder::unSetupAudioContext() {
  std::shared_ptr<KVAudioRecorder> audio;
  {
    std::lock_guard lock(componentsMutex_);
    audio = std::move(audioRecoder_);
  }
  if (audio) audio->setDelegate({});
}

void KVRecorder::unSetupVideoContext() {
  std::shared_ptr<KVScreenRecorder> screen;
  {
    std::lock_guard lock(componentsMutex_);
    screen = std::move(screenRecoder_);
  }
  if (screen) screen->setErrorCallback(nullptr);
}

void KVRecorder::unSetupMuxerContext() {
  std::lock_guard lock(componentsMutex_);
  muxer_.reset();
}

// ---------------------------------------------------------------------------
// Errors and interruptions

void KVRecorder::handlePipelineError(uint64_t attempt) {
  std::lock_guard lock(lock_);
  if (attempt != attemptSerial_) return;  // of an earlier recording
  if (state_.load() & kChangingStates) setStateAndPost(KVRecorderStateInterrupted);
}

void KVRecorder::handleOutputFailure(uint64_t attempt) {
  std::lock_guard lock(lock_);
  if (attempt != attemptSerial_ || outputBroken_) return;
  outputBroken_ = true;
  KVLOG_ERROR(KOVA_TAG_OBJC, "The output failed while recording!");
  const int32_t state = state_.load();
  if (state == KVRecorderStateRecording) {
    outputBrokenReported_ = true;
    setStateAndPost(KVRecorderStateInterrupted);
  } else if (state == KVRecorderStateInterrupted) {
    outputBrokenReported_ = true;  // already shown
  }
  // While starting, the start's end reports it.
}

void KVRecorder::beginInterruption(KVAudioRecorder& recorder) {
  std::lock_guard lock(lock_);
  if (state_.load() & kChangingStates) setStateAndPost(KVRecorderStateInterrupted);
}

void KVRecorder::endInterruption(KVAudioRecorder& recorder) {
  std::lock_guard lock(lock_);
  if (!(state_.load() & kChangingStates)) return;
  setStateAndPost(KVRecorderStateResuming);
  bool starting;
  {
    std::lock_guard startLock(startMutex_);
    starting = startRunning_;
  }
  // Back to what is true: recording, or still starting when the start work
  // has not finished.
  setStateAndPost(starting ? KVRecorderStateStarting : KVRecorderStateRecording);
}
