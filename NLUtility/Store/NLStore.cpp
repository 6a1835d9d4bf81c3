/*
 * Stores and reads values in the standard user defaults. An absent key only logs a warning and
 * changes nothing, and setObject removes the key when the object is absent or JSON null.
 */
#include "NLUtility/Store/NLStore.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

namespace {
// The warning names this file, the selector and its line, as callers'
// log filters expect.
constexpr const char* kFile = "NLUtility/Store/NLStore";

void warnAbsentKey(const char* selector, int line) {
  ::kv::log::log(true, ::kv::log::kLevelWarning, ::kv::log::kWarning, 0, kFile, selector, line, nullptr,
                 "Invalid paremeters: key=(null)");
}
}  // namespace

void NLStore::setObject(const std::optional<nlohmann::json>& object, const std::optional<std::string>& key) {
  if (!key) {
    warnAbsentKey("setObject:forKey:", 23);
    return;
  }
  auto defaults = ::kv::foundation::UserDefaults::standard();
  // A JSON null counts as absent, so it clears the key rather than storing a null.
  if (object && !object->is_null()) {
    defaults->setObject(*object, *key);
  } else {
    defaults->removeObjectForKey(*key);
  }
}

std::optional<nlohmann::json> NLStore::objectForKey(const std::optional<std::string>& key) {
  if (!key) {
    warnAbsentKey("objectForKey:", 32);
    return std::nullopt;
  }
  return ::kv::foundation::UserDefaults::standard()->objectForKey(*key);
}
