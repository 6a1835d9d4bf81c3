// The text of an FFmpeg error code, for log lines and error messages.
#pragma once

#include <string>

namespace kv::media {

// FFmpeg's own text; for a system error FFmpeg has no text for, the
// system's.
std::string avErrorText(int code);

}  // namespace kv::media
