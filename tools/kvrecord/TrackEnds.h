// Where the sound and the picture of a written recording end, read back
// from the file as any player's demuxer reads it: the latest end (time
// plus duration) of the packets of the first audio and the first video
// track.
#pragma once

#include <optional>
#include <string>

namespace kv::kvrecord {

struct TrackEnds {
  double audio = 0;  // seconds
  double video = 0;
};

// None when the file cannot be read or lacks either track.
std::optional<TrackEnds> readTrackEnds(const std::string& path);

}  // namespace kv::kvrecord
