// What the player window shows, its picture included, for tests that look at
// where the picture is and for screenshots. Qt's video output draws into a
// native window of its own inside the player, which QWidget::grab leaves
// out: that window is grabbed from the screen and laid over the widgets.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace kv::test {

// The widget as it shows on the screen, native child windows included.
inline QImage grabShown(QWidget* widget) {
  QCoreApplication::processEvents();
  QImage image = widget->grab().toImage();
  QWindow* top = widget->window()->windowHandle();
  if (!top || image.isNull()) return image;
  QPainter painter(&image);
  for (QWindow* w : QGuiApplication::allWindows()) {
    if (w == top || !w->isVisible() || !w->screen()) continue;
    bool inside = false;
    for (QWindow* up = w->parent(); up && !inside; up = up->parent()) inside = up == top;
    if (!inside) continue;
    const QPoint at = widget->mapFromGlobal(w->mapToGlobal(QPoint(0, 0)));
    painter.drawPixmap(at, w->screen()->grabWindow(w->winId()));
  }
  return image;
}

// The bounding box of what is not black in what the widget shows.
inline QRect brightBounds(QWidget* widget) {
  const QImage image = grabShown(widget);
  const qreal ratio = image.devicePixelRatio();
  QRect box;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2)
      if (qGray(image.pixel(x, y)) > 40) box |= QRect(x, y, 1, 1);
  return QRectF(QPointF(box.topLeft()) / ratio, QSizeF(box.size()) / ratio).toRect();
}

// Saves the image where saveShot saves its shots; returns the file's path
// ("" when it failed).
inline std::string saveImage(const QImage& image, const std::string& name) {
  const char* dir = std::getenv("KV_TEST_SHOTS");
  const std::filesystem::path folder = dir && *dir ? std::filesystem::path(dir)
                                                   : std::filesystem::current_path() / "shots";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path file = folder / (name + ".png");
  if (image.isNull() || !image.save(QString::fromStdString(file.string()), "PNG")) return "";
  return file.string();
}

// Saves what the widget shows, its picture included.
inline std::string saveShownShot(QWidget* widget, const std::string& name) {
  return saveImage(grabShown(widget), name);
}

}  // namespace kv::test
