#include "recording_kit/KVRecorder.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/media/MediaClock.h"
#include "recording_kit/AudioTimeline.h"
#include "recording_kit/KVLog.h"
#include "recording_kit/KVMuxerFFmpeg.h"
#include "recording_kit/Muxer/kvwp.h"

using kv::dispatch::Priority;
using kv::media::AudioQueueBuffer;
using kv::media::MediaClock;

namespace {

// Every track the recorder asks the muxer for.
constexpr int32_t kMuxerTypeAll = 0xFF;
// How long the start work waits for the first parameter sets' step
// (starting the muxer and the microphone) once the capture runs. The
// muxer's output time-out (3 s) bounds a header write; this only keeps a
// stuck peer from holding the start for ever.
constexpr std::chrono::milliseconds kMuxingStartTimeout{30000};
constexpr int32_t kChangingStates = KVRecorderStateStarting | KVRecorderStateRecording | KVRecorderStateInterrupted;

// A stop sets cancel, which ends the output's open (a live connect and
// upgrade) at once rather than when the peer lets go.
std::shared_ptr<KVMuxer> makeFFmpegMuxer(int32_t type, int32_t format, const std::string& outURL,
                                         const std::string& headers, std::function<void()> onOutputFailure,
                                         const std::atomic<bool>* cancel) {
  auto muxer = KVMuxerFFmpeg::muxerWithType(type, format, outURL, headers, cancel);
  if (muxer) muxer->setFailureListener(std::move(onOutputFailure));
  return muxer;
}

}  // namespace

// One recording's own part of the road: the settings it started with, how
// far its start has come, its statistics, and the edges between its
// components. The components' callbacks hold this object (never the
// recorder, never a component), so it may outlive both.
class KVRecorder::Recording {
 public:
  Recording(Settings settings, uint64_t serial, std::weak_ptr<KVRecorder> owner)
      : settings(std::move(settings)), serial(serial), owner_(std::move(owner)) {}

  const Settings settings;
  const uint64_t serial;
  // Set by a stop: ends the start's waits and a live output's open.
  std::atomic<bool> cancelRequested{false};
  // Signalled each time the first parameter sets' step has run.
  kv::dispatch::Semaphore muxingStepDone;

  // The edges, each called on a component's thread.
  int32_t videoFrameToMuxer(KVMuxer& muxer, const KVNALUnitList& nalUnits, double pts);
  int32_t videoParamsToMuxer(KVMuxer& muxer, KVAudioRecorder& audio, const std::vector<uint8_t>& avcC);
  void audioBufferToMuxer(KVMuxer& muxer, const AudioQueueBuffer& buffer);
  // Set before the microphone starts: the rate its buffers are timed by.
  void setAudioRate(double rate) { audioTimeline_ = kv::kit::AudioTimeline(rate); }
  void outputFailed();
  void pipelineFailed();

  // Media-clock seconds at which the muxer and the microphone started; 0
  // while they have not (yet).
  double muxingStartedAt() const;
  // For the tear-down: waits for a muxing start in progress and keeps a
  // later one from starting anything, so nothing is stopped under it.
  void closeMuxingStart();

  void keepFinalCounters(const KVScreenRecorder::Counters& counters);
  // The stop's time (host-clock microseconds), past which no sound counts.
  void endAudioAt(int64_t pts);
  void keepRefusedPackets(int64_t count) { refusedPackets_ = count; }
  int64_t refusedPackets() const { return refusedPackets_.load(); }
  // `running` is the pipeline while it exists; afterwards its final counters count.
  KVRecorderStatistics statistics(const KVScreenRecorder* running) const;

 private:
  // The muxing start's one-way progress: pending → starting → started or
  // failed, or pending → closed by the tear-down.
  enum MuxingPhase : int { kPending, kStarting, kStarted, kFailed, kClosed };
  void startMuxing(KVMuxer& muxer, KVAudioRecorder& audio);

  const std::weak_ptr<KVRecorder> owner_;
  std::atomic<int> muxingPhase_{kPending};
  double muxingStartedAt_ = 0;  // written before the phase turns started
  std::atomic<bool> outputFailureSeen_{false};
  // Only the microphone's thread stamps with it.
  kv::kit::AudioTimeline audioTimeline_{0};

  // The statistics' leaf lock: nothing else is taken or called under it.
  mutable std::mutex statsMutex_;
  uint64_t framesWritten_ = 0;
  uint64_t framesRefused_ = 0;
  uint64_t audioBuffers_ = 0;
  uint64_t audioBuffersRefused_ = 0;
  uint64_t audioSamples_ = 0;
  uint64_t audioReanchors_ = 0;
  int64_t lastVideoPts_ = -1;
  int64_t firstAudioPts_ = -1;
  int64_t lastAudioPts_ = -1;
  int64_t audioEndPts_ = -1;
  int64_t audioEndAt_ = INT64_MAX;
  std::atomic<int64_t> refusedPackets_{0};
  kv::kit::LatencyHistogram latenciesMs_;
  bool haveFinalCounters_ = false;
  KVScreenRecorder::Counters finalCounters_;
};

// ---------------------------------------------------------------------------
// The road's edges

// Video encoder → muxer: one encoded frame, its latency counted from the grab.
int32_t KVRecorder::Recording::videoFrameToMuxer(KVMuxer& muxer, const KVNALUnitList& nalUnits, double pts) {
  const int64_t us = static_cast<int64_t>(pts * 1000000.0);
  const bool taken = muxer.writeVideoData(nalUnits, us);
  const double latencyMs = (MediaClock::now() - pts) * 1000.0;
  std::lock_guard lock(statsMutex_);
  if (taken) {
    ++framesWritten_;
    lastVideoPts_ = us;
    latenciesMs_.add(latencyMs);
  } else {
    ++framesRefused_;
  }
  return taken ? 1 : 0;
}

// Video encoder → muxer: the parameter sets make the video track; the first
// time, the muxer (its header) and the microphone start.
int32_t KVRecorder::Recording::videoParamsToMuxer(KVMuxer& muxer, KVAudioRecorder& audio,
                                                  const std::vector<uint8_t>& avcC) {
  const bool added = muxer.addVideoTrackWithVideoParams(avcC);
  if (!added) KVLOG_ERROR(KOVA_TAG_OBJC, "Can't add the video track!");
  startMuxing(muxer, audio);
  return added ? 1 : 0;
}

void KVRecorder::Recording::startMuxing(KVMuxer& muxer, KVAudioRecorder& audio) {
  int phase = kPending;
  if (muxingPhase_.compare_exchange_strong(phase, kStarting)) {
    bool started = false;
    if (!muxer.start()) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "Can't start the muxer!");
    } else if (!audio.start()) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "Can't start the audio recorder!");
    } else {
      muxingStartedAt_ = MediaClock::now();
      started = true;
    }
    muxingPhase_.store(started ? kStarted : kFailed);
    muxingPhase_.notify_all();
  }
  muxingStepDone.signal();
}

double KVRecorder::Recording::muxingStartedAt() const { return muxingPhase_.load() == kStarted ? muxingStartedAt_ : 0; }

void KVRecorder::Recording::closeMuxingStart() {
  int phase = kPending;
  if (muxingPhase_.compare_exchange_strong(phase, kClosed)) return;
  while (phase == kStarting) {
    muxingPhase_.wait(kStarting);
    phase = muxingPhase_.load();
  }
}

// Microphone → muxer: one buffer, timed by the samples before it (see
// AudioTimeline), so that its time is one buffer after the previous one's
// however late it is handed over.
void KVRecorder::Recording::audioBufferToMuxer(KVMuxer& muxer, const AudioQueueBuffer& buffer) {
  const double time = audioTimeline_.stamp(MediaClock::now(), buffer.packetCount);
  const int64_t pts = static_cast<int64_t>(std::llround(time * 1000000.0));
  const bool taken = muxer.writeAudioData(&buffer, pts);
  std::lock_guard lock(statsMutex_);
  audioReanchors_ = audioTimeline_.reanchors();
  if (!taken) {
    ++audioBuffersRefused_;
    return;
  }
  ++audioBuffers_;
  audioSamples_ += buffer.packetCount;
  if (firstAudioPts_ < 0) firstAudioPts_ = pts;
  lastAudioPts_ = pts;
  const double rate = audioTimeline_.rate();
  audioEndPts_ = rate > 0 ? static_cast<int64_t>(std::llround((time + buffer.packetCount / rate) * 1000000.0)) : pts;
  audioEndPts_ = std::min(audioEndPts_, audioEndAt_);  // the muxer cut the buffer there
}

void KVRecorder::Recording::endAudioAt(int64_t pts) {
  std::lock_guard lock(statsMutex_);
  audioEndAt_ = pts;
}

// Muxer → recorder: the output failed. The muxer core calls this on its
// own thread for every failed write: only the first one goes on, and
// never on that thread.
void KVRecorder::Recording::outputFailed() {
  if (outputFailureSeen_.exchange(true)) return;
  kv::dispatch::dispatchAsync(Priority::High, [owner = owner_, serial = serial] {
    if (auto self = owner.lock()) self->handleOutputFailure(serial);
  });
}

// Capture loop → recorder: a frame failed. Handled on a pool thread, so
// that the loop never runs the recorder's release (which waits for the loop).
void KVRecorder::Recording::pipelineFailed() {
  kv::dispatch::dispatchAsync(Priority::High, [owner = owner_, serial = serial] {
    if (auto self = owner.lock()) self->handlePipelineError(serial);
  });
}

void KVRecorder::Recording::keepFinalCounters(const KVScreenRecorder::Counters& counters) {
  std::lock_guard lock(statsMutex_);
  finalCounters_ = counters;
  haveFinalCounters_ = true;
}

KVRecorderStatistics KVRecorder::Recording::statistics(const KVScreenRecorder* running) const {
  KVScreenRecorder::Counters counters;
  if (running) counters = running->counters();
  KVRecorderStatistics out;
  std::lock_guard lock(statsMutex_);
  if (!running && haveFinalCounters_) counters = finalCounters_;
  out.framesCaptured = counters.framesCaptured;
  out.framesEncoded = counters.framesEncoded;
  out.framesWritten = framesWritten_;
  out.framesDropped = counters.framesFailed + framesRefused_;
  out.audioBuffers = audioBuffers_;
  out.audioBuffersRefused = audioBuffersRefused_;
  out.audioSamples = audioSamples_;
  out.audioReanchors = audioReanchors_;
  out.lastVideoPts = lastVideoPts_;
  out.firstAudioPts = firstAudioPts_;
  out.lastAudioPts = lastAudioPts_;
  out.audioEndPts = audioEndPts_;
  out.packetsRefused = refusedPackets_.load();
  out.latenciesMs = latenciesMs_;
  return out;
}

// ---------------------------------------------------------------------------
// The recorder

kv::foundation::Backends::Slot<KVRecorder::MuxerFactory>& KVRecorder::muxerFactorySlot() {
  static kv::foundation::Backends::Slot<MuxerFactory> slot("recording.muxer", MuxerFactory{});
  return slot;
}

std::shared_ptr<KVRecorder> KVRecorder::recorderWithOutURL(const std::string& outURL) {
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER CREATE.");
  return std::make_shared<KVRecorder>(Token{}, outURL);
}

KVRecorder::KVRecorder(Token, std::string outURL) : outURL_(std::move(outURL)) {}

KVRecorder::~KVRecorder() {
  // Nobody else holds the recorder now (callbacks hold it weakly), so the
  // state cannot change under the stop work, which runs without the lock:
  // the components' stops may call back.
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = !(state_.load() & KVRecorderStateRestMask);
  }
  if (running) doStopRecording();
  {
    std::lock_guard lock(mutex_);
    state_ = KVRecorderStateIdle;
    delegate_.reset();
  }
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER DEALLOC!");
}

std::shared_ptr<KVRecorderDelegate> KVRecorder::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void KVRecorder::setDelegate(std::weak_ptr<KVRecorderDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

KVRecorder::Settings KVRecorder::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void KVRecorder::setSettings(const Settings& settings) {
  updateSettings([&](Settings& s) { s = settings; });
}

void KVRecorder::updateSettings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  change(settings_);
}

int32_t KVRecorder::muxerFormat() const { return settings().muxerFormat; }
int32_t KVRecorder::width() const { return settings().width; }
int32_t KVRecorder::height() const { return settings().height; }
int32_t KVRecorder::averageBitRate() const { return settings().averageBitRate; }
int32_t KVRecorder::orientation() const { return settings().orientation; }
int32_t KVRecorder::rotation() const { return settings().rotation; }

void KVRecorder::setMuxerFormat(int32_t format) {
  updateSettings([&](Settings& s) { s.muxerFormat = format; });
}
void KVRecorder::setWidth(int32_t width) {
  updateSettings([&](Settings& s) { s.width = width; });
}
void KVRecorder::setHeight(int32_t height) {
  updateSettings([&](Settings& s) { s.height = height; });
}
void KVRecorder::setAverageBitRate(int32_t bps) {
  updateSettings([&](Settings& s) { s.averageBitRate = bps; });
}
void KVRecorder::setOrientation(int32_t orientation) {
  updateSettings([&](Settings& s) { s.orientation = orientation; });
}
void KVRecorder::setRotation(int32_t degrees) {
  updateSettings([&](Settings& s) { s.rotation = degrees; });
}
void KVRecorder::setHeaders(const std::string& headers) {
  updateSettings([&](Settings& s) { s.headers = headers; });
}

std::string KVRecorder::headers() const { return settings().headers; }

double KVRecorder::duration() const {
  const double start = startTimestamp_.load();
  return start > 0 ? MediaClock::now() - start : 0;
}

std::shared_ptr<KVScreenRecorder> KVRecorder::screenRecoder() const {
  std::lock_guard lock(mutex_);
  return screenRecoder_;
}

std::shared_ptr<KVAudioRecorder> KVRecorder::audioRecoder() const {
  std::lock_guard lock(mutex_);
  return audioRecoder_;
}

std::shared_ptr<KVMuxer> KVRecorder::muxer() const {
  std::lock_guard lock(mutex_);
  return muxer_;
}

KVRecorderStatistics KVRecorder::statistics() const {
  std::shared_ptr<Recording> recording;
  std::shared_ptr<KVScreenRecorder> screen;
  std::shared_ptr<KVMuxer> muxer;
  {
    std::lock_guard lock(mutex_);
    recording = recording_;
    screen = screenRecoder_;
    muxer = muxer_;
  }
  if (!recording) return {};
  KVRecorderStatistics out = recording->statistics(screen.get());
  if (muxer) out.packetsRefused = muxer->refusedPackets();
  std::lock_guard lock(mutex_);
  if (recording == recording_) out.interruption = interruption_;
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
  {
    std::lock_guard lock(mutex_);
    const int32_t state = state_.load();
    if (!(state & KVRecorderStateRestMask)) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "Called in invalid state!! state=0x%X", static_cast<unsigned>(state));
      return;
    }
    KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER start begin.");
    setStateAndPost(KVRecorderStateStarting);
    startRunning_ = true;
    outputBroken_ = false;
    outputBrokenReported_ = false;
    interruption_ = nullptr;
    // The one copy of the settings this recording reads. It exists before
    // the start work is queued, so a stop that comes before the work has
    // begun still finds the recording and cancels it.
    recording_ = std::make_shared<Recording>(settings_, ++serial_, weak_from_this());
  }
  kv::dispatch::dispatchAsync(Priority::Default, [self = shared_from_this()] { self->runStartWork(); });
}

void KVRecorder::runStartWork() {
  const bool ok = doStartRecording();
  KVLOG_DEBUG(KOVA_TAG_OBJC, "KV RECORDER start end. ret = %d", ok ? 1 : 0);
  {
    std::lock_guard lock(mutex_);
    // Cleared together with the final state, so an interruption handler
    // never sees recording with a start still marked as running.
    startRunning_ = false;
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

// The start work: the muxer first (its output opens), then the microphone
// and the video pipeline wired to it; the capture then runs until the first
// parameter sets have started the muxer and the microphone.
bool KVRecorder::doStartRecording() {
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER do start.");
  std::shared_ptr<Recording> recording;
  {
    std::lock_guard lock(mutex_);
    recording = recording_;
  }
  if (!recording) return false;
  const bool ok = !recording->cancelRequested && makeMuxer(recording) &&       //
                  !recording->cancelRequested && makeMicrophone(recording) &&  //
                  !recording->cancelRequested && makeVideoPipeline(recording) && startVideoAndWaitForMuxing(recording);
  if (!ok) {
    tearDownComponents();
    return false;
  }
  startTimestamp_ = recording->muxingStartedAt();
  return true;
}

// The output, with its failures wired to the recorder's interruption.
bool KVRecorder::makeMuxer(const std::shared_ptr<Recording>& recording) {
  const Settings& settings = recording->settings;
  auto onOutputFailure = [recording] { recording->outputFailed(); };
  auto factory = muxerFactorySlot().get();
  auto muxer = factory
                   ? factory(kMuxerTypeAll, settings.muxerFormat, outURL_, settings.headers, std::move(onOutputFailure))
                   : makeFFmpegMuxer(kMuxerTypeAll, settings.muxerFormat, outURL_, settings.headers,
                                     std::move(onOutputFailure), &recording->cancelRequested);
  if (!muxer) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't create the muxer!");
    return false;
  }
  muxer->setVideoRotation(settings.rotation);
  std::lock_guard lock(mutex_);
  muxer_ = std::move(muxer);
  return true;
}

// Microphone → muxer: the muxer's audio track from the microphone's format,
// buffers of the muxer's frame size; interruptions come to the recorder.
bool KVRecorder::makeMicrophone(const std::shared_ptr<Recording>& recording) {
  std::shared_ptr<KVMuxer> muxer;
  {
    std::lock_guard lock(mutex_);
    muxer = muxer_;
  }
  auto audio = KVAudioRecorder::recoderWithBlock(
      [recording, muxer](const AudioQueueBuffer& buffer) { recording->audioBufferToMuxer(*muxer, buffer); });
  audio->setDelegate(std::weak_ptr<KVAudioRecorderDelegate>(weak_from_this()));
  {
    std::lock_guard lock(mutex_);
    audioRecoder_ = audio;
  }
  recording->setAudioRate(audio->getAudioDescription()->sampleRate);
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

// Screen capture → video encoder → muxer: encoded frames to the muxer, the
// first parameter sets to its video track and on to the muxing start;
// failed frames to the recorder's interruption.
bool KVRecorder::makeVideoPipeline(const std::shared_ptr<Recording>& recording) {
  const Settings& settings = recording->settings;
  auto screen = KVScreenRecorder::recorderForWidth(settings.width, settings.height, settings.averageBitRate);
  if (!screen) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't create the screen recorder!");
    return false;
  }
  screen->setOrientaion(settings.orientation);
  std::shared_ptr<KVMuxer> muxer;
  std::shared_ptr<KVAudioRecorder> audio;
  {
    std::lock_guard lock(mutex_);
    screenRecoder_ = screen;
    muxer = muxer_;
    audio = audioRecoder_;
  }
  const bool ok = screen->recordWithDataOutBlock(
      [recording, muxer](KVNALUnitList nalUnits, double pts) {
        return recording->videoFrameToMuxer(*muxer, nalUnits, pts);
      },
      [recording, muxer, audio](const std::vector<uint8_t>& avcC) {
        return recording->videoParamsToMuxer(*muxer, *audio, avcC);
      });
  if (!ok) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't set up the screen recorder!");
    return false;
  }
  screen->setErrorCallback([recording] { recording->pipelineFailed(); });
  return true;
}

// Starts the capture loop and waits until the first parameter sets'
// step has started the muxer and the microphone.
bool KVRecorder::startVideoAndWaitForMuxing(const std::shared_ptr<Recording>& recording) {
  std::shared_ptr<KVScreenRecorder> screen;
  {
    // A stop that came before this check finds the pipeline and cancels
    // its start, or is seen here.
    std::lock_guard lock(mutex_);
    if (recording->cancelRequested) return false;
    screen = screenRecoder_;
  }
  if (!screen || !screen->start()) return false;
  const auto waited = recording->muxingStepDone.waitFor(kMuxingStartTimeout);
  if (waited == kv::dispatch::WaitResult::TimedOut) KVLOG_ERROR(KOVA_TAG_OBJC, "The muxer did not start in time!");
  return waited == kv::dispatch::WaitResult::Signalled && recording->muxingStartedAt() > 0;
}

// ---------------------------------------------------------------------------
// Stop

void KVRecorder::stopRecording() {
  {
    std::lock_guard lock(mutex_);
    const int32_t state = state_.load();
    if (state & KVRecorderStateRestMask) {
      KVLOG_DEBUG(KOVA_TAG_OBJC, "Called in invalid state!! state=0x%X", static_cast<unsigned>(state));
      return;
    }
    KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER stop begin.");
    setStateAndPost(KVRecorderStateStopping);
  }
  kv::dispatch::dispatchAsync(Priority::Default, [self = shared_from_this()] { self->runStopWork(); });
}

void KVRecorder::runStopWork() {
  doStopRecording();
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER stop end.");
  std::lock_guard lock(mutex_);
  setStateAndPost(KVRecorderStateStopped);
}

bool KVRecorder::doStopRecording() {
  KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER do stop.");
  // A start still running ends its waits, fails and drops what it made;
  // the two never work on the same components at once.
  cancelStart();
  {
    std::unique_lock lock(mutex_);
    startDone_.wait(lock, [this] { return !startRunning_; });
  }
  tearDownComponents();
  startTimestamp_ = 0;
  return true;
}

void KVRecorder::cancelStart() {
  std::shared_ptr<Recording> recording;
  std::shared_ptr<KVScreenRecorder> screen;
  {
    std::lock_guard lock(mutex_);
    recording = recording_;
    if (recording) recording->cancelRequested = true;
    screen = screenRecoder_;
  }
  if (recording) recording->muxingStepDone.cancel();
  if (screen) screen->cancelStart();
}

void KVRecorder::tearDownComponents() {
  std::shared_ptr<Recording> recording;
  std::shared_ptr<KVScreenRecorder> screen;
  std::shared_ptr<KVAudioRecorder> audio;
  std::shared_ptr<KVMuxer> muxer;
  {
    std::lock_guard lock(mutex_);
    recording = recording_;
    screen = screenRecoder_;
    audio = audioRecoder_;
    muxer = muxer_;
  }
  if (recording) recording->closeMuxingStart();
  // Video, microphone, muxer. The frames captured before the stop still come
  // out of the encoder afterwards (a second or more under load) while the
  // microphone goes on: the sound heard from the stop on is cut off, so
  // that the sound ends where the picture does.
  const int64_t stopAt = static_cast<int64_t>(MediaClock::now() * 1000000.0);
  if (recording) recording->endAudioAt(stopAt);
  if (muxer) muxer->endAudioAt(stopAt);
  if (screen) screen->stop();
  if (audio) audio->stop();
  if (muxer) {
    muxer->stop();
    const int64_t refused = muxer->refusedPackets();
    if (recording) recording->keepRefusedPackets(refused);
    if (refused > 0) KVLOG_ERROR(KOVA_TAG_OBJC, "KV RECORDER: the container refused %lld packets", (long long)refused);
    else KVLOG_INFO(KOVA_TAG_OBJC, "KV RECORDER: the container refused no packet");
  }
  if (screen && recording) recording->keepFinalCounters(screen->counters());
  // Nothing reaches the recorder from a stopped component any more; the
  // components are dropped in the order audio, video, muxer, outside the lock.
  if (audio) audio->setDelegate({});
  if (screen) screen->setErrorCallback(nullptr);
  {
    std::lock_guard lock(mutex_);
    audioRecoder_.reset();
    screenRecoder_.reset();
    muxer_.reset();
  }
  audio.reset();
  screen.reset();
  muxer.reset();
}

// ---------------------------------------------------------------------------
// Errors and interruptions

void KVRecorder::noteInterruption(const char* reason) {
  if (!interruption_) interruption_ = reason;
}

void KVRecorder::handlePipelineError(uint64_t serial) {
  std::lock_guard lock(mutex_);
  if (serial != serial_) return;  // of an earlier recording
  if (state_.load() & kChangingStates) {
    noteInterruption("the screen capture or its encoder failed");
    setStateAndPost(KVRecorderStateInterrupted);
  }
}

void KVRecorder::handleOutputFailure(uint64_t serial) {
  std::lock_guard lock(mutex_);
  if (serial != serial_ || outputBroken_) return;
  outputBroken_ = true;
  // A live output fails when its connection does (the server closed it, the
  // network dropped or stalled); a file when a write does.
  noteInterruption(kvwp_is_url(outURL_.c_str()) ? "sending to the server failed (the connection was lost)"
                                                : "writing the output failed (a write error or a full disk)");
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
  std::lock_guard lock(mutex_);
  if (state_.load() & kChangingStates) {
    noteInterruption("the microphone was interrupted");
    setStateAndPost(KVRecorderStateInterrupted);
  }
}

void KVRecorder::endInterruption(KVAudioRecorder& recorder) {
  std::lock_guard lock(mutex_);
  if (!(state_.load() & kChangingStates)) return;
  setStateAndPost(KVRecorderStateResuming);
  // Back to what is true: recording, or still starting when the start work
  // has not finished.
  setStateAndPost(startRunning_ ? KVRecorderStateStarting : KVRecorderStateRecording);
}
