// The recording kit's own log lines: "[TAG Level] {function:line} message",
// written through the process's logging facility.
#pragma once

#include <string>

#include "platform/foundation/Log.h"

#define KOVA_TAG_OBJC "KOVA_OBJC"
#define KOVA_TAG_IOS "KOVA_IOS"
#define KOVA_TAG_APP "KOVA_APP"

namespace kv::kit {

// The prefix of a kit line for the flag: "[%s Error] {%s:%d} " and so on.
std::string linePrefix(int flag, const char* tag, const char* function, int line);

// Formats the message printf-style and logs prefix + message. Error lines
// are written synchronously, the others asynchronously.
void logLine(int flag, const char* tag, const char* file, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

}  // namespace kv::kit

#define KVLOG_AT(flag, tag, ...) ::kv::kit::logLine(flag, tag, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define KVLOG_ERROR(tag, ...) KVLOG_AT(::kv::log::kError, tag, __VA_ARGS__)
#define KVLOG_INFO(tag, ...) KVLOG_AT(::kv::log::kInfo, tag, __VA_ARGS__)
#define KVLOG_DEBUG(tag, ...) KVLOG_AT(::kv::log::kDebug, tag, __VA_ARGS__)
#define KVLOG_VERBOSE(tag, ...) KVLOG_AT(::kv::log::kVerbose, tag, __VA_ARGS__)
