// Time stamps of microphone buffers, taken from the samples they carry.
//
// The clock at the moment a buffer is handed over jitters with the
// scheduler (a buffer handed on late, then the next ones at once), so it
// cannot stamp audio: the encoder's frames would step unevenly and a
// muxer refuses a time that goes back. Instead the first buffer is
// anchored to the media clock, and each later one starts where the
// samples before it end: anchor + samples / rate.
//
// The clock is still watched. When it runs ahead of the sample count by
// more than a gap (two encoder frames) and stays ahead for a settle time,
// samples were lost (a device stall, an overrun): the anchor moves forward
// by the smallest lead seen, so that the audio keeps step with the video.
// A single late buffer is not a gap (the samples behind it were buffered,
// not lost), and the anchor never moves back: times only grow.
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
  // Times the anchor moved forward over a gap, and by how much in all.
  uint64_t reanchors() const { return reanchors_; }
  double reanchoredSeconds() const { return reanchoredSeconds_; }

 private:
  double rate_;
  bool anchored_ = false;
  double anchor_ = 0;        // time of sample 0 (moved forward by gaps)
  uint64_t samples_ = 0;     // samples stamped so far
  bool ahead_ = false;       // the clock is ahead by more than a gap
  double aheadSince_ = 0;    // clock time it was first seen ahead
  double smallestLead_ = 0;  // the smallest lead since then
  uint64_t reanchors_ = 0;
  double reanchoredSeconds_ = 0;
};

}  // namespace kv::kit
