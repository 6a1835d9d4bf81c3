// Time stamps of microphone buffers: the sample count gives the steps, the
// media clock steers them.
//
// The clock at the moment a buffer is handed over jitters with the
// scheduler (a buffer handed on late, then the next ones at once), so it
// cannot stamp audio by itself: the encoder's frames would step unevenly
// and a muxer refuses a time that goes back. The sample count alone is no
// better over a long recording: a sound card's sample clock is not the
// system's (crystals differ by 10-100 ppm, USB microphones by more), so
// anchor + samples / rate drifts away from the picture, 0.36 s an hour at
// +100 ppm.
//
// So each buffer starts where the one before it ends, and the length of
// that step is the buffer's nominal duration times a ratio that a
// second-order loop (a delay-locked loop, proportional plus integral) keeps
// adjusting by tiny amounts, so that the stamps follow the clock's hand-over
// times on average, whichever way the device's clock is off. The ratio
// stays within ±kMaxAdjust: steps never go back and never jump.
//
// The clock is still watched for gaps. When it runs ahead of the next
// stamp by more than a gap (two encoder frames) and stays ahead for a
// settle time, samples were lost (a device stall, an overrun, a suspend):
// time moves forward at once by the smallest lead seen. A single late
// buffer, or a burst handed over at once after a scheduler stall, is not a
// gap (those samples were buffered, not lost). A clock far behind the
// stamps (they ran ahead of it) is caught up with at the loop's fullest
// slowing, never by a step back.
//
// A plain value, used by one thread (the microphone's).
#pragma once

#include <cstdint>

namespace kv::kit {

class AudioTimeline {
 public:
  // Samples of one encoder frame: the unit the gap is counted in.
  static constexpr double kFrameSamples = 1024;
  static constexpr double kGapFrames = 2;
  // How long the clock must stay ahead before its lead counts as a gap.
  static constexpr double kSettleSeconds = 0.25;
  // The loop, per second of sound: the ratio changes by kLoopGain per
  // second of (smoothed) error, its integral by kLoopIntegral per second of
  // error and second of sound. Critically damped with a time constant of
  // 1 / sqrt(kLoopIntegral) = 5 s: slow enough that 15 ms of hand-over
  // jitter moves a step by less than 0.1 %, quick enough to settle a
  // device off by 0.5 % within a few ms of the clock.
  static constexpr double kLoopGain = 0.4;
  static constexpr double kLoopIntegral = 0.04;
  // The error is smoothed over this many seconds before it steers, and
  // counted at most a gap either way.
  static constexpr double kSmoothingSeconds = 1.0;
  // The device's clock may be off by up to this much (the integral's bound)
  static constexpr double kMaxSkew = 0.01;
  // and a step is never more than this much off its nominal length.
  static constexpr double kMaxAdjust = 0.025;

  // rate: samples per second (per channel); 0 or less stamps every buffer
  // with the clock as it is handed over.
  explicit AudioTimeline(double rate);

  // The media-clock time (seconds) of the first sample of a buffer of
  // `samples` samples handed over at `now`.
  double stamp(double now, uint64_t samples);

  double rate() const { return rate_; }
  // How far the clock may run ahead of the samples before it counts.
  double gapSeconds() const;
  // Samples stamped so far.
  uint64_t samples() const { return samples_; }
  // The ratio of the last step to its nominal length (1: exactly nominal).
  double ratio() const { return ratio_; }
  // Where the next buffer would start.
  double next() const { return next_; }
  // Times time moved forward over a gap, and by how much in all.
  uint64_t reanchors() const { return reanchors_; }
  double reanchoredSeconds() const { return reanchoredSeconds_; }

 private:
  double rate_;
  bool anchored_ = false;
  double next_ = 0;          // time of the next buffer's first sample
  uint64_t samples_ = 0;     // samples stamped so far
  double error_ = 0;         // the smoothed lead of the clock over the stamps
  double integral_ = 0;      // the loop's estimate of the device's skew
  double ratio_ = 1;         // step length / nominal length
  bool ahead_ = false;       // the clock is ahead by more than a gap
  double aheadSince_ = 0;    // clock time it was first seen ahead
  double smallestLead_ = 0;  // the smallest lead since then
  uint64_t reanchors_ = 0;
  double reanchoredSeconds_ = 0;
};

}  // namespace kv::kit
