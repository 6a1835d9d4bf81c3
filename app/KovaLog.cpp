/*
 * Turns a level name, or the KOVA_LOG_LEVEL variable, into a level constant of the platform log.
 * Each KovaLog shortcut forwards its arguments unchanged to the NLLog call of the same level.
 */
#include "app/KovaLog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "NLUtility/NLLog.h"
#include "platform/foundation/Log.h"

int KovaLogLevel::fromName(const std::string& name, bool* known) {
  std::string n = name;
  // Bytes pass through unsigned char, so values above 127 never reach tolower as negative numbers.
  // "WARN" and "Warn" both match "warn".
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Entry {
    const char* name;
    int level;
  };
  // "warn" and "warning" give the same level. A name matching no entry falls through to info with
  // *known set to false.
  static const Entry kLevels[] = {
      {"error", kv::log::kLevelError}, {"warning", kv::log::kLevelWarning}, {"warn", kv::log::kLevelWarning},
      {"info", kv::log::kLevelInfo},   {"debug", kv::log::kLevelDebug},     {"verbose", kv::log::kLevelVerbose},
  };
  for (const auto& e : kLevels)
    if (n == e.name) {
      if (known) *known = true;
      return e.level;
    }
  if (known) *known = false;
  return kv::log::kLevelInfo;
}

int KovaLogLevel::fromEnvironment(bool* known) {
  const char* value = std::getenv(kEnvironmentVariable);
  // An unset or empty variable counts as known and gives info. Only a non-empty, unrecognised
  // value sets *known to false, which fromName would also do for an empty name.
  if (!value || !*value) {
    if (known) *known = true;
    return kv::log::kLevelInfo;
  }
  return fromName(value, known);
}

void KovaLog::E(const std::string& m, const char* function, const char* file, int line) {
  NLLog::error(m, function, file, line);
}
void KovaLog::W(const std::string& m, const char* function, const char* file, int line) {
  NLLog::warn(m, function, file, line);
}
void KovaLog::I(const std::string& m, const char* function, const char* file, int line) {
  NLLog::info(m, function, file, line);
}
void KovaLog::D(const std::string& m, const char* function, const char* file, int line) {
  NLLog::debug(m, function, file, line);
}
void KovaLog::V(const std::string& m, const char* function, const char* file, int line) {
  NLLog::verbose(m, function, file, line);
}
