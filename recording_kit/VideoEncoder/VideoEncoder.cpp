/*
 * Wraps one movie writer for one output file. encoderForPath deletes any earlier file at the path
 * and builds the writer from the frame size and bit rate. encodeFrame starts writing and the
 * session on the first frame, then appends each pixel buffer while the writer accepts data.
 * Finishing and cancelling go straight to the writer, and status is read from it on every call.
 */
#include "recording_kit/VideoEncoder/VideoEncoder.h"

#include <unistd.h>

#include "recording_kit/KVLog.h"

using kv::media::MovieWriterStatus;

std::shared_ptr<VideoEncoder> VideoEncoder::encoderForPath(const std::string& path, int32_t height, int32_t width,
                                                           int32_t averageBitRate) {
  std::shared_ptr<VideoEncoder> encoder(new VideoEncoder());
  // Kept only so that path() can report where the file is written.
  encoder->path_ = path;
  ::unlink(path.c_str());  // a file left by an earlier recording; nothing to report if there is none

  kv::media::MovieWriterSettings settings;
  settings.path = path;
  settings.width = width;
  settings.height = height;
  settings.averageBitRate = averageBitRate;
  encoder->writer = kv::media::MovieWriter::create(settings);
  return encoder;
}

VideoEncoder::~VideoEncoder() { KVLOG_INFO(KOVA_TAG_OBJC, "Dealloc!"); }

MovieWriterStatus VideoEncoder::status() const { return writer->status(); }

bool VideoEncoder::encodeFrame(const kv::media::PixelBuffer& pixelBuffer, kv::media::MediaTime pts,
                               kv::media::MediaTime /*duration*/) {
  // Unknown means writing has not started, so the first frame's pts becomes the session start. If
  // startWriting returns false, no session is started and the frame goes on to the status checks
  // below.
  if (writer->status() == MovieWriterStatus::Unknown) {
    if (writer->startWriting()) writer->startSession(pts);
  }
  if (writer->status() == MovieWriterStatus::Failed) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "NAL 2XZS writer error: %s", writer->errorText().c_str());
    return false;
  }
  // A writer that is not ready is not waited on: the frame is refused, and the caller sees false.
  if (!writer->isReadyForMoreMediaData()) return false;
  KVLOG_DEBUG(KOVA_TAG_OBJC, "_pixelBufferAdaptor.pixelBufferPool = %p", static_cast<void*>(writer.get()));
  return writer->appendPixelBuffer(pixelBuffer, pts);
}

void VideoEncoder::finishWithCompletionHandler(std::function<void()> handler) {
  writer->finishWriting(std::move(handler));
}

void VideoEncoder::cancelWriting() { writer->cancelWriting(); }
