#include "app/AppIcon.h"

#include <png.h>

#include <QFile>
#include <QPixmap>
#include <QSysInfo>

QImage readPngImage(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray data = file.readAll();
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.constData(), size_t(data.size()))) return {};
  // QImage::Format_ARGB32 is one native 0xAARRGGBB word per pixel, not
  // premultiplied, as libpng gives 8-bit colours.
  png.format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  QImage image(int(png.width), int(png.height), QImage::Format_ARGB32);
  if (image.isNull() || !png_image_finish_read(&png, nullptr, image.bits(), image.bytesPerLine(), nullptr)) {
    png_image_free(&png);
    return {};
  }
  return image;
}

QIcon builtInApplicationIcon() {
  return QIcon(QPixmap::fromImage(readPngImage(QStringLiteral(":/images/Icon-152.png"))));
}

QIcon themedApplicationIcon() {
  // As QIcon::fromTheme decides whether to use its fallback.
  const QIcon icon = QIcon::fromTheme(QStringLiteral("tv.kova.recorder"));
  return icon.isNull() || icon.availableSizes().isEmpty() ? QIcon() : icon;
}
