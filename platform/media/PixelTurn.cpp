#include "platform/media/PixelTurn.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kv::media {

namespace {

constexpr int kTile = 32;  // quarter turns walk the source in tiles to stay in cache

// Sources come from displays whose fourth byte is padding: buffers carry it
// as opaque alpha.
inline void copyPixel(uint8_t* dst, const uint8_t* src) {
  uint32_t word;
  std::memcpy(&word, src, 4);
  word |= 0xFF000000u;
  std::memcpy(dst, &word, 4);
}

void copyRow(uint8_t* dst, const uint8_t* src, int pixels) {
  for (int x = 0; x < pixels; ++x) copyPixel(dst + x * 4, src + x * 4);
}

void fillBlack(PixelBuffer& target, int fromRow, int coveredWidth) {
  static constexpr uint8_t kBlack[4] = {0, 0, 0, 0xFF};
  for (int y = 0; y < target.height(); ++y) {
    uint8_t* row = target.row(y);
    int startX = y < fromRow ? coveredWidth : 0;
    for (int x = startX; x < target.width(); ++x) std::memcpy(row + x * 4, kBlack, 4);
  }
}

}  // namespace

void turnedSize(int width, int height, int clockwiseDegrees, int* outWidth, int* outHeight) {
  bool quarter = clockwiseDegrees == 90 || clockwiseDegrees == 270;
  *outWidth = quarter ? height : width;
  *outHeight = quarter ? width : height;
}

bool turnBGRA(const FrameView& source, int clockwiseDegrees, PixelBuffer& target) {
  if (source.empty() || target.empty()) return false;
  if (clockwiseDegrees != 0 && clockwiseDegrees != 90 && clockwiseDegrees != 180 && clockwiseDegrees != 270)
    return false;
  const int w = source.width, h = source.height;
  int turnedWidth = 0, turnedHeight = 0;
  turnedSize(w, h, clockwiseDegrees, &turnedWidth, &turnedHeight);
  const int outWidth = std::min(turnedWidth, target.width());
  const int outHeight = std::min(turnedHeight, target.height());
  if (outWidth < target.width() || outHeight < target.height()) fillBlack(target, outHeight, outWidth);

  // Each case gives target pixel (tx, ty) from the source pixel it shows.
  switch (clockwiseDegrees) {
    case 0:
      for (int ty = 0; ty < outHeight; ++ty) copyRow(target.row(ty), source.pixel(0, ty), outWidth);
      break;
    case 180:
      for (int ty = 0; ty < outHeight; ++ty) {
        uint8_t* row = target.row(ty);
        for (int tx = 0; tx < outWidth; ++tx) copyPixel(row + tx * 4, source.pixel(w - 1 - tx, h - 1 - ty));
      }
      break;
    case 90:   // the source's left column becomes the top row, read upwards
    case 270:  // the source's right column becomes the top row, read downwards
      for (int ty0 = 0; ty0 < outHeight; ty0 += kTile) {
        for (int tx0 = 0; tx0 < outWidth; tx0 += kTile) {
          int ty1 = std::min(ty0 + kTile, outHeight), tx1 = std::min(tx0 + kTile, outWidth);
          for (int ty = ty0; ty < ty1; ++ty) {
            uint8_t* row = target.row(ty);
            for (int tx = tx0; tx < tx1; ++tx) {
              const uint8_t* from = clockwiseDegrees == 90 ? source.pixel(ty, h - 1 - tx)
                                                           : source.pixel(w - 1 - ty, tx);
              copyPixel(row + tx * 4, from);
            }
          }
        }
      }
      break;
  }
  return true;
}

}  // namespace kv::media
