#include "tools/kvrecord/ThreadCpu.h"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kv::kvrecord {

namespace {

// The start time of /proc/self/task/<tid>/stat (its 22nd field); 0 when it
// cannot be read. The name (2nd field) is in parentheses and may hold
// spaces, so the fields are counted from the last ')'.
uint64_t startTicks(const std::string& task) {
  std::ifstream in(task + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // State is field 3; the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

}  // namespace

ThreadCpu ThreadCpu::read(std::initializer_list<const char*> names) {
  ThreadCpu out;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return out;
  while (dirent* entry = readdir(tasks)) {
    const long tid = std::atol(entry->d_name);
    if (tid <= 0) continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream in(task + "/comm");
    std::string name;
    if (!std::getline(in, name)) continue;
    if (std::none_of(names.begin(), names.end(), [&](const char* n) { return name == n; })) continue;
    // The kernel's clock of any thread of this process (as pthread_getcpuclockid makes it).
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec t{};
    if (clock_gettime(clock, &t) != 0) continue;  // it has just ended
    out.seconds_[{tid, startTicks(task)}] = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  closedir(tasks);
  return out;
}

double ThreadCpu::secondsUntil(const ThreadCpu& later) const {
  double total = 0;
  for (const auto& [thread, seconds] : later.seconds_) {
    const auto before = seconds_.find(thread);
    total += std::max(0.0, seconds - (before != seconds_.end() ? before->second : 0.0));
  }
  return total;
}

}  // namespace kv::kvrecord
