/*
 * Wraps one muxer-core context behind the KVMuxer operations and is built only through
 * muxerWithType. Tracks are added first (each stores its stream index), start then requires an
 * index for every type bit set, and writes hand whole frames or PCM buffers to the core with a
 * stream index and microsecond pts. Writers, track setup, start, pause, endAudioAt and
 * refusedPackets share contextLock_; setFailureListener and stop take it exclusively. Stop
 * detaches the context under the lock and releases it outside, after which every call that needs
 * the context fails or falls back.
 */
#include "recording_kit/KVMuxerFFmpeg.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#include "recording_kit/KVLog.h"
#include "recording_kit/Muxer/muxer.h"
#include "recording_kit/NALUnitParser.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kAudioBitRate = 64000;
constexpr int32_t kDefaultAudioBufferSize = 2048;

// Returns 4 + unit.size() bytes, for example 8 for a 4-byte parameter set.
std::vector<uint8_t> withStartCode(const std::vector<uint8_t>& unit) {
  std::vector<uint8_t> out(kStartCode, kStartCode + 4);
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

}  // namespace

std::shared_ptr<KVMuxerFFmpeg> KVMuxerFFmpeg::muxerWithType(int32_t type, int32_t format, const std::string& outURL,
                                                            const std::string& headers,
                                                            const std::atomic<bool>* cancel) {
  // With nothrow new a failed allocation becomes nullptr rather than an exception, so the
  // factory's only failure signal is its return value.
  std::shared_ptr<KVMuxerFFmpeg> muxer(new (std::nothrow) KVMuxerFFmpeg());
  if (!muxer) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "KVMuxerFFmpeg alloc failed!");
    return nullptr;
  }
  muxer->setOutURL(outURL);
  muxer->muxer_ = muxer_allocate(outURL.c_str(), static_cast<KVMuxerFormat>(format), headers.c_str(), cancel);
  // Returning here drops the only shared_ptr, so the destructor runs stop, which finds muxer_ null
  // and returns false.
  if (muxer->muxer_ == nullptr) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "muxer_allocate failed!");
    return nullptr;
  }
  muxer->videoIndex_ = -1;
  muxer->audioIndex_ = -1;
  muxer->setMuxerType(type);
  return muxer;
}

KVMuxerFFmpeg::~KVMuxerFFmpeg() {
  KVLOG_INFO(KOVA_TAG_OBJC, "Dealloc!");
  // After an explicit stop this finds no context and does nothing but return false.
  stop();
}

bool KVMuxerFFmpeg::addAudioTrackWithDescription(const kv::media::AudioStreamDescription* description) {
  if (!(muxerType() & kTypeAudio)) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Call with invalid type.");
    return false;
  }
  std::shared_lock lock(contextLock_);
  int32_t index = -1;
  // A null description gives rate 0, which fails the range test, so the track is refused and not
  // dereferenced.
  const double rate = description != nullptr ? description->sampleRate : 0;
  // A rate that is no positive 32-bit count cannot be converted, let alone encoded.
  if (muxer_ != nullptr && description != nullptr && std::isfinite(rate) && rate >= 1 &&
      rate <= std::numeric_limits<int32_t>::max() && description->channelsPerFrame >= 1 &&
      description->channelsPerFrame <= 64) {
    index =
        muxer_add_audio(muxer_, static_cast<int>(description->channelsPerFrame), static_cast<int>(rate), kAudioBitRate);
  }
  // A failed add also resets audioIndex_ to -1, so start then refuses to begin.
  audioIndex_ = index;
  if (index < 0) KVLOG_ERROR(KOVA_TAG_OBJC, "muxer_add_audio failed!");
  return index >= 0;
}

int32_t KVMuxerFFmpeg::audioBufferSize() {
  std::shared_lock lock(contextLock_);
  if ((muxerType() & kTypeAudio) && audioIndex_ >= 0 && muxer_ != nullptr) {
    return muxer_get_audio_buffer_size(muxer_);
  }
  KVLOG_ERROR(KOVA_TAG_OBJC, "Called muxer_get_audio_buffer_size in valid state!");
  // Returned when there is no audio type bit, no track or no context, so the caller still gets a
  // usable size.
  return kDefaultAudioBufferSize;
}

bool KVMuxerFFmpeg::addVideoTrackWithVideoParams(const std::vector<uint8_t>& avcC) {
  if (!(muxerType() & kTypeVideo)) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Call with invalid type.");
    return false;
  }
  auto params = NALUnitParser::initWithParams(avcC);
  // Without both parameter sets and a size the track could not be decoded:
  // refuse it here rather than write a file no player opens.
  if (params->sps().empty() || params->pps().empty() || params->width() <= 0 || params->height() <= 0) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Invalid video params: sps %zu bytes, pps %zu bytes, %dx%d", params->sps().size(),
                params->pps().size(), params->width(), params->height());
    return false;
  }
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  try {
    sps = withStartCode(params->sps());
    pps = withStartCode(params->pps());
  } catch (const std::bad_alloc&) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "OOM: addVideoTrackWithVideoParams");
    return false;
  }
  std::shared_lock lock(contextLock_);
  int32_t index = -1;
  if (muxer_ != nullptr) {
    index = muxer_add_video(muxer_, false, params->width(), params->height(), 0, sps.data(), sps.size(), pps.data(),
                            pps.size(), videoRotation());
  }
  videoIndex_ = index;
  if (index < 0) KVLOG_ERROR(KOVA_TAG_OBJC, "muxer_add_video failed!");
  return index >= 0;
}

std::vector<uint8_t> KVMuxerFFmpeg::annexBFrame(const std::vector<std::vector<uint8_t>>& nalUnits) {
  size_t size = 0;
  // Each unit adds four start-code bytes: units of 10 and 3 bytes give 21.
  for (const auto& unit : nalUnits) size += unit.size() + 4;
  std::vector<uint8_t> frame;
  frame.reserve(size);
  for (const auto& unit : nalUnits) {
    frame.insert(frame.end(), kStartCode, kStartCode + 4);
    frame.insert(frame.end(), unit.begin(), unit.end());
  }
  return frame;
}

bool KVMuxerFFmpeg::isKeyFrame(const std::vector<std::vector<uint8_t>>& nalUnits) {
  for (const auto& unit : nalUnits) {
    // The type is the header byte's low five bits; empty units are skipped rather than read past.
    if (!unit.empty() && (unit[0] & 0x1F) == 5) return true;
  }
  return false;
}

bool KVMuxerFFmpeg::writeVideoData(const std::vector<std::vector<uint8_t>>& nalUnits, int64_t pts) {
  if (!(muxerType() & kTypeVideo)) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Call with invalid type.");
    return false;
  }
  bool hasBytes = false;
  for (const auto& unit : nalUnits) hasBytes |= !unit.empty();
  // A list of only empty units would become a frame of bare start codes, so it is refused before
  // locking.
  if (!hasBytes) return false;  // nothing to decode

  std::vector<uint8_t> frame;
  try {
    frame = annexBFrame(nalUnits);
  } catch (const std::bad_alloc&) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "OOM: writeVideoData(%zu units)", nalUnits.size());
    return false;
  }
  const bool key = isKeyFrame(nalUnits);
  std::shared_lock lock(contextLock_);
  if (muxer_ == nullptr) return false;
  // Success means the core accepted the whole frame; a partial count counts as a refusal.
  size_t taken = muxer_write_frame(muxer_, videoIndex_, frame.data(), frame.size(), pts, key);
  if (taken != frame.size()) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "muxer_write_frame failed!");
    return false;
  }
  return true;
}

bool KVMuxerFFmpeg::writeAudioData(const kv::media::AudioQueueBuffer* buffer, int64_t pts) {
  if (!(muxerType() & kTypeAudio)) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Call with invalid type.");
    return false;
  }
  if (buffer == nullptr || buffer->audioData == nullptr || buffer->audioDataByteSize == 0) return false;
  std::shared_lock lock(contextLock_);
  if (muxer_ == nullptr) return false;
  // Audio buffers are always flagged as key packets, and the whole byte size must be taken.
  size_t taken = muxer_write_frame(muxer_, audioIndex_, buffer->audioData, buffer->audioDataByteSize, pts, true);
  return taken == buffer->audioDataByteSize;
}

bool KVMuxerFFmpeg::start() {
  // Both checks read the atomic indices outside the lock and fail when a track of a requested type
  // was not added.
  if ((muxerType() & kTypeVideo) && videoIndex_ < 0) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "NO video track add?");
    return false;
  }
  if ((muxerType() & kTypeAudio) && audioIndex_ < 0) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "NO audio track add?");
    return false;
  }
  std::shared_lock lock(contextLock_);
  return muxer_ != nullptr && muxer_start(muxer_);
}

void KVMuxerFFmpeg::setFailureListener(std::function<void()> listener) {
  // Exclusive, since it replaces the listener the core calls from its own thread.
  std::unique_lock lock(contextLock_);
  if (muxer_ == nullptr) return;
  if (MuxerListener* old = muxer_->listener) {
    muxer_->listener = nullptr;
    // The old listener's release callback runs before its struct is deleted, so its context is
    // freed exactly once.
    if (old->release) old->release(old->context);
    delete old;
  }
  if (!listener) return;
  auto* l = new MuxerListener{};
  // The std::function lives on the heap as the listener's context; the notify thunk ignores the
  // core's three integer arguments.
  l->context = new std::function<void()>(std::move(listener));
  l->notify = [](void* context, int32_t, int32_t, int32_t) { (*static_cast<std::function<void()>*>(context))(); };
  l->release = [](void* context) { delete static_cast<std::function<void()>*>(context); };
  muxer_->listener = l;
}

bool KVMuxerFFmpeg::pause() {
  std::shared_lock lock(contextLock_);
  return muxer_ != nullptr && muxer_pause(muxer_);
}

bool KVMuxerFFmpeg::stop() {
  Muxer* muxer = nullptr;
  {
    // Waits for a write in progress; later writes find no context. The
    // release itself (draining the queue, the trailer) runs unlocked.
    std::unique_lock lock(contextLock_);
    muxer = muxer_;
    muxer_ = nullptr;
  }
  // A second stop, or the destructor after one, sees null here.
  if (muxer == nullptr) return false;
  int64_t refused = 0;
  const bool released = muxer_release(muxer, &refused);
  // Stored before returning so refusedPackets can report the final count once muxer_ is null.
  refusedPackets_ = refused;
  return released;
}

void KVMuxerFFmpeg::endAudioAt(int64_t pts) {
  std::shared_lock lock(contextLock_);
  if (muxer_ != nullptr) muxer_end_audio_at(muxer_, pts);
}

int64_t KVMuxerFFmpeg::refusedPackets() const {
  std::shared_lock lock(contextLock_);
  // While the context exists the core's running count is read; after stop the kept final count is
  // used.
  return muxer_ != nullptr ? muxer_refused_packets(muxer_) : refusedPackets_.load();
}
