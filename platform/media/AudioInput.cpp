/*
 * Captures sound from PulseAudio's simple API, or from a source made by the factory slot, on a
 * dedicated thread that fills caller-allocated buffers and hands each full one to the callback.
 * AudioInputQueue and that thread share one State; the fields they share are guarded by its mutex,
 * and changes are signalled on its condition variable. Callers allocate buffers, enqueue them,
 * then start. Stop, pause and release move the generation so that a read in flight is thrown away.
 * Reads and callbacks run with the lock released.
 */
#include "platform/media/AudioInput.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Queues.h"
#include "platform/foundation/Log.h"

namespace kv::media {

namespace {

using namespace std::chrono_literals;

// How long stop and release wait for a read that the sound server does not
// answer before they give up on the thread.
constexpr auto kStuckReadPatience = 2s;

// Reads interleaved signed 16-bit little-endian samples from the default server and source, in
// reads of about 20 ms.
class PulseAudioSource : public AudioSource {
 public:
  static std::unique_ptr<AudioSource> open(const AudioStreamDescription& format) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<uint32_t>(format.sampleRate);
    spec.channels = static_cast<uint8_t>(format.channelsPerFrame);
    if (!pa_sample_spec_valid(&spec)) {
      KV_LOG_ERROR("Sound input format not possible: %u Hz, %u channels", spec.rate, format.channelsPerFrame);
      return nullptr;
    }
    // About 20 ms per read keeps stop and flush prompt.
    size_t chunk = std::max<size_t>(1, spec.rate / 50) * format.bytesPerFrame;
    pa_buffer_attr attr{};
    // (uint32_t)-1 leaves these attributes to the server; only fragsize, the record fragment size,
    // is set.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(chunk);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Kova Screen Recorder", PA_STREAM_RECORD, nullptr, "Microphone", &spec,
                                      nullptr, &attr, &error);
    if (!stream) {
      KV_LOG_WARN("No sound input: PulseAudio says \"%s\"", pa_strerror(error));
      return nullptr;
    }
    // The constructor is private, so open is the only way to make one, and stream_ is never null.
    return std::unique_ptr<AudioSource>(new PulseAudioSource(stream, chunk, spec));
  }

  ~PulseAudioSource() override { pa_simple_free(stream_); }

  // pa_simple_read returns only once max bytes have arrived, so success always reports max. -1
  // tells the queue the source failed.
  long read(uint8_t* destination, size_t max) override {
    int error = 0;
    if (pa_simple_read(stream_, destination, max, &error) < 0) {
      KV_LOG_ERROR("Sound input failed: PulseAudio says \"%s\"", pa_strerror(error));
      return -1;
    }
    return static_cast<long>(max);
  }

  size_t maxChunkBytes() const override { return chunk_; }

  void discardPending() override {
    int error = 0;
    pa_simple_flush(stream_, &error);
    // The flush empties the server's buffer only. What reached this client
    // since the stream was opened is still queued here and would come out
    // first, as a burst of old sound (seconds of it when a start waits for
    // the first video frame under load), timed as if it were new. The
    // stream's latency counts it: read that much away, once, leaving the
    // source's own couple of chunks.
    const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
    // Latency is unknown, so nothing is drained.
    if (latency == static_cast<pa_usec_t>(-1)) return;
    const size_t queued = pa_usec_to_bytes(latency, &spec_);
    if (queued <= 2 * chunk_) return;
    std::vector<uint8_t> old(chunk_);
    // Example: 48 kHz stereo, 3840-byte chunks and 200 ms latency give queued = 38400 bytes. 38400
    // - 7680 = 30720, which is read away as 8 whole chunks; a remainder under one chunk stays.
    for (size_t left = queued - 2 * chunk_; left >= chunk_; left -= chunk_) {
      if (pa_simple_read(stream_, old.data(), chunk_, &error) < 0) return;
    }
  }

 private:
  PulseAudioSource(pa_simple* stream, size_t chunk, pa_sample_spec spec)
      : stream_(stream), chunk_(chunk), spec_(spec) {}
  pa_simple* stream_;
  size_t chunk_;
  pa_sample_spec spec_;
};

// Accepts only packed 16-bit signed integer PCM with 1 to 8 channels at 1000 to 384000 Hz and one
// frame per packet. bytesPerFrame must be 2 × channels, so stereo needs exactly 4.
bool isSupported(const AudioStreamDescription& f) {
  return f.formatID == kAudioFormatLinearPCM && (f.formatFlags & kAudioFormatFlagIsSignedInteger) &&
         f.bitsPerChannel == 16 && f.channelsPerFrame >= 1 && f.channelsPerFrame <= 8 &&
         f.bytesPerFrame == 2 * f.channelsPerFrame && f.framesPerPacket == 1 && f.bytesPerPacket == f.bytesPerFrame &&
         f.sampleRate >= 1000 && f.sampleRate <= 384000;
}

// Held by unique_ptr in State::buffers, so the header's address stays fixed as that vector grows.
struct OwnedBuffer {
  AudioQueueBuffer header;
  std::unique_ptr<uint8_t[]> bytes;
};

}  // namespace

struct AudioInputQueue::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_ptr<AudioSource> source;
  InputCallback callback;
  // Cleared on release, so deliver skips the callback rather than pass a destroyed queue.
  AudioInputQueue* owner = nullptr;
  uint32_t bytesPerFrame = 2;
  std::vector<std::unique_ptr<OwnedBuffer>> buffers;
  std::deque<AudioQueueBuffer*> enqueued;
  AudioQueueBuffer* current = nullptr;  // being filled
  bool running = false;
  bool disposing = false;
  // Set by the thread as its last step under the lock. Release and flush use it to tell that the
  // thread is gone.
  bool exited = false;
  // True while the callback runs unlocked; halt and release wait for it to clear.
  bool inCallback = false;
  // Set by start, so the first pass after starting drains sound buffered while stopped.
  bool discardRequested = false;
  uint64_t generation = 0;  // moves on every stop, pause and release
  // Flush tickets: flush takes flushAsked+1 as its ticket, and the thread copies flushAsked into
  // flushServed after handing on the partial buffer. A waiter holding ticket n has been served
  // once flushServed >= n.
  uint64_t flushAsked = 0;
  uint64_t flushServed = 0;
  std::thread::id threadId;
  std::thread thread;

  bool onQueueThread() const { return std::this_thread::get_id() == threadId; }

  // Hands a buffer to the callback with the lock released.
  void deliver(std::unique_lock<std::mutex>& lock, AudioQueueBuffer* buffer) {
    // One packet per frame: 3840 bytes at 4 bytes a frame are 960 packets.
    buffer->packetCount = buffer->audioDataByteSize / bytesPerFrame;
    AudioInputQueue* queue = owner;
    inCallback = true;
    lock.unlock();
    if (queue) callback(*queue, buffer);
    lock.lock();
    inCallback = false;
    // Wakes halt and release, which wait for inCallback to clear.
    cv.notify_all();
  }

  // Order per pass: a pending flush is served first, even while stopped. The thread then sleeps
  // while stopped or without buffers. A requested drain runs next, then a buffer is taken, then
  // one read of at most a chunk is copied in, and the buffer is delivered when full.
  static void run(std::shared_ptr<State> s) {
    kv::dispatch::nameCurrentThread("kv-audio-in");
    std::vector<uint8_t> chunk(s->source->maxChunkBytes());
    std::unique_lock lock(s->mutex);
    while (!s->disposing) {
      if (s->flushAsked != s->flushServed) {
        AudioQueueBuffer* partial = s->current;
        if (partial && partial->audioDataByteSize > 0) {
          s->current = nullptr;
          s->deliver(lock, partial);
        }
        s->flushServed = s->flushAsked;
        s->cv.notify_all();
        continue;
      }
      // A partly filled current buffer keeps the thread reading even when no buffer is queued.
      if (!s->running || (!s->current && s->enqueued.empty())) {
        s->cv.wait(lock);
        continue;
      }
      if (s->discardRequested) {
        s->discardRequested = false;
        uint64_t generation = s->generation;
        lock.unlock();
        s->source->discardPending();
        lock.lock();
        // A stop or release during the drain ends this pass. discardRequested is already cleared,
        // so only a new start drains again.
        if (generation != s->generation) continue;
      }
      if (!s->current) {
        AudioQueueBuffer* next = s->enqueued.front();
        s->enqueued.pop_front();
        next->audioDataByteSize = 0;
        next->packetCount = 0;
        // When the source's takeEmptyBuffer() is true, the buffer is delivered with 0 bytes and 0
        // packets instead of being filled.
        if (s->source->takeEmptyBuffer()) {
          s->deliver(lock, next);
          continue;
        }
        s->current = next;
      }
      AudioQueueBuffer* buffer = s->current;
      // Capacity is rounded down to whole frames: a 1001-byte buffer at 4 bytes a frame fills to
      // 1000, so no frame is split across buffers.
      uint32_t usable = buffer->audioDataBytesCapacity - buffer->audioDataBytesCapacity % s->bytesPerFrame;
      size_t want = std::min<size_t>(usable - buffer->audioDataByteSize, chunk.size());
      uint64_t generation = s->generation;
      lock.unlock();
      long got = s->source->read(chunk.data(), want);
      lock.lock();
      // Stopped, paused or released meanwhile: the sound is stale.
      if (generation != s->generation || s->disposing) continue;
      if (got < 0) {
        KV_LOG_ERROR("Sound input stopped: its source failed");
        s->running = false;
        continue;
      }
      if (got == 0) {
        // A source that returned nothing is polled again after 5 ms instead of the loop spinning.
        s->cv.wait_for(lock, 5ms);
        continue;
      }
      // A count above want is clamped to it, so the copy stays inside the buffer.
      size_t take = std::min<size_t>(static_cast<size_t>(got), want);
      std::memcpy(buffer->audioData + buffer->audioDataByteSize, chunk.data(), take);
      buffer->audioDataByteSize += static_cast<uint32_t>(take);
      if (buffer->audioDataByteSize >= usable) {
        s->current = nullptr;
        s->deliver(lock, buffer);
      }
    }
    s->exited = true;
    s->cv.notify_all();
  }
};

// A factory set here replaces PulseAudio for every later newInput; null means PulseAudio.
foundation::Backends::Slot<AudioInputQueue::SourceFactory>& AudioInputQueue::sourceFactorySlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new foundation::Backends::Slot<SourceFactory>("media.audio-source", nullptr);
  return *slot;
}

std::unique_ptr<AudioInputQueue> AudioInputQueue::newInput(const AudioStreamDescription& format,
                                                           InputCallback callback) {
  // Without a callback no sound could be handed on, so no queue is made.
  if (!callback) return nullptr;
  if (!isSupported(format)) {
    KV_LOG_ERROR("Sound input format not supported: 16-bit signed linear PCM only");
    return nullptr;
  }
  SourceFactory factory = sourceFactorySlot().get();
  std::unique_ptr<AudioSource> source = factory ? factory(format) : PulseAudioSource::open(format);
  if (!source) return nullptr;
  auto state = std::make_shared<State>();
  state->source = std::move(source);
  state->callback = std::move(callback);
  state->bytesPerFrame = format.bytesPerFrame;
  std::unique_ptr<AudioInputQueue> queue(new AudioInputQueue(format, state));
  state->owner = queue.get();
  // Holding the lock while the thread starts makes run block until threadId is stored and newInput
  // returns, so onQueueThread never compares against an unset id.
  std::unique_lock lock(state->mutex);
  state->thread = std::thread(&State::run, state);
  state->threadId = state->thread.get_id();
  return queue;
}

AudioInputQueue::AudioInputQueue(const AudioStreamDescription& format, std::shared_ptr<State> state)
    : format_(format), state_(std::move(state)) {}

// From another thread, release waits for a running callback, then up to kStuckReadPatience for the
// thread to leave; if it does not, the thread is detached. The thread holds its own shared_ptr to
// State, so State outlives the queue in every case.
AudioInputQueue::~AudioInputQueue() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.running = false;
  s.disposing = true;
  ++s.generation;
  s.cv.notify_all();
  if (s.onQueueThread()) {
    // Released from its own callback: the thread ends once that returns.
    s.owner = nullptr;
    s.thread.detach();
    return;
  }
  s.cv.wait(lock, [&] { return !s.inCallback; });
  s.owner = nullptr;
  bool ended = s.cv.wait_for(lock, kStuckReadPatience, [&] { return s.exited; });
  lock.unlock();
  if (ended) {
    s.thread.join();
  } else {
    KV_LOG_ERROR("Sound input does not answer; its thread is left to end on its own");
    s.thread.detach();
  }
}

// Refuses sizes below one frame and failed allocations, returning null without throwing. The
// buffer stays owned by State.
AudioQueueBuffer* AudioInputQueue::allocateBuffer(uint32_t byteSize) {
  State& s = *state_;
  if (byteSize < s.bytesPerFrame || !s.source->allowAllocate(byteSize)) return nullptr;
  auto owned = std::make_unique<OwnedBuffer>();
  owned->bytes.reset(new (std::nothrow) uint8_t[byteSize]);
  if (!owned->bytes) return nullptr;
  owned->header.audioDataBytesCapacity = byteSize;
  owned->header.audioData = owned->bytes.get();
  std::lock_guard lock(s.mutex);
  s.buffers.push_back(std::move(owned));
  return &s.buffers.back()->header;
}

bool AudioInputQueue::enqueueBuffer(AudioQueueBuffer* buffer) {
  State& s = *state_;
  if (!buffer || !s.source->allowEnqueue()) return false;
  std::lock_guard lock(s.mutex);
  // Only this queue's own buffers are accepted, and each only once: a buffer being filled or
  // already waiting is refused.
  bool ours = std::any_of(s.buffers.begin(), s.buffers.end(),
                          [&](const std::unique_ptr<OwnedBuffer>& b) { return &b->header == buffer; });
  bool queued = buffer == s.current || std::find(s.enqueued.begin(), s.enqueued.end(), buffer) != s.enqueued.end();
  if (!ours || queued) return false;
  buffer->audioDataByteSize = 0;
  buffer->packetCount = 0;
  s.enqueued.push_back(buffer);
  s.cv.notify_all();
  return true;
}

bool AudioInputQueue::start() {
  State& s = *state_;
  // Repeated starts while running are accepted without a new drain. After release has begun or the
  // thread has exited, start is refused.
  if (!s.source->allowStart()) return false;
  std::lock_guard lock(s.mutex);
  if (s.exited || s.disposing) return false;
  if (!s.running) {
    s.running = true;
    s.discardRequested = true;
    s.cv.notify_all();
  }
  return true;
}

// Asks the thread to hand on the partly filled buffer now and waits up to kStuckReadPatience.
// Returns true only if this ticket was served. The thread serves it between reads, so a read in
// progress delays it by up to one chunk.
bool AudioInputQueue::flush() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.exited || s.disposing) return false;
  // From the callback the partly filled buffer is the one being handed on.
  if (s.onQueueThread()) return true;
  uint64_t ticket = ++s.flushAsked;
  s.cv.notify_all();
  return s.cv.wait_for(lock, kStuckReadPatience, [&] { return s.flushServed >= ticket || s.exited; }) &&
         s.flushServed >= ticket;
}

// With keepPartial false (stop), the partly filled buffer is emptied and put back at the front of
// the queue. With true (pause), it stays current and filling resumes after the next start. The
// generation bump discards a read in flight. Off the queue thread, halt returns only once no
// callback is running.
void AudioInputQueue::halt(bool keepPartial) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.running = false;
  ++s.generation;
  if (!keepPartial && s.current) {
    s.current->audioDataByteSize = 0;
    s.enqueued.push_front(s.current);
    s.current = nullptr;
  }
  s.cv.notify_all();
  if (!s.onQueueThread()) s.cv.wait(lock, [&] { return !s.inCallback; });
}

bool AudioInputQueue::stop() {
  halt(false);
  return true;
}

bool AudioInputQueue::pause() {
  halt(true);
  return true;
}

// Also turns false on its own when the source fails.
bool AudioInputQueue::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace kv::media
