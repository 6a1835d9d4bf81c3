// An action sheet with a block per button, over the Qt layer's ActionSheet.
// Make one with init()/initWithTitle(); while shown it keeps itself alive, so
// the caller may drop its reference. Button indices count in the order the
// buttons were added.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QPointer>
#include <QRect>
#include <QString>

#include "platform/qt/ActionSheet.h"

class QAbstractButton;
class QWidget;

class RSActionSheet : public std::enable_shared_from_this<RSActionSheet> {
 public:
  using Handler = std::function<void()>;

  static std::shared_ptr<RSActionSheet> init();
  static std::shared_ptr<RSActionSheet> initWithTitle(const QString& title);
  ~RSActionSheet();

  // When a button's handler runs: 0 on the click, 1 when the sheet is about
  // to go, 2 once it has gone.
  uint64_t buttonHandlerType() const { return buttonHandlerType_; }
  void setButtonHandlerType(uint64_t type) { buttonHandlerType_ = type; }

  int addButtonWithTitle(const QString& title, Handler handler);
  int addCancelButtonWithTitle(const QString& title, Handler handler);
  int addDestructiveButtonWithTitle(const QString& title, Handler handler);
  // Stores the handler under the index; an empty handler stores nothing.
  void storeHandler(Handler handler, int index);
  void invokeHandlerForButtonAtIndex(int index);
  void setCancelButtonIndex(int index);

  void showFromToolbar(QWidget* toolbar);
  void showFromTabBar(QWidget* tabBar);
  void showFromBarButtonItem(QAbstractButton* item, bool animated);
  void showFromRect(const QRect& rect, QWidget* view, bool animated);
  void showInView(QWidget* view);
  // Closes the sheet as its cancel button would (handler types 1 and 2 run
  // the cancel handler).
  void dismissSheetAnimated(bool animated);
  bool isVisible() const;

  kv::qt::ActionSheet* actionSheet() const { return sheet_; }

 private:
  RSActionSheet() = default;
  void wire(const QString& title);
  void shown();

  uint64_t buttonHandlerType_ = 0;
  QPointer<kv::qt::ActionSheet> sheet_;
  std::map<int, Handler> buttonActions_;
  std::shared_ptr<RSActionSheet> strongSelf_;
  bool wasShown_ = false;
};
