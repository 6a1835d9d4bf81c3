// FFmpeg's libraries, opened before their first use.
//
// A program built with KV_LAZY_FFMPEG (kova-recorder, kvrecord) does not
// load FFmpeg at start: its calls go through stand-ins that open the
// library on the first call (cmake/LazyLibs.cmake). A stand-in cannot
// return an error its caller understands, so every road into FFmpeg (a
// recording, a broadcast, the player, the gallery's reader) asks here
// first: that opens every library and looks up every function the program
// calls, and names what is missing while nothing has started yet. Once
// they are open it also routes FFmpeg's log through the process's log
// (FFmpegLog.h), so no road's first call prints FFmpeg's lines raw.
#pragma once

#include <optional>
#include <string>

namespace kv::media {

// Empty when every FFmpeg function the program calls is there (always, in
// a program that links FFmpeg at start: the loader has checked it); else
// what is missing, naming the library ("libavcodec.so.59: file too short",
// "libavformat.so.59 has no av_write_trailer"). Cheap once it has
// succeeded; a failure is looked at again on the next call. Any thread.
std::optional<std::string> openMediaLibraries();

}  // namespace kv::media
