// An alert with a block callback over a window-modal QMessageBox opened with
// open(): the caller's event loop keeps running (recorder reports are never
// handled inside a nested loop under the dialog).
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

class QMessageBox;
class QWidget;

namespace kv::qt {

class AlertView {
 public:
  // Shows the alert and returns at once. Button indices: the cancel button
  // is 0, the others follow in order (with no cancel title the others start
  // at 0). onDismiss runs exactly once with the index of the button that
  // closed the box (Escape and closing the window count as cancel; without a
  // cancel button Escape takes a lone button, and -1 is reported when the box
  // is closed in another way); the box then deletes itself. Return takes the
  // cancel button (without one, the first button): a risky choice is never
  // the default. The buttons are
  // named "alertButton<index>", the box "alertView".
  static QMessageBox* show(QWidget* parent, const QString& title, const QString& message,
                           const QString& cancelButtonTitle, const QStringList& otherButtonTitles,
                           std::function<void(int buttonIndex)> onDismiss);
};

}  // namespace kv::qt
