// The avatar cropper: the picture under a fixed crop area (a circle in the
// circular mode), moved by dragging and scaled with the wheel or the
// slider. "Choose" answers the covered part as an image of the crop size
// (transparent outside the circle); "Cancel" answers nothing.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPointF>
#include <QSize>

class QSlider;

class ImageCropArea : public QWidget {
  Q_OBJECT

 public:
  ImageCropArea(const QImage& image, QSize cropSize, bool circular, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  // The part of the picture under the crop area, cropSize pixels.
  QImage croppedImage() const;
  // Scale as a factor of the smallest scale that still covers the area (1..4).
  double zoom() const { return zoom_; }
  void setZoom(double zoom);
  // Moves the picture by delta widget pixels (kept covering the area).
  void pan(QPointF delta);

 signals:
  void zoomChanged(double zoom);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  QRectF cropRect() const;
  double scale() const;
  void clampOffset();

  QImage image_;
  QSize cropSize_;
  bool circular_;
  double zoom_ = 1.0;
  // Where the crop area's centre lies in the picture, in picture pixels.
  QPointF centre_;
  QPointF lastPos_;
};

class ImageCropperDialog : public QDialog {
  Q_OBJECT

 public:
  ImageCropperDialog(const QImage& image, QSize cropSize, bool circular, QWidget* parent = nullptr);

  ImageCropArea* area() const { return area_; }

 signals:
  void imageCropped(const QImage& image);
  void cropCancelled();

 private:
  ImageCropArea* area_;
  QSlider* zoom_;
  bool answered_ = false;
};
