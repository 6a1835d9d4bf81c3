#include "app/KVCastAnalysis.h"

#include <atomic>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTCastRealtime.h"
#include "NLUtility/NLDeviceHelper.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/DeviceOrientation.h"
#include "platform/media/MediaClock.h"

using namespace std::chrono_literals;

namespace {
// The last valid orientation of the process (portrait before any reading).
std::atomic<int> g_lastValidOrientation{kv::foundation::DeviceOrientation::kPortrait};
}  // namespace

// Shared between the main thread and the loop. Every field is read and
// written under the mutex; generation changes with every start and pause,
// so a sample taken under an older one is dropped instead of being posted
// or remembered.
struct KVCastAnalysis::State {
  std::mutex mutex;
  std::condition_variable wake;  // only to end the waits at stop
  double startTimestamp = 0;
  int orientationLast = 0;
  std::optional<std::string> identifierLast;
  bool paused = true;
  bool stopd = false;
  uint64_t generation = 0;
  bool loopStarted = false;
  int loops = 0;
  std::chrono::milliseconds sampleInterval = 2000ms;
  std::chrono::milliseconds pausedInterval = 800ms;
  Poster poster;

  // Waits up to the interval; false once the loop is to end.
  bool sleep(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, interval, [&] { return stopd; });
    return !stopd;
  }
};

KVCastAnalysis& KVCastAnalysis::def() {
  // Never destroyed: its loop runs until the process ends.
  static KVCastAnalysis* shared = new KVCastAnalysis();
  return *shared;
}

KVCastAnalysis::KVCastAnalysis() : state_(std::make_shared<State>()) {
  state_->poster = [](std::shared_ptr<KTCastRealtime> info, bool working) {
    KTRestfulKova::def()->postCastRealtimeInfo(std::move(info), working, nullptr, nullptr);
  };
}

KVCastAnalysis::~KVCastAnalysis() { stop(); }

void KVCastAnalysis::run() {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->paused = true;
    state_->stopd = false;
    ++state_->generation;
    start = !state_->loopStarted;
    state_->loopStarted = true;
  }
  if (start) doRun();
}

void KVCastAnalysis::startWithTimestamp(double startTimestamp) {
  std::lock_guard lock(state_->mutex);
  state_->orientationLast = 0;
  state_->identifierLast.reset();
  state_->startTimestamp = startTimestamp;
  ++state_->generation;
  state_->paused = false;
}

void KVCastAnalysis::pause() {
  Poster poster;
  {
    std::lock_guard lock(state_->mutex);
    state_->paused = true;
    ++state_->generation;
    poster = state_->poster;
  }
  if (poster) poster(nullptr, false);
}

void KVCastAnalysis::stop() {
  Poster poster;
  {
    std::lock_guard lock(state_->mutex);
    state_->paused = true;
    state_->stopd = true;
    ++state_->generation;
    poster = state_->poster;
  }
  state_->wake.notify_all();
  if (poster) poster(nullptr, false);
}

bool KVCastAnalysis::isPaused() const {
  std::lock_guard lock(state_->mutex);
  return state_->paused;
}

float KVCastAnalysis::getDeviceOrientation() {
  const int o = kv::foundation::DeviceOrientation::current();
  if (o >= kv::foundation::DeviceOrientation::kPortrait && o <= kv::foundation::DeviceOrientation::kLandscapeRight)
    g_lastValidOrientation.store(o);
  return static_cast<float>(g_lastValidOrientation.load());
}

void KVCastAnalysis::setPoster(Poster poster) {
  std::lock_guard lock(state_->mutex);
  state_->poster = std::move(poster);
}

void KVCastAnalysis::setIntervalsForTesting(std::chrono::milliseconds sample, std::chrono::milliseconds paused) {
  std::lock_guard lock(state_->mutex);
  state_->sampleInterval = sample;
  state_->pausedInterval = paused;
}

int KVCastAnalysis::loopsStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->loops;
}

void KVCastAnalysis::resetDeviceOrientationForTesting() {
  g_lastValidOrientation.store(kv::foundation::DeviceOrientation::kPortrait);
}

void KVCastAnalysis::doRun() {
  // One long task; the pool grows for it, so it holds no other work up.
  kv::dispatch::dispatchAsync(kv::dispatch::Priority::Background, [state = state_] { loop(state); });
}

void KVCastAnalysis::loop(std::shared_ptr<State> state) {
  {
    std::lock_guard lock(state->mutex);
    ++state->loops;
    if (state->stopd) return;
  }
  for (;;) {
    bool paused;
    uint64_t generation;
    std::chrono::milliseconds sampleInterval, pausedInterval;
    {
      std::lock_guard lock(state->mutex);
      paused = state->paused;
      generation = state->generation;
      sampleInterval = state->sampleInterval;
      pausedInterval = state->pausedInterval;
    }
    if (paused) {
      if (!state->sleep(pausedInterval)) return;
      continue;
    }

    // The launcher query may take a while; nothing is held meanwhile.
    const std::string identifier = NLDeviceHelper::frontMostAppIdentifier();
    const int orientation = static_cast<int>(getDeviceOrientation());
    bool changed = false;
    double startTimestamp = 0;
    {
      std::lock_guard lock(state->mutex);
      if (!state->paused && state->generation == generation &&
          (state->identifierLast != identifier || state->orientationLast != orientation)) {
        state->identifierLast = identifier;
        state->orientationLast = orientation;
        startTimestamp = state->startTimestamp;
        changed = true;
      }
    }
    if (changed) {
      const std::optional<std::string> name = NLDeviceHelper::appNameByIdentifier(identifier);
      const float t = static_cast<float>(kv::media::MediaClock::now() - startTimestamp);
      auto info = std::make_shared<KTCastRealtime>();
      info->setTitle(std::string());
      info->setApp(KTApp::appWithLabel(name, identifier, t));
      info->setOrientation(KTOrientation::orientationWithRotation(getDeviceOrientation(), t));
      kv::dispatch::postMain([state, info, generation] {
        Poster poster;
        {
          std::lock_guard lock(state->mutex);
          // Paused or restarted since the sample: it belongs to no recording.
          if (state->paused || state->generation != generation) return;
          poster = state->poster;
        }
        if (poster) poster(info, true);
      });
    }
    if (!state->sleep(sampleInterval)) return;
  }
}
