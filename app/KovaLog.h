// The application's log shortcuts: each passes its values unchanged to the
// utility kit's shortcut of the same level, so only E and W write a line.
// The message is logged as given (never read as a format).
#pragma once

#include <string>

class KovaLog {
 public:
  static void E(const std::string& message, const char* function = "", const char* file = "", int line = 0);
  static void W(const std::string& message, const char* function = "", const char* file = "", int line = 0);
  static void I(const std::string& message, const char* function = "", const char* file = "", int line = 0);
  static void D(const std::string& message, const char* function = "", const char* file = "", int line = 0);
  static void V(const std::string& message, const char* function = "", const char* file = "", int line = 0);
};
