// The settings of one broadcast or local recording, typed. They are read in
// one place, by one rule, from the settings store (the "broadcast_video_*"
// and "record_video_*" keys) or from a preference dictionary, and handed to
// the recorder whole. Main thread only (the store is).
//
// The rule for every number: it reads as the platform reads an integer
// (numbers truncated, digit texts up to the first non-digit, YES 1), clamped
// to int; a value no recorder can take (a negative one, or a bit rate whose
// bit/s do not fit in 32 bits) is no setting and reads as 0, the recording
// kit's own default.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "recording_kit/KVMuxerFormat.h"
#include "recording_kit/KVRecorder.h"

struct KVRecorderSettings {
  bool live = false;                           // a "kvwp" broadcast, not a local file
  KVMuxerFormat format = KVMuxerFormatMPEGTS;  // the container of a local file
  int32_t resolution = 0;                      // the picture's short side in pixels
  int32_t bitRateKbps = 0;                     // kbit/s
  int32_t orientation = 0;                     // the settings list's orientation value

  // Where the settings of each kind are stored (a null key: not stored).
  struct StoreKeys {
    const char* format;
    const char* orientation;
    const char* resolution;
    const char* bitrate;
  };
  static const StoreKeys kBroadcastKeys;
  static const StoreKeys kRecordingKeys;

  // The stored settings of a live broadcast: always MPEG-TS.
  static KVRecorderSettings broadcast();
  // The stored settings of a local recording. The file is named .MP4 or .MOV,
  // so the container is MP4 when "record_video_format" is MP4, else MOV.
  static KVRecorderSettings recording();
  // A preference dictionary: "video_format" (as stored), "video_orientation",
  // "video_resolution", "video_bitrate" and "isLive" (a boolean).
  static KVRecorderSettings fromPreference(const nlohmann::json& preference);

  // An integer as the platform reads one, clamped to int; 0 when the value
  // is no number, digit text or boolean.
  static int integerValue(const nlohmann::json& value);

  // What the recorder is given: width and height both the resolution, the
  // bit rate in bit/s; a broadcast is MPEG-TS with the capture turned to the
  // orientation, a local file keeps the picture and records the rotation
  // the orientation asks for in its metadata.
  KVRecorder::Settings recorderSettings(const std::string& headers) const;

  bool operator==(const KVRecorderSettings&) const = default;
};
