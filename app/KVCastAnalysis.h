// The cast activity reporter: while a broadcast or a local recording runs it
// samples which application is in front and how the device is held, every
// 2 s on a background-priority thread, and posts a live cast report through
// the service client whenever either has changed since the last report.
//
// run, startWithTimestamp, pause and stop are called on the main thread;
// reports are posted from the main queue. A sample taken before a pause or
// a new start is never posted nor remembered after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KTCastRealtime;

class KVCastAnalysis {
 public:
  // Hands a report to the service (info none with working false: the
  // broadcast paused). The default posts through KTRestfulKova::def().
  using Poster = std::function<void(std::shared_ptr<KTCastRealtime> info, bool working)>;

  // The shared reporter, made on first use; main thread only.
  static KVCastAnalysis& def();

  KVCastAnalysis();
  // Ends the loop (stop); the loop notices within one interval.
  ~KVCastAnalysis();
  KVCastAnalysis(const KVCastAnalysis&) = delete;
  KVCastAnalysis& operator=(const KVCastAnalysis&) = delete;

  // Paused and not stopped; the first call starts the sampling loop.
  void run();
  // Samples from now on; report times count from startTimestamp (media
  // clock seconds). The first sample always reports.
  void startWithTimestamp(double startTimestamp);
  // Stops sampling and tells the service client the broadcast paused.
  void pause();
  // As pause, and the loop ends.
  void stop();

  bool isPaused() const;
  // The device orientation 1 to 4: the last valid reading (1 before any).
  static float getDeviceOrientation();

  // ---- Tests ----
  void setPoster(Poster poster);
  // The sampling interval (2 s) and the paused wait (0.8 s).
  void setIntervalsForTesting(std::chrono::milliseconds sample, std::chrono::milliseconds paused);
  // How many loops this reporter has started (one at most).
  int loopsStarted() const;
  static void resetDeviceOrientationForTesting();

 private:
  struct State;
  void doRun();
  static void loop(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};
