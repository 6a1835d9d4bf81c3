/*
 * Turns stored user settings, or a preference dictionary, into typed recorder settings and then
 * into the recorder's own `Settings`. Every raw value goes through `integerValue`, which clamps it
 * to int; `setting` then maps non-positive values to 0, and `bitRate` also maps to 0 any rate
 * whose bit/s would overflow. A broadcast is always MPEG-TS, and a recording is only MP4 or MOV.
 */
#include "app/core/KVRecorderSettings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "platform/foundation/UserDefaults.h"
#include "recording_kit/KVScreenCapture.h"

namespace {

// NaN gives 0, and values outside the int range saturate: for example, 1e20 gives INT_MAX.
int clampInt(long double v) {
  if (std::isnan(v)) return 0;
  if (v >= INT_MAX) return INT_MAX;
  if (v <= INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// A setting: the integer value, negative values none.
int32_t setting(const nlohmann::json& value) {
  // Zero, negative and unreadable values all come out as 0.
  const int v = KVRecorderSettings::integerValue(value);
  return v > 0 ? v : 0;
}

// kbit/s whose bit/s fit in 32 bits; any other none.
int32_t bitRate(const nlohmann::json& value) {
  const int32_t kbits = setting(value);
  // INT32_MAX / 1000 is 2147483: 4000 is kept and becomes 4,000,000 bit/s, while 2147484 becomes
  // 0.
  return kbits <= INT32_MAX / 1000 ? kbits : 0;
}

nlohmann::json stored(const char* key) {
  // A null key, such as the broadcast format's, reads as JSON null and so as 0.
  if (!key) return nullptr;
  return kv::foundation::UserDefaults::standard()->objectForKey(key).value_or(nullptr);
}

KVRecorderSettings readStore(const KVRecorderSettings::StoreKeys& keys, bool live) {
  KVRecorderSettings s;
  s.live = live;
  s.format = static_cast<KVMuxerFormat>(setting(stored(keys.format)));
  s.orientation = setting(stored(keys.orientation));
  s.resolution = setting(stored(keys.resolution));
  s.bitRateKbps = bitRate(stored(keys.bitrate));
  return s;
}

}  // namespace

// Broadcasts have no stored format, because `broadcast` forces MPEG-TS anyway.
const KVRecorderSettings::StoreKeys KVRecorderSettings::kBroadcastKeys = {
    nullptr, "broadcast_video_orientation", "broadcast_video_resolution", "broadcast_video_bitrate"};
const KVRecorderSettings::StoreKeys KVRecorderSettings::kRecordingKeys = {
    "record_video_format", "record_video_orientation", "record_video_resolution", "record_video_bitrate"};

int KVRecorderSettings::integerValue(const nlohmann::json& v) {
  if (v.is_number_integer()) return clampInt(static_cast<long double>(v.get<long long>()));
  if (v.is_number_unsigned()) return clampInt(static_cast<long double>(v.get<unsigned long long>()));
  // A float is truncated toward zero: 2.9 gives 2 and -0.5 gives 0.
  if (v.is_number_float()) return clampInt(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    errno = 0;
    // Leading blanks, a sign, digits; ERANGE saturates.
    const long long n = std::strtoll(v.get_ref<const std::string&>().c_str(), nullptr, 10);
    return clampInt(static_cast<long double>(n));
  }
  return 0;
}

KVRecorderSettings KVRecorderSettings::broadcast() {
  KVRecorderSettings s = readStore(kBroadcastKeys, true);
  s.format = KVMuxerFormatMPEGTS;
  return s;
}

KVRecorderSettings KVRecorderSettings::recording() {
  KVRecorderSettings s = readStore(kRecordingKeys, false);
  // Any other stored format, an unset one included, becomes MOV.
  s.format = s.format == KVMuxerFormatMP4 ? KVMuxerFormatMP4 : KVMuxerFormatMOV;
  return s;
}

KVRecorderSettings KVRecorderSettings::fromPreference(const nlohmann::json& preference) {
  auto value = [&](const char* key) -> nlohmann::json {
    if (!preference.is_object()) return nullptr;
    auto it = preference.find(key);
    return it == preference.end() ? nlohmann::json() : *it;
  };
  KVRecorderSettings s;
  const nlohmann::json live = value("isLive");
  // Only a JSON boolean true counts as live; the string "true" gives a recording.
  s.live = live.is_boolean() && live.get<bool>();
  s.format = static_cast<KVMuxerFormat>(setting(value("video_format")));
  s.orientation = setting(value("video_orientation"));
  s.resolution = setting(value("video_resolution"));
  s.bitRateKbps = bitRate(value("video_bitrate"));
  return s;
}

KVRecorder::Settings KVRecorderSettings::recorderSettings(const std::string& headers) const {
  KVRecorder::Settings s;
  // The single resolution value is used for both width and height.
  s.width = resolution;
  s.height = resolution;
  s.averageBitRate = bitRateKbps * 1000;  // fits: the reader keeps it below 2^31 / 1000
  s.headers = headers;
  // A live stream keeps its orientation with no rotation; a recording turns the orientation into a
  // rotation and passes 0 as its orientation.
  if (live) {
    s.muxerFormat = KVMuxerFormatMPEGTS;
    s.orientation = orientation;
    s.rotation = 0;
  } else {
    s.muxerFormat = format;
    s.orientation = 0;
    s.rotation = KVScreenCapture::calcRotaionByOrientaion(orientation);
  }
  return s;
}
