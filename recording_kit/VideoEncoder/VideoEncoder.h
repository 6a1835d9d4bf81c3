// One movie writer and the one file it writes: H.264 (Main 4.1, no frame
// reordering, real-time input, the given average bit rate) in a QuickTime
// movie. Frames go in as BGRA pixel buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/media/MediaTime.h"
#include "platform/media/MovieWriter.h"
#include "platform/media/PixelBuffer.h"

class VideoEncoder {
 public:
  // A writer for the file at path; any file already there is deleted.
  static std::shared_ptr<VideoEncoder> encoderForPath(const std::string& path, int32_t height, int32_t width,
                                                      int32_t averageBitRate);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // True when the writer took the frame. The first frame starts the file and
  // its session at the frame's time. The duration is not used.
  bool encodeFrame(const kv::media::PixelBuffer& pixelBuffer, kv::media::MediaTime pts, kv::media::MediaTime duration);
  // Finishes the file; the handler runs on a thread of the writer's own.
  void finishWithCompletionHandler(std::function<void()> handler);
  void cancelWriting();
  const std::string& path() const { return path_; }
  kv::media::MovieWriterStatus status() const;

 private:
  VideoEncoder() = default;

  std::unique_ptr<kv::media::MovieWriter> writer;
  std::string path_;
};
