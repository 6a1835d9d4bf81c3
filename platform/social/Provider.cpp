/*
 * Four AuthResult factories each set an outcome and the provider name, with an error text where
 * there is one. The process-wide Registry maps names to providers in a mutex-guarded map, and
 * removed providers are released only after the lock is dropped.
 */
#include "platform/social/Provider.h"

#include <algorithm>

namespace kv::social {

bool AuthResult::hasScope(const std::string& scope) const {
  // A linear search with exact, case-sensitive matching.
  return std::find(grantedScopes.begin(), grantedScopes.end(), scope) != grantedScopes.end();
}

AuthResult AuthResult::success(std::string provider) {
  AuthResult r;
  r.outcome = Outcome::Success;
  r.provider = std::move(provider);
  return r;
}

AuthResult AuthResult::failure(std::string provider, std::string error) {
  AuthResult r;
  r.outcome = Outcome::Failed;
  r.provider = std::move(provider);
  r.error = std::move(error);
  return r;
}

AuthResult AuthResult::cancel(std::string provider, std::string why) {
  AuthResult r;
  r.outcome = Outcome::Cancelled;
  r.provider = std::move(provider);
  // A cancel keeps its reason in the same error field that failures use.
  r.error = std::move(why);
  return r;
}

AuthResult AuthResult::networkFailure(std::string provider, std::string error) {
  AuthResult r;
  r.outcome = Outcome::NoNetwork;
  r.provider = std::move(provider);
  r.error = std::move(error);
  return r;
}

const char* outcomeName(AuthResult::Outcome outcome) {
  switch (outcome) {
    case AuthResult::Outcome::Success: return "Success";
    case AuthResult::Outcome::Cancelled: return "Cancelled";
    case AuthResult::Outcome::Failed: return "Failed";
    case AuthResult::Outcome::NoNetwork: return "NoNetwork";
  }
  // Reached only for a value outside the enumerators, which then reads as Failed.
  return "Failed";
}

Registry& Registry::shared() {
  // A function-local static is built on first use, and C++11 makes that initialisation
  // thread-safe.
  static Registry registry;
  return registry;
}

void Registry::install(std::shared_ptr<Provider> provider) {
  if (!provider) return;
  // The name is read before the lock is taken, so the provider's name() runs without the registry
  // mutex held.
  auto name = provider->name();
  std::lock_guard lock(mutex_);
  // A provider with the same name replaces the installed one.
  providers_[name] = std::move(provider);
}

void Registry::remove(const std::string& name) {
  std::shared_ptr<Provider> dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = providers_.find(name);
    if (it == providers_.end()) return;
    // Moving it out means the provider's destructor cannot run while the registry mutex is held.
    dropped = std::move(it->second);
    providers_.erase(it);
  }
}

void Registry::clear() {
  std::map<std::string, std::shared_ptr<Provider>> dropped;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the map under the lock, and the providers are released when the local map
    // leaves scope.
    dropped.swap(providers_);
  }
}

std::shared_ptr<Provider> Registry::provider(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = providers_.find(name);
  // Hands out a shared reference, so the caller keeps the provider alive even if it is removed
  // meanwhile.
  return it == providers_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Names come out in sorted key order.
  for (const auto& [name, p] : providers_) out.push_back(name);
  return out;
}

}  // namespace kv::social
