/*
 * Wraps the Qt layer's ActionSheet, storing one handler per button index and running it on the
 * click, on willDismiss or on didDismiss according to buttonHandlerType. Objects exist only behind
 * shared_ptr: the factories create them, wire connects the sheet's signals through weak pointers,
 * and each show method stores a strong self-reference that the didDismiss handler releases, so a
 * shown sheet outlives its caller's reference until dismissed.
 */
#include "NLUtility/ui/RSActionSheet.h"

#include <QAbstractButton>
#include <QWidget>

std::shared_ptr<RSActionSheet> RSActionSheet::init() { return initWithTitle(QString()); }

std::shared_ptr<RSActionSheet> RSActionSheet::initWithTitle(const QString& title) {
  // A plain new is needed because the constructor is private; wire must run after the shared_ptr
  // owns the object, since weak_from_this is empty before that.
  std::shared_ptr<RSActionSheet> sheet(new RSActionSheet());
  sheet->wire(title);
  return sheet;
}

RSActionSheet::~RSActionSheet() {
  // A sheet that was never shown has no showing to end it.
  if (sheet_ && !wasShown_) delete sheet_.data();
}

void RSActionSheet::wire(const QString& title) {
  sheet_ = new kv::qt::ActionSheet(title);
  // The handlers run from here, by handler type; the sheet's own stay empty.
  std::weak_ptr<RSActionSheet> weak = weak_from_this();
  // The lambdas hold only a weak pointer, so the signals never keep this object alive and do
  // nothing once it is gone; a handler type other than 0, 1 or 2 runs no handler.
  QObject::connect(sheet_, &kv::qt::ActionSheet::clicked, [weak](int index) {
    if (auto self = weak.lock(); self && self->buttonHandlerType_ == 0) self->invokeHandlerForButtonAtIndex(index);
  });
  QObject::connect(sheet_, &kv::qt::ActionSheet::willDismiss, [weak](int index) {
    if (auto self = weak.lock(); self && self->buttonHandlerType_ == 1) self->invokeHandlerForButtonAtIndex(index);
  });
  QObject::connect(sheet_, &kv::qt::ActionSheet::didDismiss, [weak](int index) {
    auto self = weak.lock();
    if (!self) return;
    if (self->buttonHandlerType_ == 2) self->invokeHandlerForButtonAtIndex(index);
    // Released after this call returns, whatever the type.
    auto keep = std::move(self->strongSelf_);
  });
}

int RSActionSheet::addButtonWithTitle(const QString& title, Handler handler) {
  // The QPointer is null once the Qt sheet has been destroyed; every add then returns -1 and
  // stores nothing.
  if (!sheet_) return -1;
  const int index = sheet_->addButton(title);
  storeHandler(std::move(handler), index);
  return index;
}

int RSActionSheet::addCancelButtonWithTitle(const QString& title, Handler handler) {
  if (!sheet_) return -1;
  const int index = sheet_->setCancelButton(title);
  storeHandler(std::move(handler), index);
  return index;
}

int RSActionSheet::addDestructiveButtonWithTitle(const QString& title, Handler handler) {
  if (!sheet_) return -1;
  const int index = sheet_->setDestructiveButton(title);
  storeHandler(std::move(handler), index);
  return index;
}

void RSActionSheet::storeHandler(Handler handler, int index) {
  if (!handler) return;
  // A second handler for the same index replaces the first.
  buttonActions_[index] = std::move(handler);
}

void RSActionSheet::invokeHandlerForButtonAtIndex(int index) {
  auto it = buttonActions_.find(index);
  if (it == buttonActions_.end()) return;
  Handler handler = it->second;  // the handler may change the map
  handler();
}

void RSActionSheet::setCancelButtonIndex(int index) {
  if (sheet_) sheet_->setCancelButtonIndex(index);
}

void RSActionSheet::shown() {
  wasShown_ = true;
  strongSelf_ = shared_from_this();
}

void RSActionSheet::showFromToolbar(QWidget* toolbar) {
  // A sheet shows at most once; later show calls and null anchors are ignored.
  if (!sheet_ || !toolbar || wasShown_) return;
  sheet_->showAbove(toolbar);
  shown();
}

void RSActionSheet::showFromTabBar(QWidget* tabBar) {
  if (!sheet_ || !tabBar || wasShown_) return;
  sheet_->showAbove(tabBar);
  shown();
}

void RSActionSheet::showFromBarButtonItem(QAbstractButton* item, bool) {
  if (!sheet_ || !item || wasShown_) return;
  // The item's own rect is in the item's coordinates, so the sheet is anchored to the whole
  // button.
  sheet_->showFromRect(item, item->rect());
  shown();
}

void RSActionSheet::showFromRect(const QRect& rect, QWidget* view, bool) {
  if (!sheet_ || !view || wasShown_) return;
  sheet_->showFromRect(view, rect);
  shown();
}

void RSActionSheet::showInView(QWidget* view) {
  if (!sheet_ || !view || wasShown_) return;
  sheet_->showInView(view);
  shown();
}

void RSActionSheet::dismissSheetAnimated(bool) {
  if (sheet_) sheet_->dismiss(sheet_->cancelButtonIndex());
}

bool RSActionSheet::isVisible() const { return sheet_ && sheet_->isVisible(); }
