/*
 * Builds, resizes, encodes and saves QImages, and keeps a per-thread stack of image-backed
 * painters. Pixel input is checked against its buffer length before any copy. imageFromView grabs
 * a widget and fits it through imageWithImage, which crops to the target proportions and then
 * scales. Base64 goes through PNG in memory, and saving goes through QSaveFile, so a failed write
 * leaves the old file. beginImageContextWithSize pushes an image and an active painter,
 * currentImageContext peeks and endImageContext pops, so each begin must be paired with an end on
 * the same thread.
 */
#include "NLUtility/ui/NLImageHelper.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QSaveFile>
#include <QScreen>
#include <QWidget>

#include "NLUtility/NLSystemLog.h"

namespace {

// The painter paints on the image in the same object; declared after it, the painter is destroyed
// first.
struct ImageContext {
  QImage image;
  QPainter painter;
};

// Contexts belong to the thread that opened them, like the drawing state
// they stand for.
std::vector<std::unique_ptr<ImageContext>>& contextStack() {
  // Each context is held through unique_ptr, so the painter pointers handed out stay valid when
  // the vector reallocates.
  thread_local std::vector<std::unique_ptr<ImageContext>> stack;
  return stack;
}

}  // namespace

QImage NLImageHelper::imageWith32BGRAData(const void* data, size_t length, int width, int height, size_t bytesPerRow) {
  if (!data || width <= 0 || height <= 0) {
    NLSystemLog("imageWith32BGRAData: no pixels or an empty size");
    return {};
  }
  const size_t row = static_cast<size_t>(width) * 4;
  if (bytesPerRow < row) {
    NLSystemLog("imageWith32BGRAData: bytes per row shorter than a row of pixels");
    return {};
  }
  // The last row needs only its pixels, not a whole stride.
  const size_t rows = static_cast<size_t>(height) - 1;
  // Makes sure bytesPerRow * rows + row cannot overflow before the length test computes it.
  if (rows > 0 && bytesPerRow > (SIZE_MAX - row) / rows) {
    NLSystemLog("imageWith32BGRAData: image too large");
    return {};
  }
  if (length < bytesPerRow * rows + row) {
    NLSystemLog("imageWith32BGRAData: buffer shorter than the image");
    return {};
  }
  // Premultiplied ARGB32 is blue, green, red, alpha in memory on a
  // little-endian machine: the rows are copied as they are.
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) {
    NLSystemLog("imageWith32BGRAData: cannot allocate the image");
    return {};
  }
  const auto* src = static_cast<const uint8_t*>(data);
  for (int y = 0; y < height; ++y) {
    uint8_t* dst = image.scanLine(y);
    const uint8_t* from = src + bytesPerRow * static_cast<size_t>(y);
    // On a big-endian host each pixel is built as an ARGB word from its B, G, R and A bytes.
    if constexpr (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
      std::memcpy(dst, from, row);
    } else {
      auto* out = reinterpret_cast<uint32_t*>(dst);
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = from + 4 * x;
        out[x] = (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
      }
    }
  }
  return image;
}

QImage NLImageHelper::imageWithCGContextRef(QPainter* context) {
  if (!context || !context->isActive()) return {};
  // Only a painter on a QImage qualifies; any other paint device gives a null image.
  auto* image = dynamic_cast<QImage*>(context->device());
  if (!image) return {};
  return image->copy();
}

QImage NLImageHelper::imageFromView(QWidget* view) {
  if (!view) return {};
  // grab() renders a hidden widget without showing it, so its hidden state
  // is never disturbed.
  QImage image = view->grab().toImage();
  // Grabs with transparency are converted to premultiplied ARGB32, the format the other helpers
  // produce.
  if (image.hasAlphaChannel() && image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return image;
}

QImage NLImageHelper::imageFromView(QWidget* view, QSize size) {
  QImage image = imageFromView(view);
  // Returns the grab unchanged when the widget already has the requested size; the comparison uses
  // widget units, not grabbed pixels.
  if (image.isNull() || view->size() == size) return image;
  return imageWithImage(image, size);
}

QImage NLImageHelper::imageWithImage(const QImage& image, QSize size) {
  if (image.isNull() || size.width() <= 0 || size.height() <= 0) return {};
  // Everything in pixels of the bitmap, whatever its device pixel ratio.
  const double w = image.width(), h = image.height();
  const double W = size.width(), H = size.height();
  QRectF crop;
  // Example: a 400 x 200 image fitted to 100 x 100 has 2 < 1 false, so the else branch keeps the
  // height of 200 and crops the width to 200, starting at x 100.
  if (w / h < W / H) {
    const double c = w * H / W;
    crop = QRectF(0, (h - c) * 0.5, w, c);
  } else {
    const double c = h * W / H;
    crop = QRectF((w - c) * 0.5, 0, c, h);
  }
  QImage out(size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  QImage source = image;
  // The copy's ratio is reset so that the source is read at its plain pixel size, as the crop was
  // computed.
  source.setDevicePixelRatio(1.0);
  painter.drawImage(QRectF(0, 0, W, H), source, crop);
  painter.end();
  return out;
}

QString NLImageHelper::encodeToBase64String(const QImage& image) {
  if (image.isNull()) return {};
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // A failed encode returns a null QString rather than partial text.
  if (!image.save(&buffer, "PNG")) return {};
  return QString::fromLatin1(png.toBase64());
}

QImage NLImageHelper::decodeBase64ToImage(const QString& base64) {
  // The length is checked first, so oversized text is refused before any decoding.
  if (base64.size() > kMaxBase64Length) return {};
  QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  // The reader keeps Qt's allocation limit, so a small text cannot ask for
  // a huge bitmap.
  QImageReader reader(&buffer);
  // A read failure yields a null image, which is returned as it is.
  QImage image = reader.read();
  return image;
}

bool NLImageHelper::saveAsPNGFile(const QImage& image, const QString& path) {
  if (image.isNull() || path.isEmpty()) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (!image.save(&file, "PNG")) {
    // Discards the temporary file, so the target path keeps its old contents.
    file.cancelWriting();
    return false;
  }
  // commit moves the finished temporary file onto path; its result is the result of the save.
  return file.commit();
}

QPainter* NLImageHelper::beginImageContextWithSize(QSize size) {
  qreal scale = 1.0;
  if (qGuiApp)
    if (auto* screen = QGuiApplication::primaryScreen()) scale = screen->devicePixelRatio();
  return beginImageContextWithSize(size, scale);
}

QPainter* NLImageHelper::beginImageContextWithSize(QSize size, qreal scale) {
  // A zero or negative scale falls back to one pixel per point.
  if (scale <= 0) scale = 1.0;
  auto ctx = std::make_unique<ImageContext>();
  // Sizes are rounded and kept at least one pixel; for example, 10 x 0 points at scale 2 give a 20
  // x 1 image.
  const QSize pixels(std::max(1, int(std::lround(size.width() * scale))),
                     std::max(1, int(std::lround(size.height() * scale))));
  // Always with alpha: transparent corners stay transparent on every screen.
  ctx->image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  // The ratio lets callers draw in points while the image holds scaled pixels.
  ctx->image.setDevicePixelRatio(scale);
  ctx->image.fill(Qt::transparent);
  ctx->painter.begin(&ctx->image);
  QPainter* painter = &ctx->painter;
  contextStack().push_back(std::move(ctx));
  return painter;
}

QPainter* NLImageHelper::currentImageContext() {
  auto& stack = contextStack();
  return stack.empty() ? nullptr : &stack.back()->painter;
}

QImage NLImageHelper::endImageContext() {
  auto& stack = contextStack();
  if (stack.empty()) return {};
  // The context leaves the stack and its painter ends before the image is returned. The painter
  // pointer from begin stops being valid when this function returns.
  std::unique_ptr<ImageContext> ctx = std::move(stack.back());
  stack.pop_back();
  ctx->painter.end();
  return ctx->image;
}
