#include "NLUtility/ui/NLRippleView.h"

#include <algorithm>
#include <cmath>

#include <QEasingCurve>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

namespace {

// The platform's ease-out timing: cubic Bézier (0, 0) (0.58, 1).
QEasingCurve easeOut() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
  return curve;
}

}  // namespace

NLRippleView::NLRippleView(const QRect& frame, QWidget* parent)
    : QWidget(parent),
      rippleRadius_(static_cast<float>(frame.width())),
      cornerRadius_(frame.height() * 0.5),
      frameSize_(frame.size()),
      pacer_(new QTimer(this)) {
  setObjectName("rippleView");
  setGeometry(frame);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  QColor c = QColor::fromRgbF(0.8f, 0.8f, 0.8f, 0.8f);
  rippleColor_ = c;
  pacer_->setInterval(static_cast<int>(std::lround(interval_ * 1000)));
  connect(pacer_, &QTimer::timeout, this, [this] {
    if (started_) rippleAmination();
  });
}

NLRippleView::~NLRippleView() {
  for (QVariantAnimation* ring : rings_) ring->disconnect(this);
}

void NLRippleView::setRippleColor(const QColor& color) {
  rippleColor_ = color;
  update();
}

void NLRippleView::setInterval(float seconds) {
  interval_ = seconds;
  // A zero or negative pause would add a ring on every turn of the loop.
  pacer_->setInterval(std::max(10, static_cast<int>(std::lround(seconds * 1000))));
}

void NLRippleView::start() {
  if (started_) return;
  started_ = true;
  rippleAmination();
  pacer_->start();
}

void NLRippleView::stop() {
  started_ = false;
  pacer_->stop();
}

void NLRippleView::setCanvasMargin(int margin) {
  margin = std::max(0, margin);
  const QPoint centre = geometry().center();
  const QSize size(frameSize_.width() + 2 * margin, frameSize_.height() + 2 * margin);
  setGeometry(QRect(centre - QPoint(size.width() / 2, size.height() / 2), size));
}

QRectF NLRippleView::ringFrame() const {
  const QPointF centre = QRectF(rect()).center();
  return QRectF(centre.x() - frameSize_.width() / 2.0, centre.y() - frameSize_.height() / 2.0, frameSize_.width(),
                frameSize_.height());
}

float NLRippleView::ringScale() const {
  const int side = std::min(frameSize_.width(), frameSize_.height());
  if (side <= 0) return 1.0f;
  return rippleRadius_ / (side * 0.5f);
}

void NLRippleView::rippleAmination() {
  auto* ring = new QVariantAnimation(this);
  ring->setStartValue(0.0);
  ring->setEndValue(1.0);
  ring->setDuration(kRingDurationMs);
  ring->setEasingCurve(easeOut());
  connect(ring, &QVariantAnimation::valueChanged, this, [this] { update(); });
  connect(ring, &QVariantAnimation::finished, this, [this, ring] {
    // Each ring goes once its animation is over, so a long broadcast does
    // not pile up thousands of invisible rings.
    rings_.erase(std::remove(rings_.begin(), rings_.end(), ring), rings_.end());
    ring->deleteLater();
    update();
  });
  rings_.push_back(ring);
  ring->start();
}

void NLRippleView::paintEvent(QPaintEvent*) {
  if (rings_.empty()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = ringFrame();
  const qreal target = ringScale();
  p.translate(bounds.center());
  for (QVariantAnimation* ring : rings_) {
    const qreal t = ring->currentValue().toDouble();
    const qreal scale = 1.0 + (target - 1.0) * t;
    QColor c = rippleColor_;
    c.setAlphaF(c.alphaF() * std::clamp(1.0 - t, 0.0, 1.0));
    p.save();
    p.scale(scale, scale);
    QPen pen(c);
    pen.setWidthF(std::max(0.4, 1.0 / scale));
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF r(-bounds.width() / 2, -bounds.height() / 2, bounds.width(), bounds.height());
    p.drawRoundedRect(r, cornerRadius_, cornerRadius_);
    p.restore();
  }
}
