// The host media clock: CLOCK_MONOTONIC in seconds. Tests may override its
// source to make time deterministic (FakeMediaClock in platform/testing).
#pragma once

#include <functional>

#include "platform/foundation/Backends.h"

namespace kv::media {

class MediaClock {
 public:
  using Source = std::function<double()>;
  // Seconds of the source in sourceSlot() (CLOCK_MONOTONIC while it is empty).
  static double now();
  // "media.clock": empty (the monotonic clock) unless a test overrides it.
  static foundation::Backends::Slot<Source>& sourceSlot();
  static double monotonicSeconds();
};

}  // namespace kv::media
