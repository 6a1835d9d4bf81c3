// Key-value persistence in the process's user defaults. A key that is
// absent logs "Invalid paremeters: key=(null)" as a warning and changes
// nothing; an absent (or null) object removes the key.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class NLStore {
 public:
  static void setObject(const std::optional<nlohmann::json>& object, const std::optional<std::string>& key);
  static std::optional<nlohmann::json> objectForKey(const std::optional<std::string>& key);
};
