/*
 * Files each latency into a half-millisecond bucket and answers a percentile by adding up bucket
 * counts until the nearest rank is reached.
 */
#include "recording_kit/LatencyHistogram.h"

#include <algorithm>
#include <cmath>

namespace kv::kit {

void LatencyHistogram::add(double ms) {
  if (!(ms >= 0)) ms = 0;
  if (count_ == 0) {
    min_ = max_ = ms;
  } else {
    min_ = std::min(min_, ms);
    max_ = std::max(max_, ms);
  }
  ++count_;
  if (ms >= kTopMs) {
    ++aboveTop_;
    return;
  }
  // E.g. 12.3 ms goes to bucket 24, which covers 12.0 to 12.5 ms.
  ++buckets_[std::min(kBuckets - 1, static_cast<size_t>(ms / kBucketMs))];
}

double LatencyHistogram::percentile(double p) const {
  if (count_ == 0) return 0;
  p = std::clamp(std::isnan(p) ? 0.0 : p, 0.0, 1.0);
  const uint64_t rank =
      std::clamp<uint64_t>(static_cast<uint64_t>(std::ceil(p * static_cast<double>(count_))), 1, count_);
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // E.g. a single value of 12.3 answers clamp(12.25, 12.3, 12.3) = 12.3, the exact value.
    if (seen >= rank) return std::clamp((static_cast<double>(i) + 0.5) * kBucketMs, min_, max_);
  }
  return max_;  // the rank lies above the top bucket
}

}  // namespace kv::kit
