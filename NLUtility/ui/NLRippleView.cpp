/*
 * Draws repeating rings that grow outwards from the view's frame and fade, as a pulse. While
 * started, pacer_ adds a ring at every interval and frames_ repaints every kFrameMs; both stop
 * while the view is hidden. nowMs leaves out hidden time, so rings resume where they paused. A
 * ring's age over kRingDurationMs, passed through an ease-out curve, drives both its scale (from 1
 * up to ringScale) and its alpha. frame drops finished rings and repaints only the union of this
 * frame's and the last frame's ring bounds.
 */
#include "NLUtility/ui/NLRippleView.h"

#include <algorithm>
#include <cmath>

#include <QEasingCurve>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

namespace {

// The platform's ease-out timing: cubic Bézier (0, 0) (0.58, 1).
const QEasingCurve& easeOut() {
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return c;
  }();
  return curve;
}

// A ring this faint is not drawn (less than one step of an 8-bit alpha).
constexpr qreal kInvisibleAlpha = 1.0 / 255.0;

}  // namespace

// A 40 x 20 frame gives 10-point corners, and by ringScale its rings grow to 40 / (20 * 0.5) = 4
// times its size.
NLRippleView::NLRippleView(const QRect& frame, QWidget* parent)
    : QWidget(parent),
      rippleRadius_(static_cast<float>(frame.width())),
      cornerRadius_(frame.height() * 0.5),
      frameSize_(frame.size()),
      pacer_(new QTimer(this)),
      frames_(new QTimer(this)) {
  setObjectName("rippleView");
  setGeometry(frame);
  // Clicks pass through the rings to whatever lies below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  QColor c = QColor::fromRgbF(0.8f, 0.8f, 0.8f, 0.8f);
  rippleColor_ = c;
  // clock_ is the time base for every ring's age.
  clock_.start();
  pacer_->setInterval(static_cast<int>(std::lround(interval_ * 1000)));
  connect(pacer_, &QTimer::timeout, this, [this] {
    // The started_ check ignores a tick that arrives after stop().
    if (started_) rippleAmination();
  });
  frames_->setInterval(kFrameMs);
  connect(frames_, &QTimer::timeout, this, &NLRippleView::frame);
}

NLRippleView::~NLRippleView() = default;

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
  // The first ring appears at once rather than after one interval.
  rippleAmination();
  updateTimers();
}

void NLRippleView::stop() {
  started_ = false;
  if (!rings_.empty()) {
    rings_.clear();
    // Only the area the rings last covered is repainted, to erase them.
    update(lastBounds_);
    lastBounds_ = QRect();
  }
  updateTimers();
}

bool NLRippleView::animating() const { return frames_->isActive(); }

void NLRippleView::updateTimers() {
  // isVisible also takes hidden ancestors into account, so no timer runs while the view cannot be
  // seen.
  const bool shown = isVisible();
  if (started_ && shown) {
    if (!pacer_->isActive()) pacer_->start();
  } else {
    pacer_->stop();
  }
  if (!rings_.empty() && shown) {
    if (!frames_->isActive()) frames_->start();
  } else {
    frames_->stop();
  }
}

void NLRippleView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Hidden time is accumulated so that ring ages leave it out; for example, hiding at 1000 ms and
  // showing at 1500 ms adds 500.
  if (hiddenSinceMs_ >= 0) {
    hiddenTotalMs_ += clock_.elapsed() - hiddenSinceMs_;
    hiddenSinceMs_ = -1;
  }
  updateTimers();
}

void NLRippleView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Only the first hide counts, so repeated hide events do not move the start of the pause.
  if (hiddenSinceMs_ < 0) hiddenSinceMs_ = clock_.elapsed();
  updateTimers();
}

qint64 NLRippleView::nowMs() const {
  // While the view is hidden, time stands still at the moment of hiding.
  const qint64 now = hiddenSinceMs_ >= 0 ? hiddenSinceMs_ : clock_.elapsed();
  return now - hiddenTotalMs_;
}

// Enlarges the widget around its current centre by margin on each side, keeping frameSize_ as the
// ring's base; for example, a 40 x 20 frame with margin 10 becomes 60 x 40.
void NLRippleView::setCanvasMargin(int margin) {
  margin = std::max(0, margin);
  const QPoint centre = geometry().center();
  const QSize size(frameSize_.width() + 2 * margin, frameSize_.height() + 2 * margin);
  setGeometry(QRect(centre - QPoint(size.width() / 2, size.height() / 2), size));
}

// The base ring is frameSize_ centred in the widget, whatever canvas margin has been added.
QRectF NLRippleView::ringFrame() const {
  const QPointF centre = QRectF(rect()).center();
  return QRectF(centre.x() - frameSize_.width() / 2.0, centre.y() - frameSize_.height() / 2.0, frameSize_.width(),
                frameSize_.height());
}

// The scale at which a ring ends: rippleRadius_ over half the shorter side, or 1 for an empty
// frame.
float NLRippleView::ringScale() const {
  const int side = std::min(frameSize_.width(), frameSize_.height());
  if (side <= 0) return 1.0f;
  return rippleRadius_ / (side * 0.5f);
}

void NLRippleView::rippleAmination() {
  rings_.push_back(Ring{nowMs()});
  updateTimers();
  frame();
}

qreal NLRippleView::progressOf(const Ring& ring) const {
  // Age is clamped to the range 0 to 1 before easing, so a ring past its duration stays at full
  // size.
  const qreal t = std::clamp((nowMs() - ring.bornMs) / qreal(kRingDurationMs), 0.0, 1.0);
  return easeOut().valueForProgress(t);
}

QRect NLRippleView::ringsBounds() const {
  // The oldest visible ring is the largest.
  const QRectF base = ringFrame();
  const qreal target = ringScale();
  qreal largest = 0;
  for (const Ring& ring : rings_) {
    const qreal t = progressOf(ring);
    // Uses the same fade as paintEvent, so rings too faint to draw do not enlarge the bounds.
    if (rippleColor_.alphaF() * (1.0 - t) < kInvisibleAlpha) continue;
    largest = std::max(largest, 1.0 + (target - 1.0) * t);
  }
  if (largest <= 0) return QRect();
  const QPointF c = base.center();
  const QSizeF s = base.size() * largest;
  // Room for the antialiased pen.
  return QRectF(c.x() - s.width() / 2, c.y() - s.height() / 2, s.width(), s.height())
             .adjusted(-2, -2, 2, 2)
             .toAlignedRect() &
         rect();
}

void NLRippleView::frame() {
  // Each ring goes once it is over, so a long broadcast does not pile up
  // thousands of invisible rings.
  const qint64 now = nowMs();
  rings_.erase(std::remove_if(rings_.begin(), rings_.end(),
                              [now](const Ring& r) { return now - r.bornMs >= kRingDurationMs; }),
               rings_.end());
  const QRect bounds = ringsBounds();
  // What the rings covered last frame must be cleared as well.
  const QRect dirty = bounds | lastBounds_;
  if (!dirty.isEmpty()) update(dirty);
  lastBounds_ = bounds;
  // With no ring left, the frame timer stops; the next ring restarts it through rippleAmination.
  if (rings_.empty()) updateTimers();
}

void NLRippleView::paintEvent(QPaintEvent* event) {
  if (rings_.empty()) return;
  QPainter p(this);
  p.setClipRect(event->rect());
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(Qt::NoBrush);
  const QRectF bounds = ringFrame();
  const QPointF centre = bounds.center();
  const qreal target = ringScale();
  for (const Ring& ring : rings_) {
    const qreal t = progressOf(ring);
    QColor c = rippleColor_;
    // Alpha falls linearly with the eased progress while the scale grows with it.
    c.setAlphaF(c.alphaF() * std::clamp(1.0 - t, 0.0, 1.0));
    if (c.alphaF() < kInvisibleAlpha) continue;
    const qreal scale = 1.0 + (target - 1.0) * t;
    // The ring is the frame scaled about its centre; its line stays thin
    // as the layer's 0.4-point line would after scaling.
    const QSizeF s = bounds.size() * scale;
    const QRectF r(centre.x() - s.width() / 2, centre.y() - s.height() / 2, s.width(), s.height());
    QPen pen(c);
    pen.setWidthF(1.0);
    p.setPen(pen);
    // Corners scale with the ring, keeping the frame's rounded shape.
    p.drawRoundedRect(r, cornerRadius_ * scale, cornerRadius_ * scale);
  }
}
