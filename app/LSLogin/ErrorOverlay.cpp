/*
 * Builds a dark frame holding an error icon and a plain-text label as a direct child of the
 * window, centres it, and keeps it centred through an event filter on the window. Each overlay
 * deletes itself after kShowTime. showError replaces the overlay current on that window. The
 * "leaving" property marks a replaced overlay so that current skips it while its deletion is still
 * pending.
 */
#include "app/LSLogin/ErrorOverlay.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QTimer>

ErrorOverlay::ErrorOverlay(QWidget* window) : QFrame(window), text_(new QLabel(this)) {
  setObjectName("errorOverlay");
  // Mouse events pass through to the widgets underneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      "#errorOverlay { background: rgba(20, 20, 20, 220); border-radius: 10px; }"
      "#errorOverlay QLabel { color: white; font-size: 15px; background: transparent; }");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(18, 14, 22, 14);
  layout->setSpacing(12);
  auto* mark = new QLabel(this);
  mark->setObjectName("errorOverlayMark");
  mark->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(28, 28));
  text_->setObjectName("errorOverlayText");
  text_->setTextFormat(Qt::PlainText);
  layout->addWidget(mark);
  layout->addWidget(text_);
  window->installEventFilter(this);
  // The timer has this overlay as its context, so it is dropped if the overlay is deleted first.
  QTimer::singleShot(kShowTime, this, &QObject::deleteLater);
}

ErrorOverlay* ErrorOverlay::current(QWidget* view) {
  if (!view) return nullptr;
  // Only direct children of the window are searched, which is how the constructor parents
  // overlays. The first overlay not marked leaving is answered.
  for (auto* overlay : view->window()->findChildren<ErrorOverlay*>(Qt::FindDirectChildrenOnly))
    if (!overlay->property("leaving").toBool()) return overlay;
  return nullptr;
}

ErrorOverlay* ErrorOverlay::showError(QWidget* view, const QString& text) {
  if (!view) return nullptr;
  QWidget* window = view->window();
  if (ErrorOverlay* old = current(window)) {
    // deleteLater keeps the old overlay alive until the event loop runs; without the mark, current
    // would still answer it in the meantime.
    old->setProperty("leaving", true);
    old->hide();
    old->deleteLater();
  }
  auto* overlay = new ErrorOverlay(window);
  overlay->text_->setText(text);
  // One line when it fits; longer texts wrap at a readable width.
  if (overlay->text_->sizeHint().width() > kMaxTextWidth) {
    overlay->text_->setWordWrap(true);
    overlay->text_->setFixedWidth(kMaxTextWidth);
  }
  overlay->adjustSize();
  overlay->place();
  overlay->show();
  overlay->raise();
  return overlay;
}

QString ErrorOverlay::text() const { return text_->text(); }

void ErrorOverlay::place() {
  QWidget* window = parentWidget();
  if (!window) return;
  // Uses the size hint, so the box stays at its content's size and only its position follows the
  // window: centred in an 800x600 window, a 300x60 box sits at (250, 270).
  QRect r(QPoint(0, 0), sizeHint());
  r.moveCenter(window->rect().center());
  setGeometry(r);
}

bool ErrorOverlay::eventFilter(QObject* watched, QEvent* event) {
  // Acts only on the parent's resizes and always passes the event on unfiltered.
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QFrame::eventFilter(watched, event);
}
