/*
 * Turns a SyntheticTone into audio sources: each source made by makeSource writes the sine of
 * sampleAt into every channel of each frame it reads. It checks the tone's failure switches and
 * limits at every call and adds what it gives to the tone's shared byte count. factory holds the
 * tone only weakly, so a queue made after the tone is gone gets no source. install puts that
 * factory into the queue's source slot through an override kept until the next install.
 */
#include "platform/testing/SyntheticTone.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/media/MediaClock.h"

namespace kv::media {

class SyntheticToneSource : public AudioSource {
 public:
  SyntheticToneSource(std::shared_ptr<SyntheticTone> tone, const AudioStreamDescription& format)
      : tone_(std::move(tone)), format_(format), startedAt_(MediaClock::monotonicSeconds()) {
    tone_->pacedSince_ = startedAt_;
  }

  long read(uint8_t* destination, size_t max) override {
    if (tone_->failRead_) return -1;
    const uint32_t frameBytes = format_.bytesPerFrame;
    uint64_t frames = max / frameBytes;
    if (tone_->paced_) {
      double elapsed = MediaClock::monotonicSeconds() - startedAt_;
      // Frames due since pacing began are elapsed seconds × rate × (1 + skew); for example 0.5 s
      // at 44100 Hz with skew 0.005 gives 22160. The frames already given since then are taken
      // off, floored at zero.
      auto due = static_cast<uint64_t>(elapsed * format_.sampleRate * (1 + tone_->skew_));
      uint64_t ready = due > pacedFrames_ ? due - pacedFrames_ : 0;
      frames = std::min(frames, ready);
    }
    long long limit = tone_->limitBytes_;
    if (limit >= 0) {
      uint64_t produced = tone_->produced_;
      uint64_t left = static_cast<uint64_t>(limit) > produced ? static_cast<uint64_t>(limit) - produced : 0;
      // The limit is counted over every source of the tone, and only whole frames are read: with 3
      // bytes left and 2-byte frames, one more frame is given, then none.
      frames = std::min<uint64_t>(frames, left / frameBytes);
    }
    for (uint64_t i = 0; i < frames; ++i) {
      // Every channel gets the same sample, copied as two bytes at its place in the frame.
      int16_t sample = SyntheticTone::sampleAt(next_ + i, format_.sampleRate);
      for (uint32_t c = 0; c < format_.channelsPerFrame; ++c)
        std::memcpy(destination + i * frameBytes + c * 2, &sample, 2);
    }
    // next_ keeps the sine's sample index across reads and is never reset, while pacedFrames_
    // starts again in discardPending.
    next_ += frames;
    pacedFrames_ += frames;
    tone_->produced_ += frames * frameBytes;
    return static_cast<long>(frames * frameBytes);
  }

  size_t maxChunkBytes() const override {
    // Ten milliseconds of frames, at least one: at 44100 Hz that is 441 frames, or 882 bytes with
    // 2-byte frames.
    return std::max<size_t>(1, static_cast<size_t>(format_.sampleRate / 100)) * format_.bytesPerFrame;
  }

  void discardPending() override {
    // What was "captured" while stopped is dropped: pacing starts again now.
    startedAt_ = MediaClock::monotonicSeconds();
    tone_->pacedSince_ = startedAt_;
    pacedFrames_ = 0;
  }

  bool allowAllocate(uint32_t) override {
    // The index counts every allocation attempt on any source of this tone, so failAllocateAt_ 0
    // fails the very first one.
    int index = tone_->allocations_++;
    return index != tone_->failAllocateAt_;
  }
  bool allowEnqueue() override { return !tone_->failEnqueue_; }
  bool allowStart() override { return !tone_->failStart_; }
  bool takeEmptyBuffer() override {
    int n = tone_->emptyBuffers_;
    // Takes one from the count only while it is positive; a failed exchange reloads n and the loop
    // tries again, so two readers never both take the last one.
    while (n > 0 && !tone_->emptyBuffers_.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }

 private:
  std::shared_ptr<SyntheticTone> tone_;
  AudioStreamDescription format_;
  double startedAt_;
  uint64_t pacedFrames_ = 0;
  uint64_t next_ = 0;
};

AudioInputQueue::SourceFactory SyntheticTone::factory(const std::shared_ptr<SyntheticTone>& tone) {
  // Weak, so the factory does not keep the tone alive.
  std::weak_ptr<SyntheticTone> weak = tone;
  return [weak](const AudioStreamDescription& format) -> std::unique_ptr<AudioSource> {
    auto tone = weak.lock();
    return tone ? tone->makeSource(format) : nullptr;
  };
}

void SyntheticTone::install(const std::shared_ptr<SyntheticTone>& tone) {
  // For programs that install once for their whole run: one override held
  // until the next install, never destroyed at exit (the slot may go first).
  using ToneOverride = foundation::Backends::Override<AudioInputQueue::SourceFactory>;
  static std::mutex mutex;
  static auto* installed = new std::unique_ptr<ToneOverride>;
  std::lock_guard lock(mutex);
  // The previous override goes before a new one is made, so a null tone leaves only the reset.
  installed->reset();
  if (tone) *installed = std::make_unique<ToneOverride>(AudioInputQueue::sourceFactorySlot(), factory(tone));
}

int16_t SyntheticTone::sampleAt(uint64_t n, double sampleRate) {
  // n is wrapped at one second's worth of samples. 440 whole cycles fit in a second, so the phase
  // carries on unbroken and stays small on long runs; at 44100 Hz sample 44100 gives the same
  // value as sample 0.
  double phase = 2.0 * M_PI * kFrequency * static_cast<double>(n % static_cast<uint64_t>(sampleRate)) / sampleRate;
  // Peaks at 0.25 of full scale: about ±8192.
  return static_cast<int16_t>(std::lround(kAmplitude * 32767.0 * std::sin(phase)));
}

std::unique_ptr<AudioSource> SyntheticTone::makeSource(const AudioStreamDescription& format) {
  if (failOpen_) return nullptr;
  // shared_from_this needs the tone to be owned by a shared_ptr already.
  return std::make_unique<SyntheticToneSource>(shared_from_this(), format);
}

}  // namespace kv::media
