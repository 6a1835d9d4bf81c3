// Feeds synthetic H.264 and a sine tone through the muxer core as the muxer
// front would: Annex B frames with key flags, 2048-byte PCM buffers, both on
// the host clock in microseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recording_kit/Muxer/muxer.h"
#include "tests/support/SyntheticMedia.h"

namespace kv::test {

inline std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

inline std::vector<uint8_t> withStartCode(const std::vector<uint8_t>& nal) { return annexB({nal}); }

// Adds the video track of v to m (pass-through, as the front does).
inline int addVideoTrack(Muxer* m, const SyntheticVideo& v, int rotation) {
  auto sps = withStartCode(v.sps);
  auto pps = withStartCode(v.pps);
  return muxer_add_video(m, false, v.width, v.height, 0, sps.data(), sps.size(), pps.data(), pps.size(), rotation);
}

struct FeedResult {
  size_t videoAccepted = 0;
  size_t audioAccepted = 0;
  size_t audioBuffers = 0;
};

// Writes every frame of v and `seconds` of tone in time order from startUs.
inline FeedResult feedMedia(Muxer* m, int videoIndex, int audioIndex, const SyntheticVideo& v, double seconds,
                            int64_t startUs, size_t audioBufferBytes = 2048) {
  FeedResult r;
  size_t samplesPerBuffer = audioBufferBytes / 2;
  size_t totalSamples = static_cast<size_t>(seconds * 44100);
  auto tone = sineToneBytes(440, totalSamples);
  size_t vi = 0, ai = 0;
  while (vi < v.frames.size() || (audioIndex >= 0 && ai * samplesPerBuffer < totalSamples)) {
    int64_t vpts = vi < v.frames.size() ? startUs + static_cast<int64_t>(v.frames[vi].pts * 1e6) : INT64_MAX;
    int64_t apts = (audioIndex >= 0 && ai * samplesPerBuffer < totalSamples)
                       ? startUs + static_cast<int64_t>(double(ai * samplesPerBuffer) * 1e6 / 44100)
                       : INT64_MAX;
    if (videoIndex >= 0 && vpts <= apts) {
      auto bytes = annexB(v.frames[vi].nalUnits);
      if (muxer_write_frame(m, videoIndex, bytes.data(), bytes.size(), vpts, v.frames[vi].key) == bytes.size())
        r.videoAccepted++;
      vi++;
    } else if (apts != INT64_MAX) {
      size_t off = ai * audioBufferBytes;
      size_t n = std::min(audioBufferBytes, tone.size() - off);
      r.audioBuffers++;
      if (muxer_write_frame(m, audioIndex, tone.data() + off, n, apts, true) == n) r.audioAccepted++;
      ai++;
    } else {
      vi = v.frames.size();
    }
  }
  return r;
}

}  // namespace kv::test
