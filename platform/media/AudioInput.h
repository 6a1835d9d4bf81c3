// The microphone as an input queue: the caller allocates buffers and
// enqueues them; once started, the queue fills each with PCM on a thread of
// its own and hands it to the input callback, which enqueues it again. The
// real source is PulseAudio (the default source); tests install a synthetic
// tone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Backends.h"

namespace kv::media {

constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;

// How samples are laid out (integers are native-endian).
struct AudioStreamDescription {
  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
};

// One buffer of the queue; it belongs to the queue that allocated it.
struct AudioQueueBuffer {
  uint32_t audioDataBytesCapacity = 0;
  uint8_t* audioData = nullptr;
  uint32_t audioDataByteSize = 0;  // bytes filled, whole frames only
  uint32_t packetCount = 0;        // frames filled (one frame per packet for PCM)
};

// Where the queue reads its sound from.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Reads up to `max` bytes: the count read, 0 when nothing is there yet
  // (the queue asks again shortly), below 0 when the source failed.
  virtual long read(uint8_t* destination, size_t max) = 0;
  // The most the queue asks for in one read, so that stop and flush are
  // served promptly.
  virtual size_t maxChunkBytes() const = 0;
  // Drops sound captured while the queue was not running.
  virtual void discardPending() {}
  // Hooks through which a test source makes queue calls fail.
  virtual bool allowAllocate(uint32_t byteSize) { return true; }
  virtual bool allowEnqueue() { return true; }
  virtual bool allowStart() { return true; }
  // True when the buffer just taken should be handed back empty.
  virtual bool takeEmptyBuffer() { return false; }
};

class AudioInputQueue {
 public:
  using InputCallback = std::function<void(AudioInputQueue& queue, AudioQueueBuffer* buffer)>;
  using SourceFactory = std::function<std::unique_ptr<AudioSource>(const AudioStreamDescription& format)>;

  // A queue for the format, or nullptr when no source can be opened (no
  // sound server) or the format is not 16-bit linear PCM.
  static std::unique_ptr<AudioInputQueue> newInput(const AudioStreamDescription& format, InputCallback callback);
  // "media.audio-source", where sound comes from: empty (PulseAudio) unless
  // a test puts in a synthetic tone.
  static foundation::Backends::Slot<SourceFactory>& sourceFactorySlot();

  // Stops at once and frees every buffer.
  ~AudioInputQueue();
  AudioInputQueue(const AudioInputQueue&) = delete;
  AudioInputQueue& operator=(const AudioInputQueue&) = delete;

  // A new buffer of `byteSize` bytes (not yet enqueued); nullptr on failure.
  AudioQueueBuffer* allocateBuffer(uint32_t byteSize);
  bool enqueueBuffer(AudioQueueBuffer* buffer);
  // Starts filling buffers at once.
  bool start();
  // Hands on the partly filled buffer, if any, and waits until it has been.
  bool flush();
  // Stops at once: no callback runs after it returns (except the one that
  // called it). The partly filled buffer is emptied and stays enqueued.
  bool stop();
  // Stops filling, keeping the partly filled buffer for the next start.
  bool pause();
  bool isRunning() const;
  const AudioStreamDescription& format() const { return format_; }

 private:
  struct State;
  AudioInputQueue(const AudioStreamDescription& format, std::shared_ptr<State> state);
  void halt(bool keepPartial);
  AudioStreamDescription format_;
  std::shared_ptr<State> state_;
};

}  // namespace kv::media
