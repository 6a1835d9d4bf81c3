/*
 * Base bodies of the abstract muxer. Each operation a concrete muxer must provide logs an error
 * and aborts if it is reached here, while the format-to-extension mapping is shared by all.
 */
#include "recording_kit/KVMuxer.h"

#include <cstdlib>

#include "recording_kit/KVLog.h"
#include "recording_kit/KVMuxerFormat.h"

namespace {

// Only a concrete muxer may be used; reaching one of these is a bug in the
// caller, so the process stops rather than record nothing.
[[noreturn]] void abstractCalled(const char* function) {
  KVLOG_ERROR(KOVA_TAG_OBJC, "Assertion failed: 0 (%s called on the abstract muxer)", function);
  std::abort();
}

}  // namespace

KVMuxer::~KVMuxer() { KVLOG_INFO(KOVA_TAG_OBJC, "Dealloc!"); }

std::string KVMuxer::formatStringByFormat(int32_t format) {
  switch (format) {
    case KVMuxerFormatMPEGTS:
    // HLS and MPEG-TS both give "ts", and so does any format code not listed.
    case KVMuxerFormatHLS: return "ts";
    case KVMuxerFormatMatroska: return "mkv";
    case KVMuxerFormatMP4: return "mp4";
    case KVMuxerFormatMOV: return "mov";
    case KVMuxerFormatFLV: return "flv";
    default: return "ts";
  }
}

// abstractCalled never returns, so these bodies need no return value.
std::shared_ptr<KVMuxer> KVMuxer::muxerWithType(int32_t) { abstractCalled(__func__); }
bool KVMuxer::addAudioTrackWithDescription(const kv::media::AudioStreamDescription*) { abstractCalled(__func__); }
bool KVMuxer::addVideoTrackWithVideoParams(const std::vector<uint8_t>&) { abstractCalled(__func__); }
bool KVMuxer::writeAudioData(const kv::media::AudioQueueBuffer*, int64_t) { abstractCalled(__func__); }
bool KVMuxer::writeVideoData(const std::vector<std::vector<uint8_t>>&, int64_t) { abstractCalled(__func__); }
bool KVMuxer::start() { abstractCalled(__func__); }
bool KVMuxer::pause() { abstractCalled(__func__); }
bool KVMuxer::stop() { abstractCalled(__func__); }
int32_t KVMuxer::audioBufferSize() { abstractCalled(__func__); }
