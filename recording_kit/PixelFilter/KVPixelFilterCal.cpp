#include "recording_kit/PixelFilter/KVPixelFilterCal.h"

#include <cstring>
#include <new>
#include <vector>

#include "recording_kit/KVLog.h"

using kv::media::PixelBuffer;

bool do_pixel_copy(const uint8_t* src, int w, int h, int stride, int32_t rotate, uint8_t* dst, int* dstWidth,
                   int* dstHeight) {
  const auto at = [&](int x, int y) { return src + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4; };
  uint8_t* out = dst;
  switch (rotate) {
    case 0:
      for (int y = 0; y < h; ++y, out += static_cast<size_t>(w) * 4)
        std::memcpy(out, at(0, y), static_cast<size_t>(w) * 4);
      *dstWidth = w;
      *dstHeight = h;
      return true;
    case 90:  // one row per source column, read from the bottom row up
      for (int x = 0; x < w; ++x)
        for (int y = h - 1; y >= 0; --y, out += 4) std::memcpy(out, at(x, y), 4);
      *dstWidth = h;
      *dstHeight = w;
      return true;
    case 180:
      for (int y = h - 1; y >= 0; --y)
        for (int x = w - 1; x >= 0; --x, out += 4) std::memcpy(out, at(x, y), 4);
      *dstWidth = w;
      *dstHeight = h;
      return true;
    case 270:  // one row per source column from the right, read top down
      for (int x = w - 1; x >= 0; --x)
        for (int y = 0; y < h; ++y, out += 4) std::memcpy(out, at(x, y), 4);
      *dstWidth = h;
      *dstHeight = w;
      return true;
    default: return false;
  }
}

PixelBuffer KVPixelFilterCal::pixel(const PixelBuffer& source, int32_t rotate) {
  if (rotate == 0) return source;
  if (rotate != 90 && rotate != 180 && rotate != 270) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Invalid parameter value, rotate=%d", rotate);
    return PixelBuffer();
  }
  if (source.empty()) return PixelBuffer();
  const int w = source.width(), h = source.height();
  // A destination of its own for every call, sized by this source: a
  // shared scratch area would be too small for a later, larger source and
  // would overwrite the pixels of the buffer handed out before.
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  } catch (const std::bad_alloc&) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't allocate %dx%d pixels!", w, h);
    return PixelBuffer();
  }
  int dw = 0, dh = 0;
  do_pixel_copy(source.data(), w, h, source.stride(), rotate, bytes.data(), &dw, &dh);
  return PixelBuffer::wrap(dw, dh, dw * 4, std::move(bytes));
}
