// The application window: one root screen at a time (the main interface or
// the sign-in screen). Closing it while a recording runs first lets the
// recording stop and its file be finished.
#pragma once

#include <functional>

#include <QMainWindow>
#include <QPointer>

class QStackedWidget;

class KVWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit KVWindow(QWidget* parent = nullptr);

  // Shows root and lets the previous root go after the current event (its
  // own callbacks may be what asked for the switch).
  void setRootController(QWidget* root);
  QWidget* rootController() const { return root_; }

  // Asked before the window closes: false keeps it open (the handler then
  // quits by itself once ready).
  std::function<bool()> shouldClose;

  // Brings the window forward as a second start of the application asks:
  // shown, no longer minimised, raised and active (with a dialog it waits
  // on raised above it).
  void bringToFront();

  // Shrinks the window (and its minimum size) to the available area of its
  // screen and moves it inside; done once at the first show, at any scale.
  void fitIntoScreen();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QStackedWidget* stack_;
  QPointer<QWidget> root_;
  bool fitted_ = false;
};
