#include "app/KVWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QWindow>

#include "platform/foundation/DeviceInfo.h"

KVWindow::KVWindow(QWidget* parent) : QMainWindow(parent), stack_(new QStackedWidget(this)) {
  setObjectName("mainWindow");
  stack_->setObjectName("rootStack");
  setCentralWidget(stack_);
  setWindowTitle(QString::fromStdString(
      kv::foundation::BundleInfo::value("CFBundleDisplayName").value_or(kv::foundation::BundleInfo::kName)));
  setMinimumSize(360, 520);
  resize(480, 760);
}

void KVWindow::setRootController(QWidget* root) {
  QWidget* old = root_;
  if (old == root) return;
  if (root) {
    stack_->addWidget(root);
    stack_->setCurrentWidget(root);
  }
  root_ = root;
  if (old) {
    stack_->removeWidget(old);
    old->hide();
    old->deleteLater();
  }
}

void KVWindow::bringToFront() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  // Qt asks the window manager (_NET_ACTIVE_WINDOW), or without one the X
  // server, with the time of the last event it had from the server. That
  // may be older than another window's last focus, and the request is then
  // ignored: once the events of the first request are in, it asks again
  // with their time.
  auto activate = [this] {
    QWidget* target = this;
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->window() != this) target = modal;
    target->raise();
    target->activateWindow();
  };
  activate();
  QTimer::singleShot(200, this, [this, activate] {
    if (!QApplication::activeWindow()) activate();
  });
}

void KVWindow::showEvent(QShowEvent* event) {
  if (!fitted_) {
    fitted_ = true;
    fitIntoScreen();
  }
  QMainWindow::showEvent(event);
}

void KVWindow::fitIntoScreen() {
  QScreen* screen = this->screen();
  if (!screen) return;
  // Sizes are in device-independent pixels: at a scale of 2 a 1920x1080
  // screen offers 960x540, less the panels.
  const QRect area = screen->availableGeometry();
  // The frame is not known before the window manager has framed the window:
  // keep room for a title bar and borders.
  QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  if (frame.isNull()) frame = QMargins(4, 32, 4, 4);
  const QSize room = area.size().shrunkBy(frame).expandedTo(QSize(200, 200));
  setMinimumSize(minimumSize().boundedTo(room));
  resize(size().boundedTo(room));
  // A window's position is its frame's.
  QRect placed(pos(), size().grownBy(frame));
  if (placed.right() > area.right()) placed.moveRight(area.right());
  if (placed.bottom() > area.bottom()) placed.moveBottom(area.bottom());
  if (placed.left() < area.left()) placed.moveLeft(area.left());
  if (placed.top() < area.top()) placed.moveTop(area.top());
  move(placed.topLeft());
}

void KVWindow::closeEvent(QCloseEvent* event) {
  if (shouldClose && !shouldClose()) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}
