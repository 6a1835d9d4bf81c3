#include "platform/media/MediaClock.h"

#include <ctime>

namespace kv::media {

double MediaClock::monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double MediaClock::now() {
  Source source = sourceSlot().get();
  return source ? source() : monotonicSeconds();
}

foundation::Backends::Slot<MediaClock::Source>& MediaClock::sourceSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new foundation::Backends::Slot<Source>("media.clock", nullptr);
  return *slot;
}

}  // namespace kv::media
