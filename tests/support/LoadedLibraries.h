// Which shared objects this process has mapped, for tests of what a program
// loads and when.
#pragma once

#include <fstream>
#include <string>

namespace kv::test {

// Whether a shared object whose file name starts with prefix is mapped.
inline bool libraryLoaded(const std::string& prefix) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace kv::test
