#include "app/KovaLog.h"

#include "NLUtility/NLLog.h"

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
