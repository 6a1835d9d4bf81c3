/*
 * Turns an FFmpeg error code into text, falling back to the system's strerror text.
 */
#include "platform/media/AVErrorText.h"

#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace kv::media {

std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (av_strerror(code, text, sizeof text) < 0) return strerror(AVUNERROR(code));
  return text;
}

}  // namespace kv::media
