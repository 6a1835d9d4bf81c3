// Real media made at test time: H.264 from libx264 (through libavcodec) of a
// moving test pattern, and a sine tone as 16-bit PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::test {

struct SyntheticVideoOptions {
  int width = 160;  // even
  int height = 96;  // even
  int fps = 30;
  int frameCount = 30;
  int gop = 30;           // key frame interval in frames
  double startPts = 0.0;  // presentation time of the first frame, seconds
  // The colours the stream declares in its SPS (FFmpeg's AVColor* values;
  // 2 and range 0 are unspecified: nothing declared).
  int colourPrimaries = 2;
  int colourTransfer = 2;
  int colourMatrix = 2;
  int colourRange = 0;
};

struct SyntheticFrame {
  // The frame as an AVCC sample: each NAL unit with a 4-byte big-endian
  // length prefix.
  std::vector<uint8_t> avcc;
  // The frame's NAL units without prefix or start code, parameter sets
  // (SPS/PPS) and access unit delimiters left out.
  std::vector<std::vector<uint8_t>> nalUnits;
  double pts = 0.0;  // seconds: startPts + index / fps
  bool key = false;
};

struct SyntheticVideo {
  std::string error;  // empty on success
  int width = 0;
  int height = 0;
  int fps = 0;
  // The AVC decoder configuration record (body of an "avcC" box).
  std::vector<uint8_t> avcC;
  std::vector<uint8_t> sps;  // the first SPS NAL unit, no prefix
  std::vector<uint8_t> pps;  // the first PPS NAL unit, no prefix
  std::vector<SyntheticFrame> frames;

  bool ok() const { return error.empty(); }
};

// Encodes opts.frameCount frames: profile main, no B-frames (decode order is
// presentation order), one key frame every opts.gop frames.
SyntheticVideo makeSyntheticH264(const SyntheticVideoOptions& opts = {});

// Splits an Annex B stream (start codes) into NAL units without start codes.
std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* data, size_t size);
// Splits an AVCC sample (4-byte length prefixes); empty on a malformed sample.
std::vector<std::vector<uint8_t>> splitAvcc(const uint8_t* data, size_t size);

// Mono signed 16-bit samples of a sine tone (little-endian when viewed as
// bytes on this platform).
std::vector<int16_t> makeSineTone(double frequency, size_t sampleCount, int sampleRate = 44100, double amplitude = 0.5);
std::vector<int16_t> makeSineToneSeconds(double frequency, double seconds, int sampleRate = 44100,
                                         double amplitude = 0.5);
// The same tone as S16LE bytes, as a PCM buffer is handed on.
std::vector<uint8_t> sineToneBytes(double frequency, size_t sampleCount, int sampleRate = 44100,
                                   double amplitude = 0.5);

}  // namespace kv::test
