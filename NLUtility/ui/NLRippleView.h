// Expanding rings pulsing out of a rounded rectangle (behind the home
// screen's broadcast button). One pacing timer adds a ring every interval
// while started; each ring grows and fades over five seconds and is released
// when its animation ends. A widget cannot paint outside its rectangle, so
// setCanvasMargin widens the view around the frame the rings start from.
#pragma once

#include <vector>

#include <QColor>
#include <QRect>
#include <QWidget>

class QTimer;
class QVariantAnimation;

class NLRippleView : public QWidget {
  Q_OBJECT

 public:
  // initWithFrame: colour white 0.8 at alpha 0.8, ring radius = the frame's
  // width, interval 0.4 s, stopped; corner radius = the frame's height / 2.
  explicit NLRippleView(const QRect& frame, QWidget* parent = nullptr);
  ~NLRippleView() override;

  QColor rippleColor() const { return rippleColor_; }
  void setRippleColor(const QColor& color);
  float rippleRadius() const { return rippleRadius_; }
  void setRippleRadius(float radius) { rippleRadius_ = radius; }
  // Seconds between two rings.
  float interval() const { return interval_; }
  void setInterval(float seconds);
  bool started() const { return started_; }
  qreal cornerRadius() const { return cornerRadius_; }

  // Adds a ring now and then one every interval; does nothing while started.
  void start();
  // No ring is added after this; rings in flight finish.
  void stop();
  // Adds one ring and animates it.
  void rippleAmination();

  // The scale a ring grows to: rippleRadius / (min(frame width, height) / 2).
  float ringScale() const;
  // Room around the frame for the growing rings, keeping the frame's centre;
  // the rings still start from the frame given at construction.
  void setCanvasMargin(int margin);
  // The rectangle rings start from, in the view's coordinates.
  QRectF ringFrame() const;
  int ringCount() const { return static_cast<int>(rings_.size()); }
  static constexpr int kRingDurationMs = 5000;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor rippleColor_;
  float rippleRadius_;
  float interval_ = 0.4f;
  bool started_ = false;
  qreal cornerRadius_;
  QSize frameSize_;
  QTimer* pacer_;
  std::vector<QVariantAnimation*> rings_;
};
