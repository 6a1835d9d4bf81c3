// Image helpers: pixels in and out, fit-to-size cropping, PNG as Base64 and
// as an atomically written file, pictures of widgets and a small stack of
// drawing contexts. Images keep their alpha channel throughout. Main thread
// for everything that touches a widget.
#pragma once

#include <cstddef>
#include <cstdint>

#include <QImage>
#include <QSize>
#include <QString>

class QPainter;
class QWidget;

class NLImageHelper {
 public:
  // An image of 32-bit pixels stored blue, green, red, alpha (premultiplied,
  // little-endian words), copied out of data. A null image, with a line in
  // the system log, unless width and height are positive, bytesPerRow holds
  // a row (4 * width) and length holds every row.
  static QImage imageWith32BGRAData(const void* data, size_t length, int width, int height, size_t bytesPerRow);

  // A copy of what the painter has drawn so far when it paints on an image;
  // a null image otherwise.
  static QImage imageWithCGContextRef(QPainter* context);

  // The widget rendered at its own size; a hidden widget is rendered too and
  // stays hidden.
  static QImage imageFromView(QWidget* view);
  // As above, fitted to size (imageWithImage) when the sizes differ.
  static QImage imageFromView(QWidget* view, QSize size);

  // The image cropped about its centre to the proportions of size and scaled
  // to exactly size pixels: never letter-boxed. Null for a null image or an
  // empty size.
  static QImage imageWithImage(const QImage& image, QSize size);
  static QImage resizeFitToSize(const QImage& image, QSize size) { return imageWithImage(image, size); }

  // PNG data of the image as Base64 without line breaks ("" for a null image).
  static QString encodeToBase64String(const QImage& image);
  // The image in Base64 text; characters outside the alphabet are skipped.
  // Null when the text is not an image or is larger than kMaxBase64Length.
  static QImage decodeBase64ToImage(const QString& base64);
  static constexpr qsizetype kMaxBase64Length = 64 * 1024 * 1024;

  // Writes the image as PNG to path, all or nothing; false when it failed.
  static bool saveAsPNGFile(const QImage& image, const QString& path);

  // A drawing context of size points at the primary screen's scale, with an
  // alpha channel and transparent to begin with; contexts nest. The painter
  // belongs to the context and stays valid until endImageContext.
  static QPainter* beginImageContextWithSize(QSize size);
  // The same at a given scale (1: one pixel per point).
  static QPainter* beginImageContextWithSize(QSize size, qreal scale);
  // The innermost open context's painter, or null.
  static QPainter* currentImageContext();
  // Closes the innermost context; answers what it holds (null when none).
  static QImage endImageContext();
};
