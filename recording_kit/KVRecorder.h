// The recording kit's public face: one recorder for one output (a "kvwp"
// live URL or a local file path). The caller sets the recording settings,
// starts and later stops it; every state change reaches the delegate on the
// main queue, after the call that caused it has returned and in order.
//
// For each recording the recorder makes and wires a muxer, a microphone
// recorder and a video pipeline and runs their start and stop in a fixed
// order on the default-priority global queue; nothing long runs on the
// caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recording_kit/KVAudioRecorder.h"
#include "recording_kit/KVMuxer.h"
#include "recording_kit/KVScreenRecorder.h"

enum KVRecorderState : int32_t {
  KVRecorderStateIdle = 1,
  KVRecorderStateStarting = 2,
  KVRecorderStateRecording = 4,
  KVRecorderStateStopping = 8,
  KVRecorderStateStopped = 0x10,
  KVRecorderStateInterrupted = 0x40,
  KVRecorderStateResuming = 0x80,
  KVRecorderStateFailed = 0x8000,
};

// A recorder in one of these states runs nothing and may be started; in
// any other it may be stopped.
constexpr int32_t KVRecorderStateRestMask = 0x8011;

class KVRecorder;

class KVRecorderDelegate {
 public:
  virtual ~KVRecorderDelegate() = default;
  // recorder:stateChanged:, on the main queue. Optional.
  virtual void recorder(KVRecorder& recorder, int32_t state) {}
};

// What one recording has done so far, for the command-line driver and tests.
struct KVRecorderStatistics {
  uint64_t framesCaptured = 0;   // grabs that gave a picture
  uint64_t framesEncoded = 0;    // frames the encoder handed back
  uint64_t framesWritten = 0;    // frames the muxer took
  uint64_t framesDropped = 0;    // failed grabs, frames the encoder or the muxer refused
  uint64_t audioBuffers = 0;     // microphone buffers the muxer took
  int64_t lastVideoPts = -1;     // microseconds of the media clock, -1 before any
  int64_t lastAudioPts = -1;
  // Milliseconds from each written frame's capture to the muxer taking it.
  std::vector<double> latenciesMs;
};

class KVRecorder : public KVAudioRecorderDelegate, public std::enable_shared_from_this<KVRecorder> {
 public:
  // Makes the muxer of a recording (KVMuxerFFmpeg unless a test installs its
  // own). onOutputFailure is to be called when writing the output fails
  // after the start (on any thread, any number of times); nullptr when the
  // muxer cannot be made.
  using MuxerFactory = std::function<std::shared_ptr<KVMuxer>(
      int32_t type, int32_t format, const std::string& outURL, const std::string& headers,
      std::function<void()> onOutputFailure)>;

  static std::shared_ptr<KVRecorder> recorderWithOutURL(const std::string& outURL);
  // In a state outside the rest mask, runs the stop work first, on the
  // releasing thread.
  ~KVRecorder() override;
  KVRecorder(const KVRecorder&) = delete;
  KVRecorder& operator=(const KVRecorder&) = delete;

  // Settings: stored only, read once by the start work.
  std::shared_ptr<KVRecorderDelegate> delegate() const;
  void setDelegate(std::weak_ptr<KVRecorderDelegate> delegate);  // not retained
  int32_t muxerFormat() const { return muxerFormat_; }
  void setMuxerFormat(int32_t format) { muxerFormat_ = format; }
  int32_t width() const { return width_; }
  void setWidth(int32_t width) { width_ = width; }
  int32_t height() const { return height_; }
  void setHeight(int32_t height) { height_ = height; }
  int32_t averageBitRate() const { return averageBitRate_; }
  void setAverageBitRate(int32_t bitsPerSecond) { averageBitRate_ = bitsPerSecond; }
  int32_t orientation() const { return orientation_; }
  void setOrientation(int32_t orientation) { orientation_ = orientation; }
  int32_t rotation() const { return rotation_; }
  void setRotation(int32_t degrees) { rotation_ = degrees; }
  std::string headers() const;
  void setHeaders(const std::string& headers);

  const std::string& outURL() const { return outURL_; }
  int32_t state() const { return state_.load(); }
  // Media-clock seconds at which muxing began; 0 before that and after a stop.
  double startTimestamp() const { return startTimestamp_.load(); }
  double duration() const;

  // Each returns at once; outcomes arrive only as states.
  void startRecording();
  void stopRecording();

  // The components of the current recording (empty outside one).
  std::shared_ptr<KVScreenRecorder> screenRecoder() const;
  std::shared_ptr<KVAudioRecorder> audioRecoder() const;
  std::shared_ptr<KVMuxer> muxer() const;

  KVRecorderStatistics statistics() const;

  // Audio-session interruptions, from the microphone recorder.
  void beginInterruption(KVAudioRecorder& recorder) override;
  void endInterruption(KVAudioRecorder& recorder) override;

  // Replaces how muxers are made (tests); empty restores KVMuxerFFmpeg.
  static void setMuxerFactory(MuxerFactory factory);

 private:
  struct Token {};
  struct StartAttempt;
  struct Stats;

 public:
  KVRecorder(Token, std::string outURL);

 private:
  void setStateAndPost(int32_t state);  // lock_ held
  void postStateChangedNotification(int32_t state);
  void runStartWork();
  void runStopWork();
  bool doStartRecording();
  bool doStopRecording();
  bool setupMuxerContext(const std::shared_ptr<StartAttempt>& attempt);
  bool setupAudioContext();
  bool setupVideoContextCompletion(std::function<void()> completion, const std::shared_ptr<StartAttempt>& attempt);
  void unSetupAudioContext();
  void unSetupVideoContext();
  void unSetupMuxerContext();
  // Stops and drops every component, in the stop work's order.
  void tearDownComponents();
  void cancelStartAttempt();
  void handlePipelineError(uint64_t attempt);
  void handleOutputFailure(uint64_t attempt);

  std::weak_ptr<KVRecorderDelegate> delegate_;
  mutable std::mutex delegateMutex_;
  std::atomic<int32_t> muxerFormat_{0};
  std::atomic<int32_t> width_{0};
  std::atomic<int32_t> height_{0};
  std::atomic<int32_t> averageBitRate_{0};
  std::atomic<int32_t> orientation_{0};
  std::atomic<int32_t> rotation_{0};
  mutable std::mutex headersMutex_;
  std::string headers_;
  std::atomic<int32_t> state_{KVRecorderStateIdle};
  const std::string outURL_;
  std::atomic<double> startTimestamp_{0};

  // Guards state changes with their reports.
  std::recursive_mutex lock_;
  uint64_t attemptSerial_ = 0;      // lock_: the start attempt whose callbacks count
  bool outputBroken_ = false;       // lock_: the current recording's output failed
  bool outputBrokenReported_ = false;

  // The start work's life, so that a stop waits for it.
  std::mutex startMutex_;
  std::condition_variable startDone_;
  bool startRunning_ = false;

  // The components of the current recording.
  mutable std::mutex componentsMutex_;
  std::shared_ptr<KVScreenRecorder> screenRecoder_;
  std::shared_ptr<KVAudioRecorder> audioRecoder_;
  std::shared_ptr<KVMuxer> muxer_;
  std::shared_ptr<StartAttempt> attempt_;
  std::shared_ptr<Stats> stats_;
};
