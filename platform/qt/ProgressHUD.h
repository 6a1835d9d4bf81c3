// A status overlay laid over one view: a dark rounded box in the middle with a
// spinner (indicator), an optional custom view, a label, a details label and
// an optional Cancel button. The indicator swallows mouse and keyboard input
// to the covered view so a second click or Enter cannot start a second
// request; text and custom-view overlays (toasts) let input through.
#pragma once

#include <chrono>
#include <functional>

#include <QPointer>
#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QTimer;
class QVBoxLayout;

namespace kv::qt {

class ProgressSpinner;

class ProgressHUD : public QWidget {
  Q_OBJECT

 public:
  enum class Mode { Indeterminate, Text, CustomView };

  // The overlay becomes a child of view covering all of it. Call hide() to
  // remove it; it deletes itself once hidden.
  explicit ProgressHUD(QWidget* view);
  ~ProgressHUD() override;

  // Makes an overlay over view and shows it.
  static ProgressHUD* showHUDAddedTo(QWidget* view, bool animated = true);
  // Hides the most recently added overlay that is a direct child of view;
  // false when there is none.
  static bool hideHUDForView(QWidget* view, bool animated = true);
  // Hides every overlay that is a direct child of view (overlays on an
  // ancestor stay); answers how many.
  static int hideAllHUDsForView(QWidget* view, bool animated = true);
  // The overlays that are direct children of view and not yet hiding.
  static QList<ProgressHUD*> allHUDsForView(QWidget* view);

  void setMode(Mode mode);
  Mode mode() const { return mode_; }
  void setLabelText(const QString& text);
  QString labelText() const;
  void setDetailsLabelText(const QString& text);
  QString detailsLabelText() const;
  // Shown in CustomView mode above the label; the overlay takes ownership.
  void setCustomView(QWidget* view);
  QWidget* customView() const { return customView_; }
  // A Cancel button in the box; onCancel runs once, on the GUI thread, when
  // it is clicked or Escape is pressed in the window. The overlay itself
  // stays until the caller hides it.
  void setCancelButton(const QString& title, std::function<void()> onCancel);
  // True while the Cancel button can still be used.
  bool isCancellable() const;
  // Runs once after the overlay has been hidden, just before it is deleted.
  void setCompletionBlock(std::function<void()> completion);

  void show(bool animated);
  void hide(bool animated);
  void hide(bool animated, std::chrono::milliseconds afterDelay);
  // True once hide() has begun.
  bool isHiding() const { return hiding_; }
  // True while it swallows input to the covered view (indicator mode, shown).
  bool blocksInput() const;

  using QWidget::hide;
  using QWidget::show;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void applyMode();
  void layoutBox();
  void finishHide();
  static bool isInsideOverlay(QObject* object);

  Mode mode_ = Mode::Indeterminate;
  QPointer<QWidget> view_;
  QFrame* box_ = nullptr;
  QVBoxLayout* boxLayout_ = nullptr;
  ProgressSpinner* spinner_ = nullptr;
  QWidget* customView_ = nullptr;
  QLabel* label_ = nullptr;
  QLabel* details_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QGraphicsOpacityEffect* opacity_ = nullptr;
  QPropertyAnimation* fade_ = nullptr;
  QTimer* delayTimer_ = nullptr;
  std::function<void()> completion_;
  std::function<void()> onCancel_;
  QPointer<QWidget> focusBefore_;  // where the keys went before the overlay took them
  bool hiding_ = false;
  bool finished_ = false;
  bool filtering_ = false;
};

// The indicator's spinner: twelve ticks turning while it is visible.
class ProgressSpinner : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressSpinner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {37, 37}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer* timer_;
  int step_ = 0;
};

}  // namespace kv::qt
