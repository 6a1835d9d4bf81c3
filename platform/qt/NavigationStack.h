// A stack of screens under a header bar: a back button on the left, the top
// screen's title in the middle and one item per screen on the right. Screens
// are owned by the stack; popped ones are deleted with deleteLater. Escape,
// Alt+Left and Backspace go back like the back button while the focus is in
// the stack; keyboard focus moves into a pushed screen and returns to where
// it was when that screen is popped.
#pragma once

#include <QHash>
#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QLabel;
class QStackedWidget;
class QShortcut;
class QToolButton;

namespace kv::qt {

class NavigationStack : public QWidget {
  Q_OBJECT

 public:
  explicit NavigationStack(QWidget* parent = nullptr);
  ~NavigationStack() override;

  // Puts screen on top (the first one is the root, without a back button).
  void push(QWidget* screen, const QString& title, bool animated = false);
  // Removes the top screen unless it is the root.
  void pop();
  void popToRoot();
  // item shows in the header's right slot while screen is on top; the stack
  // takes ownership, a later item for the same screen replaces it, null
  // removes it.
  void setRightItem(QWidget* screen, QAbstractButton* item);
  QAbstractButton* rightItem(QWidget* screen) const;
  void setTitle(QWidget* screen, const QString& title);
  QString title(QWidget* screen) const;

  QWidget* topScreen() const;
  QWidget* screenAt(int index) const;
  int count() const;
  QWidget* headerBar() const { return header_; }

 signals:
  void topScreenChanged(QWidget* top);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refreshHeader();
  void layoutHeader();
  void removeScreen(QWidget* screen);
  void focusInto(QWidget* screen);

  QWidget* header_;
  QToolButton* back_;
  QLabel* title_;
  QStackedWidget* stack_;
  QPointer<QWidget> lastTop_;
  bool batching_ = false;
  QList<QShortcut*> backKeys_;
  QHash<QWidget*, QPointer<QWidget>> returnFocus_;
  QHash<QWidget*, QString> titles_;
  QHash<QWidget*, QPointer<QAbstractButton>> rightItems_;
};

}  // namespace kv::qt
