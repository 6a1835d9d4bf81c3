/*
 * Keeps one process-wide map from storyboard name and identifier to a screen factory, guarded by
 * one mutex; both are function-local statics built on first use.
 */
#include "NLUtility/ui/NLStoryboard.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::pair<std::string, std::string>, NLStoryboard::Factory>& registry() {
  static std::map<std::pair<std::string, std::string>, NLStoryboard::Factory> r;
  return r;
}

}  // namespace

void NLStoryboard::registerController(const std::string& name, const std::string& identifier, Factory factory) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry()[{name, identifier}] = std::move(factory);
}

void NLStoryboard::unregisterStoryboard(const std::string& name) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto& r = registry();
  // Removes every identifier registered under that name; other storyboards stay, and an unknown
  // name does nothing.
  for (auto it = r.begin(); it != r.end();) it = it->first.first == name ? r.erase(it) : std::next(it);
}

QWidget* NLStoryboard::controllerByID(const std::string& identifier) const {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find({name_, identifier});
    // An unregistered identifier, like an empty factory below, gives null.
    if (it == registry().end()) return nullptr;
    factory = it->second;
  }
  // Outside the lock: a factory may look up other screens.
  return factory ? factory() : nullptr;
}
