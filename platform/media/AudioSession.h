// The process's audio session: how its sound mixes with others' and who
// hears about interruptions (another program taking the microphone, a
// call). The session is initialised once per process with one listener;
// interruptions are raised by the application (or a test) and reach the
// listener on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace kv::media {

constexpr uint32_t kAudioSessionCategoryPlayAndRecord = 0x706C6172;  // 'plar'
constexpr uint32_t kAudioSessionRouteOverrideNone = 0;

enum class AudioInterruption { End = 0, Begin = 1 };

class AudioSession {
 public:
  using InterruptionListener = std::function<void(AudioInterruption)>;

  static AudioSession& shared();

  // Accepted once per process; later calls keep the first listener and
  // answer false.
  bool initialize(InterruptionListener listener);
  bool isInitialized() const;

  void setCategory(uint32_t category);
  void setRouteOverride(uint32_t route);
  void setMixWithOthers(bool mix);
  void setActive(bool active);
  uint32_t category() const;
  uint32_t routeOverride() const;
  bool mixWithOthers() const;
  bool isActive() const;

  // Tells the listener, on the main queue, that an interruption began or
  // ended. Nothing happens before the session is initialised.
  void raiseInterruption(AudioInterruption interruption);

 private:
  AudioSession() = default;
  mutable std::mutex mutex_;
  InterruptionListener listener_;
  bool initialized_ = false;
  uint32_t category_ = 0;
  uint32_t routeOverride_ = kAudioSessionRouteOverrideNone;
  bool mixWithOthers_ = false;
  bool active_ = false;
};

}  // namespace kv::media
