/*
 * Writes one stamped line per call to standard error and flushes it, under a mutex so lines from
 * concurrent calls do not interleave.
 */
#include "NLUtility/NLSystemLog.h"

#include <cstdio>
#include <mutex>

#include <unistd.h>

#include "NLUtility/NLLog.h"

void NLSystemLog(const std::string& line) {
  static std::mutex m;
  std::lock_guard lock(m);
  fprintf(stderr, "%s %s[%d] %s\n", NXVLogFormatter::dateString(std::chrono::system_clock::now()).c_str(),
          program_invocation_short_name, static_cast<int>(getpid()), line.c_str());
  fflush(stderr);
}
