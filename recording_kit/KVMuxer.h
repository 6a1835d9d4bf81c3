// The object face of a muxer for the recorder: tracks from the microphone's
// stream description and the encoder's avcC record, frames from microphone
// buffers and NAL-unit lists with microsecond time stamps, start and stop.
// KVMuxer only names the operations; a concrete muxer (KVMuxerFFmpeg)
// implements them. Calling one of KVMuxer's own is a programming error that
// stops the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/AudioInput.h"

class KVMuxer {
 public:
  // Type bits of `muxerType`.
  static constexpr int32_t kTypeVideo = 1;
  static constexpr int32_t kTypeAudio = 2;

  virtual ~KVMuxer();
  KVMuxer(const KVMuxer&) = delete;
  KVMuxer& operator=(const KVMuxer&) = delete;

  // File extension of a container choice (a KVMuxerFormat): MPEG-TS and HLS
  // "ts", Matroska "mkv", MP4 "mp4", MOV "mov", FLV "flv", anything else "ts".
  static std::string formatStringByFormat(int32_t format);

  static std::shared_ptr<KVMuxer> muxerWithType(int32_t type);

  virtual bool addAudioTrackWithDescription(const kv::media::AudioStreamDescription* description);
  virtual bool addVideoTrackWithVideoParams(const std::vector<uint8_t>& avcC);
  // The buffer's data and byte size are used; pts in microseconds.
  virtual bool writeAudioData(const kv::media::AudioQueueBuffer* buffer, int64_t pts);
  // One frame: its NAL units without start codes, in stream order.
  virtual bool writeVideoData(const std::vector<std::vector<uint8_t>>& nalUnits, int64_t pts);
  virtual bool start();
  virtual bool pause();
  virtual bool stop();
  // Bytes of one PCM input frame.
  virtual int32_t audioBufferSize();
  // No sound heard at or after pts (microseconds of the audio's clock) is
  // written from now on: the recorder calls it when a stop begins, so that
  // sound recorded while the picture's last frames are still encoded does
  // not run past the picture. A muxer without audio ignores it.
  virtual void endAudioAt(int64_t pts) {}
  // Packets the container refused (and the recording left out), so far or,
  // after stop, in all.
  virtual int64_t refusedPackets() const { return 0; }

  int32_t muxerType() const { return muxerType_; }
  void setMuxerType(int32_t type) { muxerType_ = type; }
  const std::string& outURL() const { return outURL_; }
  void setOutURL(const std::string& url) { outURL_ = url; }
  // Degrees for the video stream's "rotate" metadata.
  int32_t videoRotation() const { return videoRotation_; }
  void setVideoRotation(int32_t degrees) { videoRotation_ = degrees; }

 protected:
  KVMuxer() = default;

 private:
  int32_t muxerType_ = 0;
  std::string outURL_;
  int32_t videoRotation_ = 0;
};
