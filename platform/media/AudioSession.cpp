/*
 * Keeps the process-wide session settings behind one mutex, and each setter and getter locks it
 * for a single field. initialize stores the interruption listener once. raiseInterruption copies
 * the listener out under the lock and posts the call to the main queue.
 */
#include "platform/media/AudioSession.h"

#include "platform/dispatch/MainQueue.h"

namespace kv::media {

AudioSession& AudioSession::shared() {
  // Made on the first call and never deleted, so no destructor runs at exit; the language makes
  // this first initialisation thread-safe.
  static AudioSession* session = new AudioSession();
  return *session;
}

bool AudioSession::initialize(InterruptionListener listener) {
  std::lock_guard lock(mutex_);
  if (initialized_) return false;
  initialized_ = true;
  listener_ = std::move(listener);
  return true;
}

bool AudioSession::isInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

void AudioSession::setCategory(uint32_t category) {
  std::lock_guard lock(mutex_);
  category_ = category;
}
void AudioSession::setRouteOverride(uint32_t route) {
  std::lock_guard lock(mutex_);
  routeOverride_ = route;
}
void AudioSession::setMixWithOthers(bool mix) {
  std::lock_guard lock(mutex_);
  mixWithOthers_ = mix;
}
void AudioSession::setActive(bool active) {
  std::lock_guard lock(mutex_);
  active_ = active;
}
uint32_t AudioSession::category() const {
  std::lock_guard lock(mutex_);
  return category_;
}
uint32_t AudioSession::routeOverride() const {
  std::lock_guard lock(mutex_);
  return routeOverride_;
}
bool AudioSession::mixWithOthers() const {
  std::lock_guard lock(mutex_);
  return mixWithOthers_;
}
bool AudioSession::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void AudioSession::raiseInterruption(AudioInterruption interruption) {
  InterruptionListener listener;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_ || !listener_) return;
    // A copy taken under the lock goes with the posted task, which runs later on the main queue
    // without reading listener_ or locking the session.
    listener = listener_;
  }
  kv::dispatch::postMain([listener, interruption] { listener(interruption); });
}

}  // namespace kv::media
