// Expanding rings pulsing out of a rounded rectangle (behind the home
// screen's broadcast button). One pacing timer adds a ring every interval
// while started; each ring grows and fades over five seconds and is released
// when it ends. One frame timer moves every ring at the rate the slow rings
// need (not the screen's refresh rate) and repaints only the rectangle the
// rings cover; it runs only while a ring is in flight and the view is shown.
// A widget cannot paint outside its rectangle, so setCanvasMargin widens the
// view around the frame the rings start from.
#pragma once

#include <vector>

#include <QColor>
#include <QElapsedTimer>
#include <QRect>
#include <QWidget>

class QTimer;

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
  // No ring is added after this and the rings in flight are cleared: the
  // pulse belongs to a running broadcast and ends with it.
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
  // 25 frames a second: a ring's edge then moves at most a few pixels a frame.
  static constexpr int kFrameMs = 40;
  // Whether the frame timer runs (rings in flight on a shown view).
  bool animating() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Ring {
    qint64 bornMs;  // on clock_, less the time the view was hidden
  };
  // Progress 0..1 of a ring, after the ease-out curve.
  qreal progressOf(const Ring& ring) const;
  qint64 nowMs() const;
  void frame();
  // The rectangle the rings cover now, in the view's coordinates.
  QRect ringsBounds() const;
  void updateTimers();

  QColor rippleColor_;
  float rippleRadius_;
  float interval_ = 0.4f;
  bool started_ = false;
  qreal cornerRadius_;
  QSize frameSize_;
  QTimer* pacer_;
  QTimer* frames_;
  QElapsedTimer clock_;
  // While hidden the rings stand still: their time does not run.
  qint64 hiddenSinceMs_ = -1;
  qint64 hiddenTotalMs_ = 0;
  QRect lastBounds_;
  std::vector<Ring> rings_;
};
