// The recording kit's public face: one recorder for one output (a "kvwp"
// live URL or a local file path). The caller sets the recording settings,
// starts and later stops it; every state change reaches the delegate on the
// main queue, after the call that caused it has returned and in order.
//
// For each recording the recorder makes and wires a muxer, a microphone
// recorder and a video pipeline and runs their start and stop in a fixed
// order on the default-priority global queue; nothing long runs on the
// caller's thread. The settings are copied once, when a start begins: the
// recording reads that copy, so a setting changed while it runs counts from
// the next start on.
//
// The road of one recording, as wired by the start work (each arrow is one
// function in KVRecorder.cpp):
//
//   screen capture → video encoder ─ frames ──────────▶ muxer → output
//                                  └ first parameter sets → muxer's video
//                                    track, then the muxer and the
//                                    microphone start
//   microphone ─ buffers ─────────────────────────────▶ muxer
//   muxer's output failure, capture failure ─────────▶ Interrupted
//   microphone's audio-session interruption ─────────▶ Interrupted, Resuming
//
// A stop ends the video pipeline (it hands over the frames still in the
// encoder), then the microphone, then the muxer (queued packets, trailer);
// sound heard after the stop began is left out so it ends with the picture.
//
// Locking. One lock, mutex_, guards the recorder's state: the settings, the
// delegate, the state with the serial of the current start, the start
// work's life and the components of the current recording. It is not
// recursive, and nothing outside the recorder ever runs under it: no
// delegate, no completion, no component's start or stop (the microphone
// reports an interruption holding its own gate, and a component's stop may
// hand on a last buffer). The one thing done under it besides reading and
// writing fields is posting a state report to the main queue, so that the
// reports keep the order of the changes; the delegate then runs on the main
// queue with no recorder lock held.
//
// The only other lock is each recording's statistics' mutex, a leaf taken
// on the encoder's and microphone's threads for every frame and buffer.
// Those threads never touch the recorder itself (they hold only the
// recording's own objects), so they can never be the ones to release it
// and run its stop work on a thread that stop must wait for. The two locks
// are never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Backends.h"
#include "recording_kit/KVAudioRecorder.h"
#include "recording_kit/KVMuxer.h"
#include "recording_kit/KVMuxerFormat.h"
#include "recording_kit/KVScreenRecorder.h"
#include "recording_kit/LatencyHistogram.h"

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
  uint64_t framesCaptured = 0;       // grabs that gave a picture
  uint64_t framesEncoded = 0;        // frames the encoder handed back
  uint64_t framesWritten = 0;        // frames the muxer took
  uint64_t framesDropped = 0;        // failed grabs, frames the encoder or the muxer refused
  uint64_t audioBuffers = 0;         // microphone buffers the muxer took
  uint64_t audioBuffersRefused = 0;  // buffers the muxer did not take (paused, stopping, failed)
  uint64_t audioSamples = 0;         // samples in the buffers the muxer took
  uint64_t audioReanchors = 0;       // times the audio time moved forward over lost samples
  int64_t lastVideoPts = -1;         // microseconds of the media clock, -1 before any
  int64_t firstAudioPts = -1;        // of the first and the last buffer the muxer took
  int64_t lastAudioPts = -1;
  int64_t audioEndPts = -1;    // the last buffer's time plus its duration
  int64_t packetsRefused = 0;  // packets the container refused and the file misses
  // Why the recording was first interrupted, in a few words; nullptr when
  // it was not.
  const char* interruption = nullptr;
  // Milliseconds from each written frame's capture to the muxer taking it.
  kv::kit::LatencyHistogram latenciesMs;
};

class KVRecorder : public KVAudioRecorderDelegate, public std::enable_shared_from_this<KVRecorder> {
 public:
  // Makes the muxer of a recording (KVMuxerFFmpeg unless a test installs its
  // own). onOutputFailure is to be called when writing the output fails
  // after the start (on any thread, any number of times); nullptr when the
  // muxer cannot be made.
  using MuxerFactory =
      std::function<std::shared_ptr<KVMuxer>(int32_t type, int32_t format, const std::string& outURL,
                                             const std::string& headers, std::function<void()> onOutputFailure)>;

  static std::shared_ptr<KVRecorder> recorderWithOutURL(const std::string& outURL);
  // In a state outside the rest mask, runs the stop work first, on the
  // releasing thread.
  ~KVRecorder() override;
  KVRecorder(const KVRecorder&) = delete;
  KVRecorder& operator=(const KVRecorder&) = delete;

  // What a recording reads of the settings, handed whole with setSettings
  // or one by one; 0 means the kit's own default for a number.
  struct Settings {
    int32_t muxerFormat = KVMuxerFormatMPEGTS;  // a KVMuxerFormat
    int32_t width = 0;
    int32_t height = 0;
    int32_t averageBitRate = 0;  // bit/s
    int32_t orientation = 0;     // of the screen capture (live)
    int32_t rotation = 0;        // degrees of the file's rotation metadata (local)
    std::string headers;         // the live transport's header block
  };

  // Settings: stored only, copied once when a start begins.
  std::shared_ptr<KVRecorderDelegate> delegate() const;
  void setDelegate(std::weak_ptr<KVRecorderDelegate> delegate);  // not retained
  Settings settings() const;
  void setSettings(const Settings& settings);
  int32_t muxerFormat() const;
  void setMuxerFormat(int32_t format);
  int32_t width() const;
  void setWidth(int32_t width);
  int32_t height() const;
  void setHeight(int32_t height);
  int32_t averageBitRate() const;
  void setAverageBitRate(int32_t bitsPerSecond);
  int32_t orientation() const;
  void setOrientation(int32_t orientation);
  int32_t rotation() const;
  void setRotation(int32_t degrees);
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

  // How muxers are made: empty means KVMuxerFFmpeg. Tests replace it with
  // kv::foundation::Backends::Override.
  static kv::foundation::Backends::Slot<MuxerFactory>& muxerFactorySlot();

 private:
  struct Token {};
  // One recording's own part of the road (settings copy, start progress,
  // statistics, the edges between components); defined in the .cpp.
  class Recording;

 public:
  KVRecorder(Token, std::string outURL);

 private:
  // Keeps the first reason of the current recording's interruption; mutex_ held.
  void noteInterruption(const char* reason);
  // Changes the live settings under mutex_.
  void updateSettings(const std::function<void(Settings&)>& change);
  // State changes; mutex_ held. Posting keeps the reports in order.
  void setStateAndPost(int32_t state);
  void postStateChangedNotification(int32_t state);

  // The start work, on the global queue: builds the road stage by stage.
  void runStartWork();
  bool doStartRecording();
  bool makeMuxer(const std::shared_ptr<Recording>& recording);
  bool makeMicrophone(const std::shared_ptr<Recording>& recording);
  bool makeVideoPipeline(const std::shared_ptr<Recording>& recording);
  bool startVideoAndWaitForMuxing(const std::shared_ptr<Recording>& recording);

  // The stop work, and a failed start's clean-up.
  void runStopWork();
  bool doStopRecording();
  void cancelStart();
  // Stops video, microphone and muxer in that order and drops them; sound
  // heard after the stop began is left out, so that it cannot run past the
  // picture's last frames, which the encoder hands over afterwards.
  void tearDownComponents();

  // What the edges report back, on a pool thread.
  void handlePipelineError(uint64_t serial);
  void handleOutputFailure(uint64_t serial);

  const std::string outURL_;
  std::atomic<int32_t> state_{KVRecorderStateIdle};  // written under mutex_, read anywhere
  std::atomic<double> startTimestamp_{0};

  mutable std::mutex mutex_;
  std::weak_ptr<KVRecorderDelegate> delegate_;  // mutex_
  Settings settings_;                           // mutex_: the live settings
  uint64_t serial_ = 0;                         // mutex_: the start whose callbacks count
  bool outputBroken_ = false;                   // mutex_: the current recording's output failed
  bool outputBrokenReported_ = false;           // mutex_
  const char* interruption_ = nullptr;          // mutex_: the current recording's first interruption
  bool startRunning_ = false;                   // mutex_: the start work has not finished
  std::condition_variable startDone_;           // with mutex_: startRunning_ turned false
  // mutex_: the current (or last) recording, kept for its statistics, and
  // its components while they exist.
  std::shared_ptr<Recording> recording_;
  std::shared_ptr<KVScreenRecorder> screenRecoder_;
  std::shared_ptr<KVAudioRecorder> audioRecoder_;
  std::shared_ptr<KVMuxer> muxer_;
};
