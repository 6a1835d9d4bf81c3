// Raw bitmaps to and from images: RGBA8 (premultiplied alpha last, width * 4
// bytes a row) and RGB8 with a given line size. Every size is checked before
// anything is allocated or read; failures write a line to the system log and
// answer nothing (an empty buffer or a null image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <QImage>

class NLImageBitmap {
 public:
  // Largest bitmap handled, in bytes (256 MiB: a 8192 x 8192 RGBA frame).
  static constexpr size_t kMaxBitmapBytes = size_t{256} << 20;

  // The image's pixels as RGBA8, premultiplied, width * 4 bytes a row.
  static std::vector<uint8_t> convertUIImageToBitmapRGBA8(const QImage& image);
  // A blank RGBA8 premultiplied bitmap of the image's size, ready to draw on
  // (the drawing context); null on failure.
  static QImage newBitmapRGBA8ContextFromImage(const QImage& image);
  // An image of RGBA8 bytes (premultiplied, width * 4 a row). length is the
  // number of bytes at buffer; fewer than width * 4 * height is refused.
  static QImage convertBitmapRGBA8ToUIImage(const uint8_t* buffer, size_t length, int width, int height);
  // An image of RGB8 bytes with width * 3 bytes a row.
  static QImage convertBitmapRGB8ToUIImage(const uint8_t* buffer, size_t length, int width, int height);
  // An image of RGB8 bytes with lineSize bytes a row; a line size below
  // width * 3, or fewer than lineSize * height bytes, is refused.
  static QImage convertBitmapRGB8ToUIImage(const uint8_t* buffer, size_t length, size_t lineSize, int width,
                                           int height);

  // a * b * c in size_t, or nothing when it overflows or passes the limit.
  static std::optional<size_t> checkedSize(size_t a, size_t b, size_t c);
};
