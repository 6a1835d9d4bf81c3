/*
 * Sends the kit's log shortcuts to the logging facility and builds the formatter's line. error and
 * warn pass the message with their own flag at the class level, and null file or function pointers
 * become empty strings. info, debug and verbose discard their arguments. The formatter joins the
 * message's timestamp, file name, function, flag letter, line number and text into a single
 * string.
 */
#include "NLUtility/NLLog.h"

#include <ctime>

namespace {
void emit(int flag, const std::string& message, const char* function, const char* file, int line) {
  ::kv::log::log(true, NLLog::kLevel, flag, 0, file ? file : "", function ? function : "", line, nullptr, message);
}
}  // namespace

void NLLog::error(const std::string& message, const char* function, const char* file, int line) {
  emit(::kv::log::kError, message, function, file, line);
}

void NLLog::warn(const std::string& message, const char* function, const char* file, int line) {
  emit(::kv::log::kWarning, message, function, file, line);
}

void NLLog::info(const std::string&, const char*, const char*, int) {}
void NLLog::debug(const std::string&, const char*, const char*, int) {}
void NLLog::verbose(const std::string&, const char*, const char*, int) {}

const char* NXVLogFormatter::levelLetter(int flag) {
  switch (flag) {
    case ::kv::log::kError: return "E";
    case ::kv::log::kWarning: return "W";
    case ::kv::log::kDebug: return "D";
    case ::kv::log::kInfo: return "I";
    default: return "V";
  }
}

std::string NXVLogFormatter::dateString(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(time.time_since_epoch()).count();
  // Floor division keeps millis in 0..999 for times before the epoch. For ms = -1 this gives secs
  // = -1 and millis = 999, not secs = 0 and millis = -1.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  tm t{};
  localtime_r(&secs, &t);
  // The calendar year: the week-based year would put the last days of
  // December into the next year.
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec, millis);
  return buf;
}

std::string NXVLogFormatter::format(const ::kv::log::Message& m) {
  std::string out;
  // Reserves 64 bytes for the date and punctuation plus the three variable parts, so the appends
  // below normally need no reallocation.
  out.reserve(64 + m.fileName.size() + m.function.size() + m.text.size());
  out += "(";
  out += dateString(m.timestamp);
  out += ") [";
  out += m.fileName;
  out += " ";
  out += m.function;
  out += "][";
  out += levelLetter(m.flag);
  out += ":";
  out += std::to_string(m.line);
  out += "]: ";
  out += m.text;
  return out;
}
