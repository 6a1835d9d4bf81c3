/*
 * One process-wide registry guarded by a mutex. enrol() records each slot name once, in first-use
 * order, and noteOverride() keeps a count of active overrides per name, so overridden() is true
 * only while that count is above zero.
 */
#include "platform/foundation/Backends.h"

#include <algorithm>
#include <map>

namespace kv::foundation {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::string> names;
  std::map<std::string, int> overrides;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: slots may outlive static destruction order
  return *r;
}

}  // namespace

void Backends::enrol(const char* name) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The linear search keeps first-use order; a second slot made under the same name is listed
  // once.
  if (std::find(r.names.begin(), r.names.end(), name) == r.names.end()) r.names.emplace_back(name);
}

void Backends::noteOverride(const char* name, int delta) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // operator[] starts an unseen name at zero, so +1 then -1 brings it back to zero.
  r.overrides[name] += delta;
}

std::vector<std::string> Backends::names() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.names;
}

bool Backends::overridden(const std::string& name) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.overrides.find(name);
  return it != r.overrides.end() && it->second > 0;
}

}  // namespace kv::foundation
