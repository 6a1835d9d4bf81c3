#include "app/KVWindow.h"

#include <QCloseEvent>
#include <QStackedWidget>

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

void KVWindow::closeEvent(QCloseEvent* event) {
  if (shouldClose && !shouldClose()) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}
