// Opens a media file or an in-memory buffer with libavformat and reports what
// a test needs to check an output: its streams, metadata, rotation and every
// packet. A bad input gives an error text, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kv::test {

// Metadata keys compare without regard to letter case, as libavformat's own
// dictionaries do (Matroska, for one, stores them in upper case).
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using MetadataMap = std::map<std::string, std::string, CaseInsensitiveLess>;

struct ProbedPacket {
  int streamIndex = -1;
  bool hasPts = false;
  bool hasDts = false;
  int64_t pts = 0;        // in the stream's time base (valid when hasPts)
  int64_t dts = 0;        // in the stream's time base (valid when hasDts)
  double ptsSeconds = 0;  // valid when hasPts
  double dtsSeconds = 0;  // valid when hasDts
  int64_t duration = 0;   // in the stream's time base, 0 when unknown
  int size = 0;
  bool key = false;
};

struct ProbedStream {
  int index = -1;
  std::string type;   // "video", "audio", "data", "subtitle", "attachment" or "unknown"
  std::string codec;  // codec name, e.g. "h264", "aac"
  int sampleRate = 0;
  int channels = 0;
  int width = 0;
  int height = 0;
  int timeBaseNum = 0;
  int timeBaseDen = 1;
  // The stream's own duration when the container states one, otherwise the
  // span of its packets (first time stamp to last time stamp plus duration).
  double durationSeconds = 0;
  MetadataMap metadata;
  // Clockwise degrees in [0, 360), from the "rotate" tag or the display
  // matrix side data; empty when the stream has neither.
  std::optional<double> rotation;
  std::vector<uint8_t> extradata;
};

struct MediaProbeResult {
  std::string error;           // empty on success
  std::string formatName;      // e.g. "mpegts", "mov,mp4,m4a,3gp,3g2,mj2", "flv"
  double durationSeconds = 0;  // the container's duration, 0 when unknown
  MetadataMap metadata;
  // Per program (MPEG-TS keeps "service_name" and "service_provider" here).
  std::vector<MetadataMap> programMetadata;
  std::vector<ProbedStream> streams;
  std::vector<ProbedPacket> packets;  // in demux order

  bool ok() const { return error.empty(); }
  // First stream of the given type ("video", "audio"), or nullptr.
  const ProbedStream* firstStream(const std::string& type) const;
  std::vector<ProbedPacket> packetsOf(int streamIndex) const;
};

MediaProbeResult probeMediaFile(const std::string& path);

// formatHint names a demuxer ("mpegts", "flv", ...) or is empty to guess.
MediaProbeResult probeMediaBuffer(const std::vector<uint8_t>& bytes, const std::string& formatHint = "");
MediaProbeResult probeMediaBuffer(const std::string& bytes, const std::string& formatHint = "");

// Whether the probe read its input and found an H.264 video stream and an
// AAC audio stream, as every recording and broadcast carries; the failure
// says what is missing. The streams found go to *video and *audio.
::testing::AssertionResult hasH264AndAac(const MediaProbeResult& probe, const ProbedStream** video = nullptr,
                                         const ProbedStream** audio = nullptr);

// How pictures code colour, in the code points of H.264's VUI and of the
// containers' colour boxes (FFmpeg's AVColor* values); 2 is unspecified, and
// a range of 0 is unspecified, 1 limited, 2 full.
struct DeclaredColours {
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  int range = 0;
  std::string text() const;
};

// The last picture of a file's video as a player shows it: decoded, and
// turned into RGB by the matrix and range its frames declare (the H.264
// VUI, else the container's). Where they declare none, the players' usual
// guess: BT.709 for a picture of HD size (wider than 1024 or taller than
// 576), BT.601 below, at limited range.
struct PlayerPicture {
  std::string error;          // empty on success
  DeclaredColours container;  // the container's own description (MP4 and MOV "colr")
  DeclaredColours frames;     // what the decoded frames carry
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows packed
  bool ok() const { return error.empty(); }
  // Red, green and blue at (x, y).
  std::array<int, 3> at(int x, int y) const;
};

PlayerPicture lastPictureAsPlayersShowIt(const std::string& path);

}  // namespace kv::test
