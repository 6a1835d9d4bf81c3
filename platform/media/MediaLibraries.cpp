#include "platform/media/MediaLibraries.h"

#include <cstddef>

#include "platform/media/FFmpegLog.h"

// Defined by the generated stand-ins of a program that opens FFmpeg on
// first use; absent (null) in one that links it at start.
extern "C" int kv_lazy_preflight(char* problem, size_t size) __attribute__((weak));

namespace kv::media {

std::optional<std::string> openMediaLibraries() {
  if (kv_lazy_preflight) {
    char problem[512] = {};
    if (kv_lazy_preflight(problem, sizeof problem) != 0) return std::string(problem);
  }
  // Open: from the first call on, FFmpeg's lines go to the log, not raw to
  // the terminal.
  routeFFmpegLog();
  return std::nullopt;
}

}  // namespace kv::media
