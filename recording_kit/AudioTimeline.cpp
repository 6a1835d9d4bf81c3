#include "recording_kit/AudioTimeline.h"

#include <algorithm>
#include <cmath>

namespace kv::kit {

AudioTimeline::AudioTimeline(double rate) : rate_(std::isfinite(rate) && rate > 0 ? rate : 0) {}

double AudioTimeline::gapSeconds() const { return rate_ > 0 ? kGapFrames * kFrameSamples / rate_ : 0; }

double AudioTimeline::stamp(double now, uint64_t samples) {
  if (rate_ <= 0) return now;
  // When the buffer's first sample was heard, as far as the clock can tell.
  const double heard = now - static_cast<double>(samples) / rate_;
  if (!anchored_) {
    anchored_ = true;
    anchor_ = heard;
  }
  const double due = anchor_ + static_cast<double>(samples_) / rate_;
  const double lead = heard - due;
  if (lead > gapSeconds()) {
    if (!ahead_) {
      ahead_ = true;
      aheadSince_ = now;
      smallestLead_ = lead;
    } else {
      smallestLead_ = std::min(smallestLead_, lead);
    }
    if (now - aheadSince_ >= kSettleSeconds) {
      anchor_ += smallestLead_;
      ++reanchors_;
      reanchoredSeconds_ += smallestLead_;
      ahead_ = false;
    }
  } else {
    ahead_ = false;
  }
  const double time = anchor_ + static_cast<double>(samples_) / rate_;
  samples_ += samples;
  return time;
}

}  // namespace kv::kit
