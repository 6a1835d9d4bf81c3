/*
 * ImageCropArea keeps a zoom factor and centre_, the picture point under the crop area's centre.
 * From these it paints the picture, dims everything outside the crop shape, and renders the
 * covered part for croppedImage. Drags move centre_, while the wheel and the slider change the
 * zoom; both pass through clampOffset, which keeps the crop area covered. ImageCropperDialog links
 * slider and area both ways and emits at most one of imageCropped or cropCancelled, guarded by
 * answered_.
 */
#include "app/LSLogin/ImageCropperDialog.h"

#include <algorithm>
#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "app/I18N.h"

namespace {
constexpr int kMargin = 40;
constexpr double kMaxZoom = 4.0;
}  // namespace

ImageCropArea::ImageCropArea(const QImage& image, QSize cropSize, bool circular, QWidget* parent)
    : QWidget(parent), image_(image), cropSize_(cropSize), circular_(circular) {
  setObjectName("cropArea");
  // A ratio of 1 makes the picture's pixel sizes the sizes it is drawn and cropped with.
  image_.setDevicePixelRatio(1.0);
  centre_ = QPointF(image_.width() / 2.0, image_.height() / 2.0);
  setMinimumSize(sizeHint());
  setCursor(Qt::OpenHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

// A 40 px margin on each side: a 200x200 crop gives a 280x280 hint.
QSize ImageCropArea::sizeHint() const { return cropSize_ + QSize(2 * kMargin, 2 * kMargin); }

QRectF ImageCropArea::cropRect() const {
  QRectF r(QPointF(0, 0), QSizeF(cropSize_));
  r.moveCenter(QRectF(rect()).center());
  return r;
}

// The larger ratio makes the scaled picture fill both sides of the area. With a 200x200 crop and
// an 800x400 picture the ratios are 0.25 and 0.5, so cover is 0.5 (400x200 on screen); zoom 2
// gives a scale of 1.
double ImageCropArea::scale() const {
  if (image_.isNull()) return 1.0;
  const double cover =
      std::max(double(cropSize_.width()) / image_.width(), double(cropSize_.height()) / image_.height());
  return cover * zoom_;
}

void ImageCropArea::clampOffset() {
  if (image_.isNull()) return;
  // Half the crop area in picture pixels: the centre stays far enough from
  // the picture's edges that the area is always covered.
  const double hw = cropSize_.width() / scale() / 2, hh = cropSize_.height() / scale() / 2;
  // With the example at scale 0.5, hw is 200, so x stays within 200..600. The min and max against
  // half the picture only matter if a half-area exceeds half the picture; the bounds then collapse
  // to the middle.
  centre_.setX(
      std::clamp(centre_.x(), std::min(hw, image_.width() / 2.0), std::max(image_.width() - hw, image_.width() / 2.0)));
  centre_.setY(std::clamp(centre_.y(), std::min(hh, image_.height() / 2.0),
                          std::max(image_.height() - hh, image_.height() / 2.0)));
}

void ImageCropArea::setZoom(double zoom) {
  zoom = std::clamp(zoom, 1.0, kMaxZoom);
  // An unchanged zoom neither repaints nor emits zoomChanged.
  if (zoom == zoom_) return;
  zoom_ = zoom;
  clampOffset();
  update();
  emit zoomChanged(zoom_);
}

void ImageCropArea::pan(QPointF delta) {
  // Widget pixels divided by the scale give picture pixels. The delta is subtracted because
  // dragging the picture right brings a point further left under the centre: at scale 0.5, a 10 px
  // drag lowers centre_.x by 20.
  centre_ -= delta / scale();
  clampOffset();
  update();
}

QImage ImageCropArea::croppedImage() const {
  // A null picture or an empty crop size answers a null image.
  if (image_.isNull() || cropSize_.isEmpty()) return {};
  QImage out(cropSize_, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (circular_) {
    QPainterPath clip;
    // The clip leaves the corners outside the ellipse at the transparent fill.
    clip.addEllipse(QRectF(QPointF(0, 0), QSizeF(cropSize_)));
    p.setClipPath(clip);
  }
  const double s = scale();
  const QSizeF src(cropSize_.width() / s, cropSize_.height() / s);
  // The source is the crop size in picture pixels around centre_: at scale 0.5 a 200x200 crop
  // reads a 400x400 region, drawn scaled down into the output.
  const QRectF source(centre_ - QPointF(src.width() / 2, src.height() / 2), src);
  p.drawImage(QRectF(QPointF(0, 0), QSizeF(cropSize_)), image_, source);
  p.end();
  return out;
}

void ImageCropArea::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(24, 24, 24));
  if (image_.isNull()) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = scale();
  const QRectF crop = cropRect();
  // The picture placed so that centre_ sits at the crop area's centre.
  const QRectF target(crop.center() - centre_ * s, QSizeF(image_.width() * s, image_.height() * s));
  p.drawImage(target, image_);
  // Dim everything outside the crop area, then outline it.
  QPainterPath outside;
  outside.addRect(QRectF(rect()));
  QPainterPath area;
  if (circular_) area.addEllipse(crop);
  else area.addRect(crop);
  p.fillPath(outside.subtracted(area), QColor(0, 0, 0, 150));
  p.setPen(QPen(QColor(255, 255, 255, 200), 1.5));
  p.drawPath(area);
}

void ImageCropArea::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The crop area is centred in rect(), so a new size moves it and needs a repaint.
  update();
}

void ImageCropArea::mousePressEvent(QMouseEvent* event) { lastPos_ = event->position(); }

void ImageCropArea::mouseMoveEvent(QMouseEvent* event) {
  // Only a left-button drag pans. lastPos_ advances after each move, so each delta covers one step
  // only.
  if (!(event->buttons() & Qt::LeftButton)) return;
  pan(event->position() - lastPos_);
  lastPos_ = event->position();
}

void ImageCropArea::wheelEvent(QWheelEvent* event) {
  // One wheel notch is 120 units, giving a factor of 1.1; two notches give 1.21, and negative
  // steps zoom out. setZoom then clamps the result to 1..4.
  const double steps = event->angleDelta().y() / 120.0;
  setZoom(zoom_ * std::pow(1.1, steps));
}

ImageCropperDialog::ImageCropperDialog(const QImage& image, QSize cropSize, bool circular, QWidget* parent)
    : QDialog(parent),
      area_(new ImageCropArea(image, cropSize, circular, this)),
      zoom_(new QSlider(Qt::Horizontal, this)) {
  setObjectName("ImageCropperDialog");
  setWindowTitle(localizedString("Move and Scale"));
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);
  auto* hint = new QLabel(localizedString("Drag to move the picture, scroll to zoom."), this);
  hint->setObjectName("cropHint");
  layout->addWidget(hint);
  layout->addWidget(area_, 1);
  zoom_->setObjectName("cropZoom");
  // The slider holds the zoom times 100, from 100 to 400.
  zoom_->setRange(100, int(kMaxZoom * 100));
  zoom_->setValue(100);
  layout->addWidget(zoom_);
  connect(zoom_, &QSlider::valueChanged, area_, [this](int v) { area_->setZoom(v / 100.0); });
  connect(area_, &ImageCropArea::zoomChanged, zoom_, [this](double z) {
    // Without the blocker, setting the slider would call setZoom again with the rounded value: a
    // wheel zoom of 1.331 would show as 133 and be cut back to 1.33.
    QSignalBlocker block(zoom_);
    zoom_->setValue(int(std::lround(z * 100)));
  });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton(localizedString("Cancel"), this);
  cancel->setObjectName("cropCancelBtn");
  auto* choose = new QPushButton(localizedString("Choose"), this);
  choose->setObjectName("cropDoneBtn");
  choose->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(choose);
  layout->addLayout(buttons);

  connect(choose, &QPushButton::clicked, this, [this] {
    // Choose does not close the dialog, and the flag also stops a later reject from emitting
    // cropCancelled.
    if (answered_) return;
    answered_ = true;
    emit imageCropped(area_->croppedImage());
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Escape or closing the window counts as cancelling.
  connect(this, &QDialog::rejected, this, [this] {
    if (answered_) return;
    answered_ = true;
    emit cropCancelled();
  });
}
