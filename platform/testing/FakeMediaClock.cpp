#include "platform/testing/FakeMediaClock.h"

namespace kv::media {

FakeMediaClock::FakeMediaClock(double start) : now_(start) {
  MediaClock::setSource([this] { return now_.load(); });
}

FakeMediaClock::~FakeMediaClock() { MediaClock::setSource(nullptr); }

void FakeMediaClock::advance(double seconds) {
  double cur = now_.load();
  while (!now_.compare_exchange_weak(cur, cur + seconds)) {
  }
}

}  // namespace kv::media
