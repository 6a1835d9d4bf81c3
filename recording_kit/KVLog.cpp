/*
 * Out-of-line bodies of the kit's log macros: both hand the work to the process's log facility,
 * logLine after formatting its printf-style arguments into one string.
 */
#include "recording_kit/KVLog.h"

#include <cstdarg>

namespace kv::kit {

std::string linePrefix(int flag, const char* tag, const char* function, int line) {
  return kv::log::taggedPrefix(flag, tag, function, line);
}

void logLine(int flag, const char* tag, const char* file, const char* function, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The argument list is read once and ended before the line is logged.
  std::string text = kv::log::vformat(format, ap);
  va_end(ap);
  kv::log::logTagged(flag, tag, file, function, line, text);
}

}  // namespace kv::kit
