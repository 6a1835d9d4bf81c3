// FFmpeg's own log lines (a demuxer's "moov atom not found", a decoder's
// warnings, a device it cannot open) go through the process's log instead
// of FFmpeg's default, which prints them raw on the terminal.
#pragma once

#include <cstdarg>

namespace kv::media {

// Installs av_log_android_callback as FFmpeg's log callback, with FFmpeg's
// level at verbose; once per process, later calls return at once.
// openMediaLibraries() calls it as soon as the libraries are open, so that
// every road into FFmpeg (the gallery's reader, a recording, the player)
// has it from its first call. Any thread.
void routeFFmpegLog();

}  // namespace kv::media

// The callback: each of FFmpeg's lines becomes one log line
// "[KOVA_IOS Error] {av_log_android_callback:N} [mov,mp4 @ 0x...] text".
// FFmpeg's errors are logged as errors, except a hardware device context's
// (a player's decoder probes GPU interfaces most machines partly lack);
// warnings and below at debug. Lines above FFmpeg's set level stay out.
void av_log_android_callback(void* ptr, int level, const char* fmt, va_list vl);
