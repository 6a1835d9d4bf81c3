// A sound source for tests: a 440 Hz sine tone of known samples, in real
// time or as fast as the queue asks, with failures on demand. Put factory()
// in AudioInputQueue::sourceFactorySlot() (or install() it) and every new
// input queue reads from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/media/AudioInput.h"

namespace kv::media {

class SyntheticTone : public std::enable_shared_from_this<SyntheticTone> {
 public:
  static constexpr double kFrequency = 440.0;
  static constexpr double kAmplitude = 0.25;

  // A source factory reading from `tone` while it lives (no source after).
  static AudioInputQueue::SourceFactory factory(const std::shared_ptr<SyntheticTone>& tone);
  // Makes `tone` the source of every queue made afterwards until the next
  // install; nullptr puts back what was there before the first.
  static void install(const std::shared_ptr<SyntheticTone>& tone);

  // Sample n of the tone (the same on every channel).
  static int16_t sampleAt(uint64_t n, double sampleRate);

  std::unique_ptr<AudioSource> makeSource(const AudioStreamDescription& format);

  // Failures, each until changed.
  void setFailOpen(bool fail) { failOpen_ = fail; }
  void setFailAllocateAt(int index) { failAllocateAt_ = index; }  // 0-based, counted over all queues; -1 none
  void setFailEnqueue(bool fail) { failEnqueue_ = fail; }
  void setFailStart(bool fail) { failStart_ = fail; }
  void setFailRead(bool fail) { failRead_ = fail; }
  // The next n buffers come back with no sound in them.
  void emptyBuffers(int n) { emptyBuffers_ = n; }
  // After this many bytes in all the tone falls silent (nothing more to
  // read); -1 for no end.
  void setLimitBytes(long long bytes) { limitBytes_ = bytes; }
  // Real time (the default) or as fast as asked.
  void setPaced(bool paced) { paced_ = paced; }
  // A paced tone's sample clock runs this much fast against the system's
  // (0.005: 0.5 % more samples a second than its rate says; negative:
  // slow), as a real sound card's crystal does. Set it before the start.
  void setClockSkew(double skew) { skew_ = skew; }

  uint64_t bytesProduced() const { return produced_; }
  // Monotonic seconds at which the newest source began pacing (made, or its
  // queue started): the k-th sample it gives after that was due
  // k / (rate × (1 + skew)) seconds later.
  double pacedSince() const { return pacedSince_; }
  int allocations() const { return allocations_; }

 private:
  friend class SyntheticToneSource;
  std::atomic<bool> failOpen_{false};
  std::atomic<int> failAllocateAt_{-1};
  std::atomic<bool> failEnqueue_{false};
  std::atomic<bool> failStart_{false};
  std::atomic<bool> failRead_{false};
  std::atomic<int> emptyBuffers_{0};
  std::atomic<long long> limitBytes_{-1};
  std::atomic<bool> paced_{true};
  std::atomic<double> skew_{0};
  std::atomic<double> pacedSince_{0};
  std::atomic<uint64_t> produced_{0};
  std::atomic<int> allocations_{0};
};

}  // namespace kv::media
