/*
 * Drives one microphone input queue. Set-up makes the queue with its buffers and prepares the
 * shared audio session; start and stop run the queue. Each filled buffer comes back through
 * handleInput to the block and is queued again. A process-wide weak pointer marks the recorder
 * that interruption reports reach. becomeLive and leaveLive set and clear it together with the
 * recorder's own live_ flag under interruptionGate_, so a report never reaches a recorder that has
 * been stopped or is being released.
 */
#include "recording_kit/KVAudioRecorder.h"

#include <cstdlib>
#include <limits>

#include "recording_kit/KVHelper.h"
#include "recording_kit/KVLog.h"

using kv::media::AudioInputQueue;
using kv::media::AudioInterruption;
using kv::media::AudioQueueBuffer;
using kv::media::AudioSession;

namespace {

// The one recorder that interruptions reach: the one set up last and not
// yet stopped or released. Weak, so a released recorder is never reached.
std::mutex g_liveMutex;
std::weak_ptr<KVAudioRecorder> g_live;
// Kept beside g_live only to compare. In the destructor the weak pointer has already expired, so
// leaveLive tells by this address whether the entry is its own.
const KVAudioRecorder* g_liveRecorder = nullptr;

}  // namespace

std::shared_ptr<KVAudioRecorder> KVAudioRecorder::recoderWithBlock(KVAudioBufferBlock block) {
  if (!block) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "An audio recorder needs a buffer callback!");
    // handleInput calls block_ without a check, so an empty one is refused here.
    std::abort();
  }
  KVLOG_INFO(KOVA_TAG_OBJC, "AUDIO RECORDER ALLOC.");
  return std::make_shared<KVAudioRecorder>(Token{}, std::move(block));
}

// Token is private, so only recoderWithBlock can call this, though make_shared needs the
// constructor public.
KVAudioRecorder::KVAudioRecorder(Token, KVAudioBufferBlock block) : block_(std::move(block)) {
  KVLOG_INFO(KOVA_TAG_OBJC, "AUDIO RECORDER INIT.");
  format_.sampleRate = 44100.0;
  format_.formatID = kv::media::kAudioFormatLinearPCM;
  format_.formatFlags = kv::media::kAudioFormatFlagIsSignedInteger | kv::media::kAudioFormatFlagIsPacked;
  format_.bytesPerPacket = 2;
  format_.framesPerPacket = 1;
  // One 16-bit mono sample per frame: a 2048-byte buffer holds 1024 frames, about 23 ms at 44.1
  // kHz.
  format_.bytesPerFrame = 2;
  format_.channelsPerFrame = 1;
  format_.bitsPerChannel = 16;
}

KVAudioRecorder::~KVAudioRecorder() {
  KVLOG_INFO(KOVA_TAG_OBJC, "AUDIO RECORDER DEALLOC!");
  // Leaves first, so no interruption report reaches the recorder while its queue stops.
  leaveLive();
  if (queue_) {
    queue_->stop();
    queue_.reset();
  }
  block_ = nullptr;
}

std::shared_ptr<KVAudioRecorderDelegate> KVAudioRecorder::delegate() const {
  std::lock_guard lock(delegateMutex_);
  return delegate_.lock();
}

void KVAudioRecorder::setDelegate(std::weak_ptr<KVAudioRecorderDelegate> delegate) {
  std::lock_guard lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

bool KVAudioRecorder::setupQueueWithBufferSize(uint64_t bytes) {
  KVLOG_INFO(KOVA_TAG_OBJC, "AUDIO RECORDER SETUP.");
  // Buffer sizes are 32-bit; a larger request is refused before anything changes.
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Audio buffer size %llu is too large!", static_cast<unsigned long long>(bytes));
    return false;
  }
  // 0 keeps the size already set, 2048 at first.
  if (bytes != 0) bufferByteSize_ = static_cast<uint32_t>(bytes);
  if (queue_) {
    // A second set-up replaces the first queue instead of leaking it.
    leaveLive();
    // Stopped first: that waits for a callback in flight, and no other
    // starts, so none compares its queue with queue_ while it changes.
    queue_->stop();
    queue_.reset();
  }
  std::weak_ptr<KVAudioRecorder> weak = weak_from_this();
  // The queue is owned by the recorder, so the callback holds it only weakly; a strong capture
  // would keep both alive.
  auto queue = AudioInputQueue::newInput(format_, [weak](AudioInputQueue& queue, AudioQueueBuffer* buffer) {
    // Keeps the recorder alive through the callback; once its release has
    // begun, nothing more is handed on.
    if (auto self = weak.lock()) self->handleInput(queue, buffer);
  });
  if (!queue) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't create audio input!");
    return false;
  }
  // On a failure the new queue is dropped when this returns, and queue_ stays empty, so start then
  // answers false.
  for (auto& buffer : buffers_) {
    buffer = queue->allocateBuffer(bufferByteSize_);
    if (!buffer) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "Can't alloc queue buffer, buffer_size = %d", static_cast<int>(bufferByteSize_));
      return false;
    }
    if (!queue->enqueueBuffer(buffer)) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "Can't enqueue queue buffer!");
      return false;
    }
  }
  queue_ = std::move(queue);

  AudioSession& session = AudioSession::shared();
  session.initialize(&KVAudioRecorder::audioInterruptHandle);
  session.setCategory(kv::media::kAudioSessionCategoryPlayAndRecord);
  session.setRouteOverride(kv::media::kAudioSessionRouteOverrideNone);
  session.setMixWithOthers(true);
  session.setActive(true);
  // Live from set-up on, so interruptions reach a recorder that is set up but not yet started.
  becomeLive();
  return true;
}

bool KVAudioRecorder::start() {
  if (!queue_) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "AudioQueueRef have not setup!");
    return false;
  }
  if (!queue_->start()) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't start audio input!");
    return false;
  }
  becomeLive();
  return true;
}

bool KVAudioRecorder::stop() {
  if (!queue_) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "AudioQueueRef have not setup!");
    return false;
  }
  // Flushing first hands on the partly filled buffer before the queue stops.
  queue_->flush();
  queue_->stop();
  leaveLive();
  return true;
}

bool KVAudioRecorder::pause() {
  if (!queue_) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "AudioQueueRef have not setup!");
    return false;
  }
  // The recorder stays live while paused, so interruptions are still reported.
  queue_->pause();
  return true;
}

void KVAudioRecorder::handleInput(AudioInputQueue& queue, AudioQueueBuffer* buffer) {
  // Set-up stops the old queue before replacing it, so any other queue here means something has
  // gone badly wrong.
  if (&queue != queue_.get()) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Audio buffer from a queue that is not ours!");
    std::abort();
  }
  // An empty buffer is not passed on, but every buffer is queued again so that all three keep
  // circulating.
  if (buffer->packetCount > 0) block_(*buffer);
  queue.enqueueBuffer(buffer);
}

void KVAudioRecorder::becomeLive() {
  {
    std::lock_guard gate(interruptionGate_);
    live_ = true;
  }
  std::lock_guard lock(g_liveMutex);
  // The last recorder set up or started takes the place of any other.
  g_live = weak_from_this();
  g_liveRecorder = this;
}

void KVAudioRecorder::leaveLive() {
  {
    // Waits for a report in flight to this recorder.
    std::lock_guard gate(interruptionGate_);
    live_ = false;
  }
  std::lock_guard lock(g_liveMutex);
  // Clears the entry only if it is its own, so stopping an older recorder does not cut off a newer
  // one.
  if (g_liveRecorder == this) {
    g_live.reset();
    g_liveRecorder = nullptr;
  }
}

void KVAudioRecorder::audioInterruptHandle(AudioInterruption interruption) {
  std::shared_ptr<KVAudioRecorder> recorder;
  {
    std::lock_guard lock(g_liveMutex);
    // The copy keeps the recorder alive through the report. The global lock is let go before the
    // gate is taken, while leaveLive takes the gate and then the global lock, so the two never
    // wait on each other.
    recorder = g_live.lock();
  }
  if (!recorder) return;
  std::lock_guard gate(recorder->interruptionGate_);
  // Checked under the gate: a recorder stopped after it was looked up is skipped.
  if (!recorder->live_) return;
  auto delegate = recorder->delegate();
  if (interruption == AudioInterruption::Begin) {
    KVLOG_INFO(KOVA_TAG_OBJC, "Audio session begin interruption.");
    // The user is told before the delegate hears of it.
    KVHelper::showLocalNotification("Broadcasting error!");
    if (delegate) delegate->beginInterruption(*recorder);
  } else {
    KVLOG_INFO(KOVA_TAG_OBJC, "Audio session end interruption.");
    KVHelper::showLocalNotification("Broadcasting resumed!");
    if (delegate) delegate->endInterruption(*recorder);
  }
}
