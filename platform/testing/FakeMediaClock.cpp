/*
 * Installs itself as MediaClock's time source while alive; advance adds seconds with an atomic
 * compare-and-swap loop.
 */
#include "platform/testing/FakeMediaClock.h"

namespace kv::media {

FakeMediaClock::FakeMediaClock(double start)
    : now_(start), source_(MediaClock::sourceSlot(), [this] { return now_.load(); }) {}

void FakeMediaClock::advance(double seconds) {
  double cur = now_.load();
  while (!now_.compare_exchange_weak(cur, cur + seconds)) {
  }
}

}  // namespace kv::media
