// Records the microphone as 16-bit mono PCM at 44.1 kHz and hands each
// filled buffer to a callback on the input's own thread; reports audio
// session interruptions to its delegate after telling the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/media/AudioInput.h"
#include "platform/media/AudioSession.h"

class KVAudioRecorder;

// Both optional.
class KVAudioRecorderDelegate {
 public:
  virtual ~KVAudioRecorderDelegate() = default;
  virtual void beginInterruption(KVAudioRecorder& recorder) {}
  virtual void endInterruption(KVAudioRecorder& recorder) {}
};

// Called with each buffer that holds sound, on the input's thread.
using KVAudioBufferBlock = std::function<void(const kv::media::AudioQueueBuffer& buffer)>;

class KVAudioRecorder : public std::enable_shared_from_this<KVAudioRecorder> {
 public:
  static constexpr uint32_t kDefaultBufferByteSize = 2048;
  static constexpr int kBufferCount = 3;

  // An empty block is a programming error.
  static std::shared_ptr<KVAudioRecorder> recoderWithBlock(KVAudioBufferBlock block);
  ~KVAudioRecorder();
  KVAudioRecorder(const KVAudioRecorder&) = delete;
  KVAudioRecorder& operator=(const KVAudioRecorder&) = delete;

  // The capture format, valid while the recorder lives.
  const kv::media::AudioStreamDescription* getAudioDescription() const { return &format_; }
  // Makes the input queue with three buffers of `bytes` (0 keeps 2048) and
  // sets up the audio session; the queue is not started.
  bool setupQueueWithBufferSize(uint64_t bytes);
  // Each answers false (with an error line) when there is no queue; start
  // also when the input cannot start.
  bool start();
  // Hands on the partly filled buffer, then stops: no buffer and no
  // interruption reaches the callback or the delegate afterwards.
  bool stop();
  bool pause();

  uint32_t bufferByteSize() const { return bufferByteSize_; }

  std::shared_ptr<KVAudioRecorderDelegate> delegate() const;
  // Not retained.
  void setDelegate(std::weak_ptr<KVAudioRecorderDelegate> delegate);

 private:
  struct Token {};

 public:
  KVAudioRecorder(Token, KVAudioBufferBlock block);

 private:
  static void audioInterruptHandle(kv::media::AudioInterruption interruption);
  void handleInput(kv::media::AudioInputQueue& queue, kv::media::AudioQueueBuffer* buffer);
  void becomeLive();
  void leaveLive();

  KVAudioBufferBlock block_;
  kv::media::AudioStreamDescription format_;
  std::unique_ptr<kv::media::AudioInputQueue> queue_;
  kv::media::AudioQueueBuffer* buffers_[kBufferCount] = {};
  uint32_t bufferByteSize_ = kDefaultBufferByteSize;

  mutable std::mutex delegateMutex_;
  std::weak_ptr<KVAudioRecorderDelegate> delegate_;
  // Held while an interruption is reported, so that stop and release wait
  // for a report in flight; recursive for a delegate that stops us.
  std::recursive_mutex interruptionGate_;
  bool live_ = false;
};
