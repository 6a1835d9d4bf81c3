// A rational media time: value / timescale seconds. Frame times of the video
// pipeline use a timescale of 1,000,000 (microseconds of the media clock).
#pragma once

#include <cstdint>

namespace kv::media {

struct MediaTime {
  static constexpr int32_t kMicroseconds = 1000000;

  int64_t value = 0;
  int32_t timescale = kMicroseconds;

  // Seconds truncated toward zero to whole microseconds.
  static MediaTime fromSeconds(double seconds) {
    return MediaTime{static_cast<int64_t>(seconds * kMicroseconds), kMicroseconds};
  }
  bool valid() const { return timescale > 0; }
  double seconds() const { return valid() ? static_cast<double>(value) / timescale : 0.0; }
  // The time in microseconds (rounded toward zero).
  int64_t microseconds() const {
    if (!valid()) return 0;
    if (timescale == kMicroseconds) return value;
    return static_cast<int64_t>(static_cast<long double>(value) * kMicroseconds / timescale);
  }
  friend MediaTime operator-(MediaTime a, MediaTime b) {
    return MediaTime{a.microseconds() - b.microseconds(), kMicroseconds};
  }
  friend bool operator==(const MediaTime& a, const MediaTime& b) { return a.microseconds() == b.microseconds(); }
};

}  // namespace kv::media
