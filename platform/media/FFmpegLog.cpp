#include "platform/media/FFmpegLog.h"

#include <cstring>
#include <mutex>

#include "platform/foundation/Log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::once_flag g_routeOnce;
std::mutex g_formatMutex;
int g_printPrefix = 1;

// A line of a hardware device context: a player's decoder probes the GPU
// interfaces (CUDA, VDPAU, VA-API) and most machines lack some of them, so
// their "cannot load" lines are the normal case, not errors. The caller
// learns the outcome from the call that failed.
bool isHardwareDeviceLine(void* ptr) {
  const AVClass* avc = ptr ? *static_cast<AVClass**>(ptr) : nullptr;
  return avc && avc->class_name && strcmp(avc->class_name, "AVHWDeviceContext") == 0;
}

}  // namespace

namespace kv::media {

void routeFFmpegLog() {
  std::call_once(g_routeOnce, [] {
    av_log_set_level(AV_LOG_VERBOSE);
    av_log_set_callback(av_log_android_callback);
  });
}

}  // namespace kv::media

void av_log_android_callback(void* ptr, int level, const char* fmt, va_list vl) {
  // FFmpeg calls a custom callback for every line; only its own default
  // callback keeps to the level set with av_log_set_level.
  if (level > av_log_get_level()) return;
  char line[1024];
  {
    // The prefix state carries a line's start across calls (FFmpeg writes
    // a line in parts): one line is formatted at a time.
    std::lock_guard<std::mutex> lock(g_formatMutex);
    va_list copy;
    va_copy(copy, vl);
    av_log_format_line2(ptr, level, fmt, copy, line, sizeof line, &g_printPrefix);
    va_end(copy);
  }
  size_t n = strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  if (n == 0) return;
  const int flag = level > AV_LOG_ERROR || isHardwareDeviceLine(ptr) ? kv::log::kDebug : kv::log::kError;
  kv::log::logTagged(flag, "KOVA_IOS", __FILE__, "av_log_android_callback", __LINE__, line);
}
