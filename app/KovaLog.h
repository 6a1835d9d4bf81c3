// The application's log shortcuts: each passes its values unchanged to the
// utility kit's shortcut of the same level, so only E and W write a line.
// The message is logged as given (never read as a format).
#pragma once

#include <string>

// The console's level: which log lines reach the terminal or the log file.
// By default info and above (what a person needs to report a fault); the
// environment variable KOVA_LOG_LEVEL (error, warning, info, debug, verbose)
// sets another.
struct KovaLogLevel {
  static constexpr const char* kEnvironmentVariable = "KOVA_LOG_LEVEL";
  // The level mask for a name (case-insensitive); info for an empty or
  // unknown one, and *known says which it was.
  static int fromName(const std::string& name, bool* known = nullptr);
  // From the environment variable.
  static int fromEnvironment(bool* known = nullptr);
};

class KovaLog {
 public:
  static void E(const std::string& message, const char* function = "", const char* file = "", int line = 0);
  static void W(const std::string& message, const char* function = "", const char* file = "", int line = 0);
  static void I(const std::string& message, const char* function = "", const char* file = "", int line = 0);
  static void D(const std::string& message, const char* function = "", const char* file = "", int line = 0);
  static void V(const std::string& message, const char* function = "", const char* file = "", int line = 0);
};
