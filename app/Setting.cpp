#include "app/Setting.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "NLUtility/NLUtility.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

using kv::foundation::UserDefaults;

namespace {

constexpr int kFormatMP4 = 3;
constexpr int kFormatMOV = 4;

int clampInt(long double v) {
  if (std::isnan(v)) return 0;
  if (v >= INT_MAX) return INT_MAX;
  if (v <= INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// prefer[key] = the defaults' value of source, when there is one.
void copyDefault(nlohmann::json& prefer, const char* key, const char* source) {
  if (auto v = UserDefaults::standard()->objectForKey(source)) prefer[key] = *v;
}

}  // namespace

void Setting::setupUserDefaultsSettingsWithFile(const std::string& fileName) {
  const std::string bundle = fileName == "Root.plist" ? "SUAbout.bundle" : "Broadcast.bundle";
  auto path = kv::foundation::BundleInfo::resourcePath(fileName, "", bundle);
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
    defaults[key->get<std::string>()] = item["DefaultValue"];
  }
  auto userDefaults = UserDefaults::standard();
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
  nlohmann::json prefer = {{"video_format", 0}};  // always MPEG-TS live
  copyDefault(prefer, "video_orientation", "broadcast_video_orientation");
  copyDefault(prefer, "video_resolution", "broadcast_video_resolution");
  copyDefault(prefer, "video_bitrate", "broadcast_video_bitrate");
  return prefer;
}

nlohmann::json Setting::getRecordingPrefer() {
  nlohmann::json prefer = nlohmann::json::object();
  copyDefault(prefer, "video_format", "record_video_format");
  // The file is named .MP4 or .MOV: the container must be the one the name says.
  prefer["video_format"] = stVideoFormat(prefer) == kFormatMP4 ? kFormatMP4 : kFormatMOV;
  copyDefault(prefer, "video_orientation", "record_video_orientation");
  copyDefault(prefer, "video_resolution", "record_video_resolution");
  copyDefault(prefer, "video_bitrate", "record_video_bitrate");
  return prefer;
}

int Setting::intValue(const nlohmann::json& prefer, const char* key) {
  if (!prefer.is_object()) return 0;
  auto it = prefer.find(key);
  if (it == prefer.end()) return 0;
  const auto& v = *it;
  if (v.is_number_integer()) return clampInt(static_cast<long double>(v.get<long long>()));
  if (v.is_number_unsigned()) return clampInt(static_cast<long double>(v.get<unsigned long long>()));
  if (v.is_number_float()) return clampInt(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    errno = 0;
    long long n = std::strtoll(s.c_str(), nullptr, 10);  // leading blanks, sign, digits; ERANGE saturates
    return clampInt(static_cast<long double>(n));
  }
  return 0;
}

int Setting::stVideoFormat(const nlohmann::json& p) { return intValue(p, "video_format"); }
int Setting::stVideoResolution(const nlohmann::json& p) { return intValue(p, "video_resolution"); }
int Setting::stVideoBitrate(const nlohmann::json& p) { return intValue(p, "video_bitrate"); }
int Setting::stVideoOrientation(const nlohmann::json& p) { return intValue(p, "video_orientation"); }
int Setting::stStreamType(const nlohmann::json& p) { return intValue(p, "broadcast_record"); }
