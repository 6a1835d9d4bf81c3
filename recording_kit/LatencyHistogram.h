// Latencies of a recording in milliseconds, counted in fixed buckets: a
// recording of any length keeps the same few kilobytes, and the percentiles
// the driver prints (p50, p95) come out within a quarter of a millisecond.
//
// A plain value: the recorder fills one under its statistics' lock and
// hands out copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv::kit {

class LatencyHistogram {
 public:
  static constexpr double kBucketMs = 0.5;
  // Buckets cover [0, 1000) ms; a value beyond counts as "above the top".
  static constexpr size_t kBuckets = 2000;
  static constexpr double kTopMs = kBucketMs * kBuckets;

  // A value below 0 (or not a number) counts in the first bucket.
  void add(double ms);

  uint64_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The smallest and largest value added; 0 when empty.
  double min() const { return min_; }
  double max() const { return max_; }

  // The value at nearest rank ceil(p * count) for p in [0, 1] (clamped):
  // the middle of its bucket, kept within [min, max], so within half a
  // bucket of the exact value; a rank above the top answers the largest
  // value added. 0 when empty.
  double percentile(double p) const;

 private:
  std::array<uint32_t, kBuckets> buckets_{};
  uint64_t aboveTop_ = 0;
  uint64_t count_ = 0;
  double min_ = 0;
  double max_ = 0;
};

}  // namespace kv::kit
