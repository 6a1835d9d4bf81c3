// The muxer the recorder uses: one muxer-core context (FFmpeg underneath).
// Video arrives already encoded as NAL-unit lists and is handed on in Annex B
// form; audio arrives as 16-bit PCM and is encoded by the core.
//
// writeAudioData and writeVideoData may run at the same time on two threads;
// stop is meant to run after both producers stopped, and waits for a write
// still in progress rather than free the context under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "recording_kit/KVMuxer.h"

struct Muxer;

class KVMuxerFFmpeg : public KVMuxer {
 public:
  // A muxer writing `format` (a KVMuxerFormat value) to outURL; headers is
  // the live transport's header block (empty for none). nullptr when the
  // output cannot be set up. A live output's open ends as soon as *cancel
  // (when given; valid for the call) turns true.
  static std::shared_ptr<KVMuxerFFmpeg> muxerWithType(int32_t type, int32_t format, const std::string& outURL,
                                                      const std::string& headers = {},
                                                      const std::atomic<bool>* cancel = nullptr);
  // Releases the context as stop does, if that was not done.
  ~KVMuxerFFmpeg() override;

  bool addAudioTrackWithDescription(const kv::media::AudioStreamDescription* description) override;
  bool addVideoTrackWithVideoParams(const std::vector<uint8_t>& avcC) override;
  bool writeAudioData(const kv::media::AudioQueueBuffer* buffer, int64_t pts) override;
  bool writeVideoData(const std::vector<std::vector<uint8_t>>& nalUnits, int64_t pts) override;
  bool start() override;
  bool pause() override;
  bool stop() override;
  int32_t audioBufferSize() override;
  void endAudioAt(int64_t pts) override;
  int64_t refusedPackets() const override;

  // Registers the muxer core's failure listener: called on the muxing
  // thread each time writing the output fails after the start. Set it
  // before start; empty removes it.
  void setFailureListener(std::function<void()> listener);

  int32_t videoIndex() const { return videoIndex_.load(); }
  int32_t audioIndex() const { return audioIndex_.load(); }

  // One frame in Annex B form: 00 00 00 01 before each unit, in order.
  static std::vector<uint8_t> annexBFrame(const std::vector<std::vector<uint8_t>>& nalUnits);
  // A frame is a key frame when one of its units is an IDR slice (type 5);
  // libx264 puts SEI or other units before the slice, so the first unit
  // alone does not tell.
  static bool isKeyFrame(const std::vector<std::vector<uint8_t>>& nalUnits);

 private:
  KVMuxerFFmpeg() = default;

  // Guards the context's lifetime: writers share it, stop takes it alone.
  mutable std::shared_mutex contextLock_;
  Muxer* muxer_ = nullptr;
  std::atomic<int32_t> videoIndex_{-1};
  std::atomic<int32_t> audioIndex_{-1};
  std::atomic<int64_t> refusedPackets_{0};  // the final count, once stopped
};
