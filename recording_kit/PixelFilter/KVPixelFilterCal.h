// Turns a BGRA pixel buffer by a quarter, half or three-quarter turn on the
// CPU. Nothing in the recording road calls it; it is kept for callers that
// need a turned copy without the grabber's turn.
#pragma once

#include <cstdint>

#include "platform/media/PixelBuffer.h"
#include "recording_kit/PixelFilter/KVPixelFilter.h"

class KVPixelFilterCal : public KVPixelFilter {
 public:
  // The source turned clockwise by `rotate` degrees (0, 90, 180 or 270) as a
  // new, tightly packed buffer of its own; 0 gives the source itself (shared,
  // not copied). Empty for any other angle or an empty source.
  static kv::media::PixelBuffer pixel(const kv::media::PixelBuffer& source, int32_t rotate);
};

// Copies src (w x h, rows `stride` bytes apart) turned by `rotate` into dst,
// whose rows are tightly packed; gives the destination size. dst must hold
// w * h * 4 bytes. False for an angle other than 0, 90, 180 or 270.
bool do_pixel_copy(const uint8_t* src, int w, int h, int stride, int32_t rotate, uint8_t* dst, int* dstWidth,
                   int* dstHeight);
