// The kit's log shortcuts and the one log-line format of the system.
#pragma once

#include <chrono>
#include <string>

#include "platform/foundation/Log.h"

// Shortcuts over the logging facility. Only error and warning write a line;
// the message is logged as given (never read as a format, so "%" stays).
class NLLog {
 public:
  static constexpr int kLevel = ::kv::log::kLevelWarning;  // 3: error and warning

  static void error(const std::string& message, const char* function, const char* file, int line);
  static void warn(const std::string& message, const char* function, const char* file, int line);
  static void info(const std::string& message, const char* function, const char* file, int line);
  static void debug(const std::string& message, const char* function, const char* file, int line);
  static void verbose(const std::string& message, const char* function, const char* file, int line);
};

// "(time) [File function][L:line]: message", for example
// "(2024-05-01 13:04:05:006) [NLStore objectForKey:][W:32]: Invalid paremeters: key=(null)".
// The time is local, "yyyy-MM-dd HH:mm:ss:SSS" with the calendar year.
class NXVLogFormatter : public ::kv::log::Formatter {
 public:
  NXVLogFormatter() = default;
  std::string format(const ::kv::log::Message& message) override;
  std::string formatLogMessage(const ::kv::log::Message& message) { return format(message); }

  // "E", "W", "D", "I" for flags 1, 2, 8, 4; "V" for anything else.
  static const char* levelLetter(int flag);
  static std::string dateString(std::chrono::system_clock::time_point time);
};
