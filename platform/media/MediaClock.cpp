#include "platform/media/MediaClock.h"

#include <ctime>
#include <memory>

namespace kv::media {

namespace {
std::mutex g_mutex;
std::shared_ptr<std::function<double()>> g_source;
std::atomic<bool> g_hasSource{false};
}  // namespace

double MediaClock::monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double MediaClock::now() {
  if (!g_hasSource.load(std::memory_order_acquire)) return monotonicSeconds();
  std::shared_ptr<std::function<double()>> source;
  {
    std::lock_guard lock(g_mutex);
    source = g_source;
  }
  return source ? (*source)() : monotonicSeconds();
}

void MediaClock::setSource(std::function<double()> source) {
  std::lock_guard lock(g_mutex);
  g_source = source ? std::make_shared<std::function<double()>>(std::move(source)) : nullptr;
  g_hasSource.store(g_source != nullptr, std::memory_order_release);
}

}  // namespace kv::media
