#include "recording_kit/KVLog.h"

#include <cstdarg>
#include <cstdio>

namespace kv::kit {

std::string linePrefix(int flag, const char* tag, const char* function, int line) {
  const char* level = flag == kv::log::kError   ? "Error"
                      : flag == kv::log::kInfo  ? "Info "
                      : flag == kv::log::kDebug ? "Debug"
                                                : "Verbo";
  char buf[512];
  snprintf(buf, sizeof buf, "[%s %s] {%s:%d} ", tag ? tag : "", level, function ? function : "", line);
  return buf;
}

void logLine(int flag, const char* tag, const char* file, const char* function, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = linePrefix(flag, tag, function, line) + kv::log::vformat(format, ap);
  va_end(ap);
  kv::log::log(flag != kv::log::kError, kv::log::kLevelVerbose, flag, 0, file, function, line, tag, std::move(text));
}

}  // namespace kv::kit
