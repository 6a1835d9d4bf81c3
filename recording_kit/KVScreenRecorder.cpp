/*
 * Builds and drives one screen-recording pipeline. The factory fixes the requested size and bit
 * rate. Set-up creates the grabber and the encoder and wires the caller's callbacks into the
 * encoder. Start submits one long task to a serial queue and polls until the encoder has delivered
 * parameter sets, and stop ends that task and shuts the encoder down. Two locks split the state:
 * mutex_ guards the component references and the error callback, and loopMutex_ with loopCv_
 * guards the loop's running and stop flags; counters and the started and cancel flags are atomics.
 * A set-up must come before start, and a new set-up is refused while the loop runs.
 */
#include "recording_kit/KVScreenRecorder.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/media/MediaClock.h"
#include "recording_kit/KVLog.h"

using kv::media::MediaClock;
using kv::media::MediaTime;
using kv::media::PixelBuffer;

// The slot is created on the first call; the initialisation of a function-local static runs once
// even when threads race to it.
kv::foundation::Backends::Slot<KVScreenRecorder::SleepFunction>& KVScreenRecorder::sleepSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new kv::foundation::Backends::Slot<SleepFunction>("recording.capture-sleep", nullptr);
  return *slot;
}

kv::foundation::Backends::Slot<std::chrono::milliseconds>& KVScreenRecorder::firstParamsTimeoutSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new kv::foundation::Backends::Slot<std::chrono::milliseconds>("recording.first-params-timeout",
                                                                                    kDefaultFirstParamsTimeout);
  return *slot;
}

// The slot is read on every call, so a test can change it between starts; a count of 0 or below
// falls back to the default, e.g. 0 ms gives 10000 ms rather than a start that fails at once.
std::chrono::milliseconds KVScreenRecorder::firstParamsTimeout() {
  auto timeout = firstParamsTimeoutSlot().get();
  return timeout.count() > 0 ? timeout : kDefaultFirstParamsTimeout;
}

// Only stores the values; nothing is created until set-up. A bit rate of 0 or below becomes
// kDefaultBitRate, while width and height are kept as given, because calcEncoderSizeByPrefer
// treats a width of 0 as its default.
std::shared_ptr<KVScreenRecorder> KVScreenRecorder::recorderForWidth(int32_t width, int32_t height,
                                                                     int32_t averageBitRate) {
  KVLOG_INFO(KOVA_TAG_OBJC, "SCREEN RECORDER ALLOC.");
  // Plain new, because the constructor is private and make_shared cannot reach it.
  std::shared_ptr<KVScreenRecorder> recorder(new KVScreenRecorder());
  recorder->width_ = width;
  recorder->height_ = height;
  recorder->averageBitRate_ = averageBitRate > 0 ? averageBitRate : kDefaultBitRate;
  return recorder;
}

KVScreenRecorder::~KVScreenRecorder() {
  KVLOG_INFO(KOVA_TAG_OBJC, "SCREEN RECORDER DEALLOC!");
  unSetupContext();
}

// Stop runs first so that the loop, which refers to this object, has ended before its queue is
// destroyed; lastPTS_ is reset so a later set-up starts from zero.
void KVScreenRecorder::unSetupContext() {
  stop();
  // Ends the queue's worker once the loop has returned.
  captureFrameQuque_.reset();
  lastPTS_ = MediaTime{0, MediaTime::kMicroseconds};
}

void KVScreenRecorder::setErrorCallback(KVScreenErrorBlock callback) {
  std::lock_guard lock(mutex_);
  errorCallback_ = std::move(callback);
}

KVScreenErrorBlock KVScreenRecorder::errorCallback() const {
  std::lock_guard lock(mutex_);
  return errorCallback_;
}

std::shared_ptr<KVScreenCapture> KVScreenRecorder::screenCapture() const {
  std::lock_guard lock(mutex_);
  return screenCapture_;
}

std::shared_ptr<KVVideoEncoder> KVScreenRecorder::videoEncoder() const {
  std::lock_guard lock(mutex_);
  return videoEncoder_;
}

// 0 after a stop, since stop drops the encoder.
int32_t KVScreenRecorder::bitsPerSecond() const {
  auto encoder = videoEncoder();
  return encoder ? encoder->bitspersecond() : 0;
}

// Each counter is loaded on its own, so the three values are not one snapshot: an increment can
// land between the loads.
KVScreenRecorder::Counters KVScreenRecorder::counters() const {
  Counters c;
  c.framesCaptured = framesCaptured_.load();
  c.framesEncoded = framesEncoded_.load();
  c.framesFailed = framesFailed_.load();
  return c;
}

// E.g. a preferred width of 0 on a 1170x2532 capture: p becomes 640, the shorter side m is 1170,
// so s is 640 and the result is 640 x 1385.03, which the caller truncates to 1385. A preferred
// width of 2000 on 1920x1080 exceeds m, so s is 1080 and the result is 1920 x 1080.
KVSize KVScreenRecorder::calcEncoderSizeByPrefer(KVSize prefer, KVSize capture) {
  double p = prefer.width;
  if (p == 0) p = kDefaultPreferredSide;
  const int32_t m = static_cast<int32_t>(capture.width < capture.height ? capture.width : capture.height);
  int32_t s = static_cast<int32_t>((p > 0 && p <= m) ? p : m);
  // E.g. a 1440x3120 capture with a preferred width of 1200 gives s = 1200, which is cut to 1080.
  if (s > kMaxShortSide) s = kMaxShortSide;
  // The long side is scaled by the capture's aspect ratio in floating point, so the ratio is kept
  // up to the caller's truncation.
  if (capture.width < capture.height) return KVSize{double(s), s * capture.height / capture.width};
  return KVSize{s * capture.width / capture.height, double(s)};
}

bool KVScreenRecorder::recordWithDataOutBlock(KVVideoOutputBlock dataBlock, KVVideoParamsBlock paramBlock) {
  return setupContextWithDataBlock(std::move(dataBlock), std::move(paramBlock));
}

// The running check comes first, under loopMutex_, so a set-up never swaps the components under a
// live loop. The queue is made once and reused by later set-ups.
bool KVScreenRecorder::setupContextWithDataBlock(KVVideoOutputBlock dataBlock, KVVideoParamsBlock paramBlock) {
  {
    std::lock_guard lock(loopMutex_);
    if (loopRunning_) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "The capture loop is running; stop it before a new set-up!");
      return false;
    }
  }
  if (!captureFrameQuque_) captureFrameQuque_ = std::make_unique<kv::dispatch::SerialQueue>("kv-capture");
  lastPTS_ = MediaTime{0, MediaTime::kMicroseconds};
  started_ = false;
  // Stop sets startCancelled_, so without this reset a start after stop and a new set-up would
  // return false at once.
  startCancelled_ = false;

  auto capture = KVScreenCapture::captureWithOrientaion(orientaion_);
  if (!capture) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't create the screen capture!");
    return false;
  }
  const KVSize captureSize = capture->size();
  // Negated comparisons, so a NaN side fails as well.
  if (!(captureSize.width > 0) || !(captureSize.height > 0)) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Invalid capture size %.0fx%.0f!", captureSize.width, captureSize.height);
    return false;
  }
  // Only width_ counts: calcEncoderSizeByPrefer reads just the preferred width.
  const KVSize size = calcEncoderSizeByPrefer(KVSize{double(width_), double(height_)}, captureSize);
  const int32_t encoderWidth = static_cast<int32_t>(size.width);
  const int32_t encoderHeight = static_cast<int32_t>(size.height);
  if (encoderWidth <= 0 || encoderHeight <= 0) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Invalid encoder size %dx%d!", encoderWidth, encoderHeight);
    return false;
  }
  KVLOG_INFO(KOVA_TAG_OBJC, "Capture %.0fx%.0f, encode %dx%d at %d bps", captureSize.width, captureSize.height,
             encoderWidth, encoderHeight, averageBitRate_);
  // Pictures come converted to the encoder's size (odd sides as the writer
  // rounds them).
  capture->setPictureSize(encoderWidth, encoderHeight);
  // The factory takes the height first.
  auto encoder = KVVideoEncoder::encoderForHeight(encoderHeight, encoderWidth, averageBitRate_);
  if (!encoder) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't create the video encoder!");
    return false;
  }
  // The encoder's shutdown waits for a callback in progress and drops both,
  // and stop (also from the destructor) shuts it down before this object
  // goes: the callbacks may refer to it directly.
  encoder->encodeWithBlock(
      [this, dataBlock = std::move(dataBlock)](KVNALUnitList nalUnits, double pts) -> int32_t {
        // Counted for every frame handed back, even when no data callback was given.
        ++framesEncoded_;
        return dataBlock ? dataBlock(std::move(nalUnits), pts) : 0;
      },
      [this, paramBlock = std::move(paramBlock)](const std::vector<uint8_t>& avcC) -> int32_t {
        // This flag is what start polls for; it is set before the caller's parameters callback
        // runs.
        started_ = true;
        return paramBlock ? paramBlock(avcC) : 0;
      });
  // The components are published only once both exist; any earlier failure leaves the previous
  // references as they were.
  std::lock_guard lock(mutex_);
  screenCapture_ = std::move(capture);
  videoEncoder_ = std::move(encoder);
  return true;
}

// Needs a successful set-up: stop drops the encoder, so a start after stop without a new set-up
// fails. The wait polls every kPollMicros and checks, in order, cancellation, the loop's end and
// the deadline.
bool KVScreenRecorder::start() {
  if (!captureFrameQuque_ || !videoEncoder()) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Start without a set-up!");
    return false;
  }
  startCaptureThread();
  const auto deadline = std::chrono::steady_clock::now() + firstParamsTimeout();
  // When started_ is already set, as on a second start, the result is true without any wait.
  while (!started_) {
    if (startCancelled_) {
      KVLOG_INFO(KOVA_TAG_OBJC, "Start cancelled before the first frame.");
      return false;
    }
    {
      std::lock_guard lock(loopMutex_);
      if (!loopRunning_) {
        KVLOG_ERROR(KOVA_TAG_OBJC, "The capture loop ended before the first frame!");
        return false;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "No parameter sets from the encoder within %lld ms!",
                  static_cast<long long>(firstParamsTimeout().count()));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(kPollMicros));
  }
  return true;
}

// Only ends the wait; the loop keeps running.
void KVScreenRecorder::cancelStart() { startCancelled_ = true; }

// loopRunning_ is set before the task is queued, so a stop made before the task begins still waits
// for it; a second call while it runs does nothing.
void KVScreenRecorder::startCaptureThread() {
  {
    std::lock_guard lock(loopMutex_);
    if (loopRunning_) return;
    loopRunning_ = true;
    stopRequested_ = false;
  }
  // The loop refers to this object directly: stop, which the destructor
  // runs, waits for the loop to end.
  captureFrameQuque_->async([this] {
    capturePrepare();
    captureWorkLoop();
    captureEnd();
  });
}

bool KVScreenRecorder::stop() {
  // Set first, so a start waiting on another thread returns.
  startCancelled_ = true;
  std::shared_ptr<KVScreenCapture> capture;
  {
    std::lock_guard lock(mutex_);
    // Taking the grabber out first makes the loop's next screenCapture() return null and end the
    // loop, even before stopRequested_ is seen.
    capture = std::move(screenCapture_);
  }
  {
    std::unique_lock lock(loopMutex_);
    // The notify cuts short a pacing or back-off wait in sleepMicros.
    stopRequested_ = true;
    loopCv_.notify_all();
    // On the capture queue itself the loop cannot end while its own task waits, so waiting would
    // block for ever.
    if (captureFrameQuque_ && captureFrameQuque_->isCurrent()) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "stop called from the capture loop; not waiting for it.");
    } else {
      loopCv_.wait(lock, [this] { return !loopRunning_; });
    }
  }
  // The grabber is dropped outside both locks and after the loop has ended.
  capture.reset();
  std::shared_ptr<KVVideoEncoder> encoder;
  {
    std::lock_guard lock(mutex_);
    encoder = std::move(videoEncoder_);
  }
  // Shut down only after the loop is over, so no frame is being encoded. A second stop finds no
  // encoder and returns at once.
  if (encoder) encoder->shutdown();
  return true;
}

void KVScreenRecorder::capturePrepare() { lastPTS_ = MediaTime::fromSeconds(MediaClock::now()); }

void KVScreenRecorder::captureWorkLoop() {
  // The encoder is fetched once for the whole loop. The grabber is fetched on every turn, so
  // stop's removal of it ends the loop at the next turn.
  std::shared_ptr<KVVideoEncoder> encoder = videoEncoder();
  double last = MediaClock::now();
  for (;;) {
    std::shared_ptr<KVScreenCapture> capture = screenCapture();
    if (!capture || !encoder) break;
    const bool ok = doCaptureAndEncodingWork(*capture, *encoder);
    // Released before pacing, so the loop holds the grabber only during the work.
    capture.reset();
    if (!ok) {
      ++framesFailed_;
      if (auto callback = errorCallback()) callback();
      // A failed frame skips pacing and leaves last unchanged: the back-off counts towards the
      // next period.
      sleepMicros(kFailureBackoffMicros);
      continue;
    }
    // E.g. work that took 10 ms leaves 31.667 ms of the 1/24 s period: one sleep of ceil(31666.67)
    // = 31667 µs. A stop breaks out, and the next turn finds no grabber.
    for (double waited = MediaClock::now() - last; waited < kFrameInterval; waited = MediaClock::now() - last) {
      {
        std::lock_guard lock(loopMutex_);
        if (stopRequested_) break;
      }
      // One sleep to the end of the period (at least one microsecond), so
      // the frame starts on time without thousands of wake-ups a second.
      sleepMicros(std::max<int64_t>(1, static_cast<int64_t>(std::ceil((kFrameInterval - waited) * 1e6))));
    }
    // The next period is measured from here, so the next frame's work time is counted inside that
    // period.
    last = MediaClock::now();
  }
}

// The flags are cleared and the notify is sent under loopMutex_, so stop's wait cannot miss them.
void KVScreenRecorder::captureEnd() {
  KVLOG_INFO(KOVA_TAG_OBJC, "Screen cpature end.");
  started_ = false;
  std::lock_guard lock(loopMutex_);
  loopRunning_ = false;
  loopCv_.notify_all();
}

bool KVScreenRecorder::doCaptureAndEncodingWork(KVScreenCapture& capture, KVVideoEncoder& encoder) {
  PixelBuffer pixelBuffer = capture.createCurrentPicture();
  // An empty picture counts as failed, not as captured.
  if (pixelBuffer.empty()) return false;
  ++framesCaptured_;
  MediaTime pts = MediaTime::fromSeconds(MediaClock::now());
  // The writer refuses a time that is not after the previous frame's.
  if (pts.value <= lastPTS_.value) pts.value = lastPTS_.value + 1;
  // The first frame's duration runs from capturePrepare's time. After a forced bump the duration
  // is one unit of the time base.
  const MediaTime duration = pts - lastPTS_;
  lastPTS_ = pts;
  if (!encoder.encodeFrame(pixelBuffer, pts, duration)) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Encoding Frame error!");
    return false;
  }
  return true;
}

// The hook replaces the wait entirely, stop-awareness included.
void KVScreenRecorder::sleepMicros(int64_t micros) {
  if (auto hook = sleepSlot().get()) {
    hook(micros);
    return;
  }
  // A stop ends the sleep at once rather than after the back-off.
  std::unique_lock lock(loopMutex_);
  // The predicate returns at once when a stop was already asked for, and it absorbs spurious
  // wake-ups.
  loopCv_.wait_for(lock, std::chrono::microseconds(micros), [this] { return stopRequested_; });
}
