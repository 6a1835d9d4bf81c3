// A media clock a test moves by hand: it is the source of
// MediaClock::now() while it lives.
#pragma once

#include <atomic>

#include "platform/foundation/Backends.h"
#include "platform/media/MediaClock.h"

namespace kv::media {

class FakeMediaClock {
 public:
  explicit FakeMediaClock(double start = 1000.0);
  FakeMediaClock(const FakeMediaClock&) = delete;
  FakeMediaClock& operator=(const FakeMediaClock&) = delete;
  double now() const { return now_.load(); }
  void set(double seconds) { now_.store(seconds); }
  void advance(double seconds);

 private:
  std::atomic<double> now_;
  foundation::Backends::Override<MediaClock::Source> source_;  // after now_: it reads it
};

}  // namespace kv::media
