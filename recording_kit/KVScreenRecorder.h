// The video half of one recording: grabs the display 24 times a second,
// stamps each frame with the media clock and hands it to the H.264 encoder;
// encoded frames and, once, the stream's parameter sets come back on the
// encoder's threads and go straight on to the caller's callbacks.
//
// Threads: set-up, start and stop on the caller's (the recorder's start and
// stop work); the capture loop as one long task on the serial queue
// "kv_screen_recorder"; the callbacks on the encoder's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/Queues.h"
#include "platform/foundation/Backends.h"
#include "platform/media/MediaTime.h"
#include "recording_kit/KVScreenCapture.h"
#include "recording_kit/VideoEncoder/KVVideoEncoder.h"

using KVScreenErrorBlock = std::function<void()>;

class KVScreenRecorder {
 public:
  static constexpr double kFrameInterval = 1.0 / 24.0;
  static constexpr int64_t kFailureBackoffMicros = 300000;
  static constexpr int64_t kPollMicros = 10000;
  static constexpr int32_t kDefaultBitRate = 1000000;
  static constexpr int32_t kDefaultPreferredSide = 640;
  static constexpr int32_t kMaxShortSide = 1080;
  // How long start waits for the first parameter sets when nothing ends
  // the wait sooner: a probe that the writer refuses or that cannot be
  // parsed never delivers any.
  static constexpr std::chrono::milliseconds kDefaultFirstParamsTimeout{10000};

  // Counters of the capture loop, for the driver and tests.
  struct Counters {
    uint64_t framesCaptured = 0;  // grabs that gave a picture
    uint64_t framesEncoded = 0;   // frames the encoder handed back
    uint64_t framesFailed = 0;    // no picture, or the encoder refused the frame
  };

  static std::shared_ptr<KVScreenRecorder> recorderForWidth(int32_t width, int32_t height, int32_t averageBitRate);
  // Stops what runs and drops the capture queue.
  ~KVScreenRecorder();
  KVScreenRecorder(const KVScreenRecorder&) = delete;
  KVScreenRecorder& operator=(const KVScreenRecorder&) = delete;

  // Read once, by the set-up.
  void setOrientaion(int32_t orientation) { orientaion_ = orientation; }
  int32_t orientaion() const { return orientaion_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t averageBitRate() const { return averageBitRate_; }

  // Makes the grabber and the encoder and hands the encoder the callbacks;
  // false when either cannot be made or the size comes out empty.
  bool recordWithDataOutBlock(KVVideoOutputBlock dataBlock, KVVideoParamsBlock paramBlock);
  // Called from the capture loop after each failed frame.
  void setErrorCallback(KVScreenErrorBlock callback);
  KVScreenErrorBlock errorCallback() const;

  // Starts the capture loop and returns once the first parameter sets have
  // been delivered: true then. False when they did not come within the
  // first-parameters time-out, when cancelStart or stop ended the wait, or
  // when the pipeline was never set up; the loop keeps running until stop.
  bool start();
  // Ends a start that is waiting for the first parameter sets (from any
  // thread); the pipeline must still be stopped.
  void cancelStart();
  // Ends the capture loop, waits for it, shuts the encoder down and drops
  // it. Always true; a second stop does nothing.
  bool stop();

  int32_t bitsPerSecond() const;
  bool started() const { return started_.load(); }
  Counters counters() const;
  std::shared_ptr<KVScreenCapture> screenCapture() const;
  std::shared_ptr<KVVideoEncoder> videoEncoder() const;

  // The encoder's picture size for a preferred size and the capture size
  // (fractions kept: the caller truncates). Only the preferred width is
  // read: 0 means 640; it counts when it lies in 1 .. the capture's shorter
  // side, which it otherwise becomes, and never exceeds 1080.
  static KVSize calcEncoderSizeByPrefer(KVSize prefer, KVSize capture);

  // "recording.capture-sleep": replaces every sleep of the capture loop
  // (pacing and back-off), for tests that drive a fake media clock; empty
  // (real, stop-aware sleeping) unless overridden.
  using SleepFunction = std::function<void(int64_t micros)>;
  static kv::foundation::Backends::Slot<SleepFunction>& sleepSlot();
  // "recording.first-params-timeout": how long a start waits for the
  // encoder's first parameters; kDefaultFirstParamsTimeout unless a test
  // shortens it (0 or less also means the default).
  static kv::foundation::Backends::Slot<std::chrono::milliseconds>& firstParamsTimeoutSlot();
  static std::chrono::milliseconds firstParamsTimeout();

 private:
  KVScreenRecorder() = default;
  bool setupContextWithDataBlock(KVVideoOutputBlock dataBlock, KVVideoParamsBlock paramBlock);
  void unSetupContext();
  void startCaptureThread();
  void capturePrepare();
  void captureWorkLoop();
  void captureEnd();
  bool doCaptureAndEncodingWork(KVScreenCapture& capture, KVVideoEncoder& encoder);
  void sleepMicros(int64_t micros);

  std::unique_ptr<kv::dispatch::SerialQueue> captureFrameQuque_;
  kv::media::MediaTime lastPTS_{0, kv::media::MediaTime::kMicroseconds};  // capture queue only
  std::atomic<bool> started_{false};
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t averageBitRate_ = kDefaultBitRate;
  int32_t orientaion_ = 0;

  mutable std::mutex mutex_;  // the callback and component references below
  KVScreenErrorBlock errorCallback_;
  std::shared_ptr<KVScreenCapture> screenCapture_;
  std::shared_ptr<KVVideoEncoder> videoEncoder_;

  // The loop's life: set when submitted, cleared by captureEnd.
  std::mutex loopMutex_;
  std::condition_variable loopCv_;
  bool loopRunning_ = false;
  bool stopRequested_ = false;
  std::atomic<bool> startCancelled_{false};

  std::atomic<uint64_t> framesCaptured_{0};
  std::atomic<uint64_t> framesEncoded_{0};
  std::atomic<uint64_t> framesFailed_{0};
};
