/*
 * Loads settings defaults from the bundled property lists into the shared UserDefaults and builds
 * preference dictionaries from the stored values. Each list's PreferenceSpecifiers entries that
 * have a string Key and a DefaultValue are registered together. The getters copy the stored values
 * under the preference names, and the st* readers turn those entries back into integers through
 * intValue.
 */
#include "app/Setting.h"

#include "NLUtility/NLUtility.h"
#include "app/core/KVRecorderSettings.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

using kv::foundation::UserDefaults;

namespace {

// prefer[key] = the defaults' value of source, when there is one.
void copyDefault(nlohmann::json& prefer, const char* key, const char* source) {
  // When the defaults hold nothing for the source, the key stays absent, and intValue later reads
  // it as 0.
  if (auto v = UserDefaults::standard()->objectForKey(source)) prefer[key] = *v;
}

}  // namespace

void Setting::setupUserDefaultsSettingsWithFile(const std::string& fileName) {
  const std::string bundle = fileName == "Root.plist" ? "SUAbout.bundle" : "Broadcast.bundle";
  auto path = kv::foundation::BundleInfo::resourcePath(fileName, "", bundle);
  // An empty resource path skips the read and ends at the warning below, like an unreadable or
  // malformed list.
  auto list = path.empty() ? std::nullopt : NLUtility::readPlistFile(path.string());
  if (!list || !list->is_object() || !list->contains("PreferenceSpecifiers") ||
      !(*list)["PreferenceSpecifiers"].is_array()) {
    KV_LOG_WARN("No settings defaults from %s/%s", bundle.c_str(), fileName.c_str());
    return;
  }
  nlohmann::json defaults = nlohmann::json::object();
  for (const auto& item : (*list)["PreferenceSpecifiers"]) {
    if (!item.is_object() || !item.contains("DefaultValue")) continue;
    auto key = item.find("Key");
    if (key == item.end() || !key->is_string()) continue;
    // A key repeated within one list keeps the later entry's default.
    defaults[key->get<std::string>()] = item["DefaultValue"];
  }
  auto userDefaults = UserDefaults::standard();
  // All of a list's defaults are registered in one call, then written out.
  userDefaults->registerDefaults(defaults);
  userDefaults->synchronize();
}

void Setting::setupUserDefaultsSettings() {
  for (const char* file : {"Root.plist", "Broadcast.plist", "Record.plist"}) setupUserDefaultsSettingsWithFile(file);
}

void Setting::setupUserSettingsByApp() {
  auto userDefaults = UserDefaults::standard();
  userDefaults->registerDefaults(
      {{"version", kv::foundation::BundleInfo::value("CFBundleVersion").value_or("") + "-Beta"}});
  userDefaults->synchronize();
}

nlohmann::json Setting::getBroadcastingPrefer() {
  const auto& keys = KVRecorderSettings::kBroadcastKeys;
  // Unlike the other three entries, the format comes from the typed broadcast settings rather than
  // being copied from the defaults.
  nlohmann::json prefer = {{"video_format", KVRecorderSettings::broadcast().format}};  // always MPEG-TS live
  copyDefault(prefer, "video_orientation", keys.orientation);
  copyDefault(prefer, "video_resolution", keys.resolution);
  copyDefault(prefer, "video_bitrate", keys.bitrate);
  return prefer;
}

nlohmann::json Setting::getRecordingPrefer() {
  const auto& keys = KVRecorderSettings::kRecordingKeys;
  // The file is named .MP4 or .MOV: the container must be the one the name says.
  nlohmann::json prefer = {{"video_format", KVRecorderSettings::recording().format}};
  copyDefault(prefer, "video_orientation", keys.orientation);
  copyDefault(prefer, "video_resolution", keys.resolution);
  copyDefault(prefer, "video_bitrate", keys.bitrate);
  return prefer;
}

int Setting::intValue(const nlohmann::json& prefer, const char* key) {
  // A dictionary that is not an object, such as null or an array, reads as 0 for every key.
  if (!prefer.is_object()) return 0;
  auto it = prefer.find(key);
  // Conversion is left to KVRecorderSettings::integerValue, so these readers and the typed
  // settings agree on each value.
  return it == prefer.end() ? 0 : KVRecorderSettings::integerValue(*it);
}

int Setting::stVideoFormat(const nlohmann::json& p) { return intValue(p, "video_format"); }
int Setting::stVideoResolution(const nlohmann::json& p) { return intValue(p, "video_resolution"); }
int Setting::stVideoBitrate(const nlohmann::json& p) { return intValue(p, "video_bitrate"); }
int Setting::stVideoOrientation(const nlohmann::json& p) { return intValue(p, "video_orientation"); }
// Neither getter fills "broadcast_record", so on their dictionaries this reads 0.
int Setting::stStreamType(const nlohmann::json& p) { return intValue(p, "broadcast_record"); }
