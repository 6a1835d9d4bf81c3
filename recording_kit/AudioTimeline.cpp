#include "recording_kit/AudioTimeline.h"

#include <algorithm>
#include <cmath>

namespace kv::kit {

AudioTimeline::AudioTimeline(double rate) : rate_(std::isfinite(rate) && rate > 0 ? rate : 0) {}

double AudioTimeline::gapSeconds() const { return rate_ > 0 ? kGapFrames * kFrameSamples / rate_ : 0; }

double AudioTimeline::stamp(double now, uint64_t samples) {
  if (rate_ <= 0) return now;
  const double nominal = static_cast<double>(samples) / rate_;
  // When the buffer's first sample was heard, as far as the clock can tell.
  const double heard = now - nominal;
  if (!anchored_) {
    anchored_ = true;
    next_ = heard;
  }
  const double gap = gapSeconds();
  const double lead = heard - next_;
  if (lead > gap) {
    // Either samples were lost or this buffer is late: the loop holds its
    // course until that is known.
    if (!ahead_) {
      ahead_ = true;
      aheadSince_ = now;
      smallestLead_ = lead;
    } else {
      smallestLead_ = std::min(smallestLead_, lead);
    }
    if (now - aheadSince_ >= kSettleSeconds) {
      next_ += smallestLead_;
      ++reanchors_;
      reanchoredSeconds_ += smallestLead_;
      ahead_ = false;
    }
  } else {
    ahead_ = false;
    // A clock far behind counts as a gap's worth, and does not feed the
    // integral: it is no measure of the device's skew.
    error_ += (std::max(lead, -gap) - error_) * std::min(1.0, nominal / kSmoothingSeconds);
    if (lead >= -gap) integral_ = std::clamp(integral_ + kLoopIntegral * nominal * error_, -kMaxSkew, kMaxSkew);
    ratio_ = std::clamp(1 + integral_ + kLoopGain * error_, 1 - kMaxAdjust, 1 + kMaxAdjust);
  }
  const double time = next_;
  next_ += nominal * ratio_;
  samples_ += samples;
  return time;
}

}  // namespace kv::kit
