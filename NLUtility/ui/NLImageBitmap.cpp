/*
 * Converts between QImages and raw 8-bit bitmaps. An image is drawn into a blank premultiplied
 * RGBA8888 image and then copied out row by row. A caller's buffer is wrapped without copying,
 * then drawn or copied into an image that owns its pixels. checkedSize guards every product of
 * dimensions against size_t overflow and the kMaxBitmapBytes cap before anything is allocated or
 * read. A failure logs a line and returns an empty vector or a null QImage.
 */
#include "NLUtility/ui/NLImageBitmap.h"

#include <cstring>
#include <limits>
#include <new>

#include <QPainter>

#include "NLUtility/NLSystemLog.h"

// Each product is tested by dividing the maximum before multiplying, so a * b * c cannot wrap, and
// a zero factor skips the test and yields 0. Example: 8192, 4 and 8192 give 268435456, exactly the
// cap, which is accepted; 8193 rows would be refused.
std::optional<size_t> NLImageBitmap::checkedSize(size_t a, size_t b, size_t c) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  if (a != 0 && b > kMax / a) return std::nullopt;
  const size_t ab = a * b;
  if (ab != 0 && c > kMax / ab) return std::nullopt;
  const size_t abc = ab * c;
  if (abc > kMaxBitmapBytes) return std::nullopt;
  return abc;
}

QImage NLImageBitmap::newBitmapRGBA8ContextFromImage(const QImage& image) {
  if (image.isNull()) {
    NLSystemLog("Bitmap context not created");
    return {};
  }
  // Only the success of the check matters here: it caps the bitmap before QImage allocates.
  const auto bytes = checkedSize(static_cast<size_t>(image.width()), 4, static_cast<size_t>(image.height()));
  if (!bytes) {
    NLSystemLog("Error allocating memory for bitmap\n");
    return {};
  }
  QImage context(image.width(), image.height(), QImage::Format_RGBA8888_Premultiplied);
  if (context.isNull()) {
    NLSystemLog("Bitmap context not created");
    return {};
  }
  // Cleared so that pixels the source leaves unset are transparent rather than uninitialised.
  context.fill(Qt::transparent);
  return context;
}

std::vector<uint8_t> NLImageBitmap::convertUIImageToBitmapRGBA8(const QImage& image) {
  QImage context = newBitmapRGBA8ContextFromImage(image);
  if (context.isNull()) return {};
  {
    QPainter p(&context);
    // Source mode copies the image's pixels, alpha included, over the transparent background
    // instead of blending them.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(0, 0, image);
  }
  if (!context.constBits()) {
    NLSystemLog("Error getting bitmap pixel data\n");
    return {};
  }
  // Rows are copied one scan line at a time, width * 4 bytes each, into a tightly packed buffer.
  const size_t row = static_cast<size_t>(context.width()) * 4;
  std::vector<uint8_t> out;
  try {
    out.resize(row * static_cast<size_t>(context.height()));
  } catch (const std::bad_alloc&) {
    NLSystemLog("Error allocating memory for bitmap\n");
    return {};
  }
  for (int y = 0; y < context.height(); ++y)
    std::memcpy(out.data() + row * static_cast<size_t>(y), context.constScanLine(y), row);
  return out;
}

QImage NLImageBitmap::convertBitmapRGBA8ToUIImage(const uint8_t* buffer, size_t length, int width, int height) {
  if (!buffer || width <= 0 || height <= 0) {
    NLSystemLog("Error context not created");
    return {};
  }
  const auto bytes = checkedSize(static_cast<size_t>(width), 4, static_cast<size_t>(height));
  // length must cover width * 4 * height bytes; for 2 x 3 pixels that is 24 bytes.
  if (!bytes || length < *bytes) {
    NLSystemLog("Error: Memory not allocated for bitmap");
    return {};
  }
  // Wrapped without copying, then drawn once into an image of its own.
  const QImage source(buffer, width, height, static_cast<qsizetype>(width) * 4, QImage::Format_RGBA8888_Premultiplied);
  QImage out(width, height, QImage::Format_RGBA8888_Premultiplied);
  if (source.isNull() || out.isNull()) {
    NLSystemLog("Error context not created");
    return {};
  }
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage(0, 0, source);
  return out;
}

// Derives the line size as width * 3 and defers to the general overload; for example, width 5
// gives 15-byte rows.
QImage NLImageBitmap::convertBitmapRGB8ToUIImage(const uint8_t* buffer, size_t length, int width, int height) {
  if (width <= 0) {
    NLSystemLog("Error: Memory not allocated for bitmap");
    return {};
  }
  return convertBitmapRGB8ToUIImage(buffer, length, static_cast<size_t>(width) * 3, width, height);
}

QImage NLImageBitmap::convertBitmapRGB8ToUIImage(const uint8_t* buffer, size_t length, size_t lineSize, int width,
                                                 int height) {
  if (!buffer || width <= 0 || height <= 0) {
    NLSystemLog("Error: Memory not allocated for bitmap");
    return {};
  }
  // A shorter line than the pixels need would read past the caller's rows.
  if (lineSize < static_cast<size_t>(width) * 3) {
    NLSystemLog("Error: line size smaller than width * 3");
    return {};
  }
  // Needs lineSize * height bytes, even though the last row uses only width * 3 of its bytes.
  const auto bytes = checkedSize(lineSize, static_cast<size_t>(height), 1);
  // The stride must also fit in qsizetype, the type QImage takes it as.
  if (!bytes || length < *bytes || lineSize > static_cast<size_t>(std::numeric_limits<qsizetype>::max())) {
    NLSystemLog("Error: Memory not allocated for bitmap");
    return {};
  }
  const QImage source(buffer, width, height, static_cast<qsizetype>(lineSize), QImage::Format_RGB888);
  if (source.isNull()) {
    NLSystemLog("Error context not created");
    return {};
  }
  // The wrapping image points into the caller's buffer, so copy() gives the result pixels
  // independent of it.
  return source.copy();  // owns its pixels from here on
}
