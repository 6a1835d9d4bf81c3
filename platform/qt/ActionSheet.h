// A list of choices with block handlers over a QMenu popup: an optional title
// line, a destructive choice in red at the top, the plain choices, and the
// cancel choice always last. Create it with new; it deletes itself once a
// showing has ended (after a choice or a dismissal). At most one handler runs
// per showing; a dismissal without a choice counts as the cancel choice.
#pragma once

#include <functional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

class QAction;
class QMenu;
class QWidget;

namespace kv::qt {

class ActionSheet : public QObject {
  Q_OBJECT

 public:
  // When a choice's handler runs: at the click, when the sheet is about to
  // go away, or once it has gone.
  enum class HandlerTiming { OnClick, WillDismiss, DidDismiss };

  explicit ActionSheet(const QString& title = {}, QObject* parent = nullptr);
  ~ActionSheet() override;

  // Each answers the choice's index (indices count in the order added).
  int addButton(const QString& title, std::function<void()> handler = {});
  int setDestructiveButton(const QString& title, std::function<void()> handler = {});
  int setCancelButton(const QString& title, std::function<void()> handler = {});
  // Makes an added choice the cancel one (shown last); -1 for none.
  void setCancelButtonIndex(int index);
  // Replaces the handler of a choice (null: the choice does nothing).
  void setHandler(int index, std::function<void()> handler);

  void setHandlerTiming(HandlerTiming timing) { timing_ = timing; }
  HandlerTiming handlerTiming() const { return timing_; }

  // Pops up just below rect (in view's coordinates).
  void showFromRect(QWidget* view, const QRect& rect);
  // Pops up centred over view.
  void showInView(QWidget* view);
  // Pops up just above bar (a tab bar or tool bar), centred on it.
  void showAbove(QWidget* bar);
  // Closes the sheet as if the choice with this index had been made (the
  // cancel choice by default); its handler runs at the will- or did-dismiss
  // point, never as a click.
  void dismiss(int buttonIndex = -2);

  bool isVisible() const;
  int numberOfButtons() const { return static_cast<int>(items_.size()); }
  int cancelButtonIndex() const { return cancelIndex_; }
  int destructiveButtonIndex() const { return destructiveIndex_; }
  QString buttonTitleAtIndex(int index) const;
  QMenu* menu() const;

 signals:
  void clicked(int buttonIndex);
  void willDismiss(int buttonIndex);
  void didDismiss(int buttonIndex);

 private:
  struct Item {
    QString title;
    std::function<void()> handler;
    QAction* action = nullptr;
  };
  int addItem(const QString& title, std::function<void()> handler);
  void build();
  void popupAt(QWidget* anchor, const QPoint& globalPos);
  void onTriggered(int index);
  void onAboutToHide();
  void settle();
  void runHandler(int index);

  QString title_;
  std::vector<Item> items_;
  int cancelIndex_ = -1;
  int destructiveIndex_ = -1;
  HandlerTiming timing_ = HandlerTiming::OnClick;
  QMenu* menu_ = nullptr;
  QPointer<QWidget> anchor_;
  bool shown_ = false;
  bool settling_ = false;  // the menu is going away; the choice may still come
  bool settled_ = false;   // the choice is fixed: later ones are ignored
  bool handlerRan_ = false;
  int chosen_ = -2;  // -2: nothing chosen yet
};

}  // namespace kv::qt
