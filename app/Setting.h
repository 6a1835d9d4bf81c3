// The user's recording preferences: the defaults the settings lists
// declare, and the preference dictionaries built from the stored values
// (the typed settings of app/core/KVRecorderSettings.h read the same keys by
// the same rule). Main thread only.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

class Setting {
 public:
  // Registers the defaults of "Root.plist" (in "SUAbout.bundle"), then
  // "Broadcast.plist" and "Record.plist" (in "Broadcast.bundle"), each on
  // its own, so the later list wins for a key declared twice.
  static void setupUserDefaultsSettings();
  // Registers the defaults of one list ("Root.plist" comes from
  // "SUAbout.bundle", any other name from "Broadcast.bundle"). A missing or
  // unreadable list registers nothing.
  static void setupUserDefaultsSettingsWithFile(const std::string& fileName);
  // Registers "version": the bundle version followed by "-Beta".
  static void setupUserSettingsByApp();

  // {"video_format": 0, "video_orientation", "video_resolution",
  // "video_bitrate"} from the "broadcast_video_*" defaults; a key only when
  // the defaults hold a value for it, the value as stored.
  static nlohmann::json getBroadcastingPrefer();
  // The same from the "record_*" defaults. "video_format" is always there
  // and always a container whose file extension the recording gets: 3 (MP4)
  // when "record_video_format" is 3, else 4 (MOV).
  static nlohmann::json getRecordingPrefer();

  // The integer value of the dictionary's key, as the platform reads one
  // (numbers truncated, digit texts read up to the first non-digit, YES 1);
  // 0 when absent or not a number; clamped to int.
  static int stVideoFormat(const nlohmann::json& prefer);
  static int stVideoResolution(const nlohmann::json& prefer);
  static int stVideoBitrate(const nlohmann::json& prefer);
  static int stVideoOrientation(const nlohmann::json& prefer);
  static int stStreamType(const nlohmann::json& prefer);  // "broadcast_record"
  static int intValue(const nlohmann::json& prefer, const char* key);
};
