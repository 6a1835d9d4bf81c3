// Key-value persistence in the shared memory-and-disk cache
// (kv::foundation::KeyValueCache::shared()). A null object removes the key.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class NLCache {
 public:
  static void setObject(const nlohmann::json& object, const std::string& key);
  static std::optional<nlohmann::json> objectForKey(const std::string& key);
};
