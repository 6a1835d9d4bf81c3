// The recorder's latency histogram: fixed buckets, percentiles by nearest
// rank within half a bucket of the exact value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "recording_kit/LatencyHistogram.h"

using kv::kit::LatencyHistogram;

namespace {

// The exact nearest-rank percentile of the values.
double exactPercentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(p * v.size())));
  return v[std::min(rank, v.size()) - 1];
}

LatencyHistogram histogramOf(const std::vector<double>& values) {
  LatencyHistogram h;
  for (double v : values) h.add(v);
  return h;
}

TEST(LatencyHistogramTest, EmptyAnswersZero) {
  LatencyHistogram h;
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.count(), 0u);
  for (double p : {0.0, 0.5, 0.95, 1.0}) EXPECT_EQ(h.percentile(p), 0) << p;
  EXPECT_EQ(h.min(), 0);
  EXPECT_EQ(h.max(), 0);
}

TEST(LatencyHistogramTest, OneValueIsEveryPercentileExactly) {
  const LatencyHistogram h = histogramOf({57.3});
  EXPECT_EQ(h.count(), 1u);
  for (double p : {0.0, 0.5, 0.95, 1.0}) EXPECT_DOUBLE_EQ(h.percentile(p), 57.3) << p;
}

// Values past the top bucket are counted; a rank among them answers the
// largest value, and the ranks below keep their precision.
TEST(LatencyHistogramTest, ValuesBeyondTheTopAreCountedAndBoundedByTheLargest) {
  std::vector<double> values(98, 50.2);
  values.push_back(LatencyHistogram::kTopMs + 500);
  values.push_back(LatencyHistogram::kTopMs * 4);
  const LatencyHistogram h = histogramOf(values);
  EXPECT_EQ(h.count(), 100u);
  EXPECT_NEAR(h.percentile(0.50), 50.2, LatencyHistogram::kBucketMs / 2);
  EXPECT_NEAR(h.percentile(0.98), 50.2, LatencyHistogram::kBucketMs / 2);
  EXPECT_EQ(h.percentile(0.99), LatencyHistogram::kTopMs * 4);
  EXPECT_EQ(h.percentile(1.0), LatencyHistogram::kTopMs * 4);
  EXPECT_EQ(h.max(), LatencyHistogram::kTopMs * 4);
}

// Known distributions over the range the recorder sees: every percentile
// within half a bucket (a quarter of a millisecond) of the exact one.
TEST(LatencyHistogramTest, PercentilesOfKnownDistributionsAreWithinHalfABucket) {
  std::mt19937 random(7);
  const struct {
    const char* name;
    std::function<std::vector<double>()> values;
  } cases[] = {
      {"uniform steps 20..200 ms",
       [] {
         std::vector<double> v;
         for (int i = 0; i <= 18000; ++i) v.push_back(20.0 + i * 0.01);
         return v;
       }},
      {"two peaks near 30 and 150 ms",
       [&random] {
         std::normal_distribution<double> low(30, 2), high(150, 10);
         std::vector<double> v;
         for (int i = 0; i < 7000; ++i) v.push_back(low(random));
         for (int i = 0; i < 3000; ++i) v.push_back(high(random));
         return v;
       }},
      {"long tail from 40 ms",
       [&random] {
         std::exponential_distribution<double> tail(1.0 / 25);
         std::vector<double> v;
         for (int i = 0; i < 20000; ++i) v.push_back(40 + tail(random));
         return v;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> values = c.values();
    const LatencyHistogram h = histogramOf(values);
    EXPECT_EQ(h.count(), values.size());
    EXPECT_EQ(h.min(), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(h.max(), *std::max_element(values.begin(), values.end()));
    for (double p : {0.01, 0.25, 0.5, 0.95, 0.99, 1.0})
      EXPECT_NEAR(h.percentile(p), exactPercentile(values, p), LatencyHistogram::kBucketMs / 2) << "p=" << p;
  }
}

}  // namespace
