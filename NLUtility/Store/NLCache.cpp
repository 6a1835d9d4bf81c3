/*
 * Forwards storage and lookup to the shared key-value cache, with no checks or state of its own.
 */
#include "NLUtility/Store/NLCache.h"

#include "platform/foundation/KeyValueCache.h"

void NLCache::setObject(const nlohmann::json& object, const std::string& key) {
  ::kv::foundation::KeyValueCache::shared()->setObject(object, key);
}

std::optional<nlohmann::json> NLCache::objectForKey(const std::string& key) {
  return ::kv::foundation::KeyValueCache::shared()->objectForKey(key);
}
