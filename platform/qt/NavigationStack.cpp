/*
 * A header bar over a QStackedWidget used as a stack of screens: the last widget added is the top
 * and is made current. Each screen's title, right-side button and widget to refocus on pop live in
 * tables keyed by the screen, cleared by removeScreen or the screen's destroyed signal. Every
 * change of top goes through refreshHeader, which sets the back button, back keys and right items,
 * then places the header's children by hand in layoutHeader.
 */
#include "platform/qt/NavigationStack.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/qt/Localized.h"

namespace kv::qt {

namespace {
constexpr int kHeaderHeight = 44;
constexpr int kSideMargin = 8;
}  // namespace

NavigationStack::NavigationStack(QWidget* parent) : QWidget(parent) {
  setObjectName("navigationStack");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  header_ = new QWidget(this);
  header_->setObjectName("navHeader");
  header_->setAttribute(Qt::WA_StyledBackground);
  header_->setFixedHeight(kHeaderHeight);
  header_->setStyleSheet(
      "#navHeader { background-color: rgb(34, 41, 44); }"
      "#navHeader QLabel#navTitle { color: white; font-size: 17px; font-weight: bold; }"
      "#navHeader QToolButton, #navHeader QPushButton { color: white; background: transparent;"
      "  border: none; font-size: 15px; padding: 4px 6px; }"
      "#navHeader QToolButton:hover, #navHeader QPushButton:hover { color: rgb(36, 159, 255); }"
      "#navHeader QToolButton:pressed, #navHeader QPushButton:pressed { color: rgb(160, 200, 230); }"
      "#navHeader QToolButton:disabled, #navHeader QPushButton:disabled { color: rgb(120, 128, 132); }");
  // The header has no layout; layoutHeader places its children, so it must run again whenever the
  // header's size or style changes.
  header_->installEventFilter(this);

  back_ = new QToolButton(header_);
  back_->setObjectName("navBack");
  back_->setCursor(Qt::PointingHandCursor);
  back_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  back_->hide();
  back_->setToolTip(localizedText("Back (Esc)"));
  connect(back_, &QToolButton::clicked, this, &NavigationStack::pop);
  // The keys a desktop user goes back with; a text field keeps Backspace
  // for itself (it claims the key first).
  for (const QKeySequence& key :
       {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::ALT | Qt::Key_Left), QKeySequence(Qt::Key_Backspace)}) {
    auto* shortcut = new QShortcut(key, this);
    // The shortcuts fire only while focus is inside this widget, and stay off until refreshHeader
    // finds a screen to go back to.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    shortcut->setEnabled(false);
    connect(shortcut, &QShortcut::activated, this, &NavigationStack::pop);
    backKeys_.push_back(shortcut);
  }

  title_ = new QLabel(header_);
  title_->setObjectName("navTitle");
  title_->setTextFormat(Qt::PlainText);
  title_->setAlignment(Qt::AlignCenter);

  stack_ = new QStackedWidget(this);
  stack_->setObjectName("navStack");
  layout->addWidget(header_);
  layout->addWidget(stack_, 1);

  // Pushing, and removing the current screen, change the current index; each change refreshes the
  // header.
  connect(stack_, &QStackedWidget::currentChanged, this, [this] { refreshHeader(); });
}

NavigationStack::~NavigationStack() {
  // The screens die with the base class, after this object's tables.
  disconnect(stack_, nullptr, this, nullptr);
  for (QObject* child : stack_->children()) disconnect(child, nullptr, this, nullptr);
}

void NavigationStack::push(QWidget* screen, const QString& title, bool animated) {
  if (!screen || stack_->indexOf(screen) >= 0) return;
  titles_.insert(screen, title);
  // Covers a screen deleted by other code; removeScreen drops this connection first for the
  // screens it removes itself.
  connect(screen, &QObject::destroyed, this, [this, screen] {
    titles_.remove(screen);
    returnFocus_.remove(screen);
    // The stack drops the widget right after this and then refreshes.
    if (auto item = rightItems_.take(screen)) item->deleteLater();
  });
  // Keyboard focus follows the screen and comes back to where it was when
  // the screen is popped.
  QWidget* focus = QApplication::focusWidget();
  // Only focus inside an already shown screen is recorded, so the root screen records nothing.
  if (stack_->count() > 0 && focus && stack_->isAncestorOf(focus)) returnFocus_.insert(screen, focus);
  stack_->addWidget(screen);
  stack_->setCurrentWidget(screen);
  // The root screen, or one pushed while the stack is hidden, leaves focus where it is.
  if (stack_->count() > 1 && stack_->isVisible()) focusInto(screen);
  // Slides in from the right edge, x from the stack's width to 0 over 250 ms; skipped for the root
  // and for a stack with no width yet.
  if (animated && stack_->count() > 1 && stack_->width() > 0) {
    auto* slide = new QPropertyAnimation(screen, "pos", screen);
    slide->setDuration(250);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide->setStartValue(QPoint(stack_->width(), 0));
    slide->setEndValue(QPoint(0, 0));
    slide->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void NavigationStack::focusInto(QWidget* screen) {
  // The first widget of the screen that takes Tab focus, else the back button.
  QWidget* target = nullptr;
  // The walk starts after the screen and stops once the chain wraps back to it or ends; widgets
  // outside the screen are skipped.
  for (QWidget* w = screen->nextInFocusChain(); w && w != screen; w = w->nextInFocusChain()) {
    if (!screen->isAncestorOf(w)) continue;
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(screen) && w->isEnabled()) {
      target = w;
      break;
    }
  }
  if (!target && back_->isVisibleTo(this)) target = back_;
  if (target) target->setFocus(Qt::OtherFocusReason);
}

void NavigationStack::removeScreen(QWidget* screen) {
  disconnect(screen, nullptr, this, nullptr);
  titles_.remove(screen);
  returnFocus_.remove(screen);
  // Hidden at once because deleteLater frees it only once control is back in the event loop.
  if (auto item = rightItems_.take(screen)) {
    item->hide();
    item->deleteLater();
  }
  // Removal may change the current index and refresh the header, after the tables above are
  // cleared; the screen is freed later so a pop from its own signal handler does not free it
  // mid-call.
  stack_->removeWidget(screen);
  screen->hide();
  screen->deleteLater();
}

void NavigationStack::pop() {
  if (stack_->count() <= 1) return;
  QWidget* top = stack_->widget(stack_->count() - 1);
  // Read before removeScreen erases the entry; the QPointer turns null if that widget was deleted
  // meanwhile.
  QPointer<QWidget> back = returnFocus_.value(top);
  const bool hadFocus = top->isAncestorOf(QApplication::focusWidget()) || back_->hasFocus();
  removeScreen(top);
  // Focus moves only when it was on the removed screen or the back button; focus elsewhere is left
  // alone.
  if (!hadFocus) return;
  if (back && back->isVisible()) back->setFocus(Qt::OtherFocusReason);
  else if (QWidget* now = topScreen()) focusInto(now);
}

void NavigationStack::popToRoot() {
  if (stack_->count() <= 1) return;
  // One top change for the whole unwinding, not one per screen.
  batching_ = true;
  while (stack_->count() > 1) removeScreen(stack_->widget(stack_->count() - 1));
  // For four screens this removes three and emits topScreenChanged once, with the root.
  batching_ = false;
  refreshHeader();
}

void NavigationStack::setRightItem(QWidget* screen, QAbstractButton* item) {
  if (!screen) return;
  // Passing the current item again keeps it; a null item only clears the screen's entry.
  if (auto old = rightItems_.take(screen); old && old != item) {
    old->hide();
    old->deleteLater();
  }
  if (item) {
    item->setParent(header_);
    item->setCursor(Qt::PointingHandCursor);
    rightItems_.insert(screen, item);
  }
  refreshHeader();
}

QAbstractButton* NavigationStack::rightItem(QWidget* screen) const { return rightItems_.value(screen).data(); }

void NavigationStack::setTitle(QWidget* screen, const QString& title) {
  if (!titles_.contains(screen)) return;
  titles_[screen] = title;
  refreshHeader();
}

QString NavigationStack::title(QWidget* screen) const { return titles_.value(screen); }

QWidget* NavigationStack::topScreen() const { return stack_->count() ? stack_->widget(stack_->count() - 1) : nullptr; }

QWidget* NavigationStack::screenAt(int index) const { return stack_->widget(index); }

int NavigationStack::count() const { return stack_->count(); }

void NavigationStack::refreshHeader() {
  if (batching_) return;
  QWidget* top = topScreen();
  // Whatever widget the stack showed after a removal, the last one added is made current.
  if (top && stack_->currentWidget() != top) stack_->setCurrentWidget(top);
  title_->setText(top ? titles_.value(top) : QString());
  // One rule on every screen: the back button reads "Back" (the previous
  // screen's title would come and go with its length and the bar's width).
  const bool canGoBack = stack_->count() > 1;
  if (canGoBack) {
    back_->setText(QStringLiteral("\u2039 ") + localizedText("Back"));
    back_->show();
  } else {
    back_->hide();
  }
  for (QShortcut* key : backKeys_) key->setEnabled(canGoBack);
  for (auto it = rightItems_.cbegin(); it != rightItems_.cend(); ++it)
    if (it.value()) it.value()->setVisible(it.key() == top);
  layoutHeader();
  if (top != lastTop_) {
    lastTop_ = top;
    emit topScreenChanged(top);
  }
}

void NavigationStack::layoutHeader() {
  const int w = header_->width();
  const int h = header_->height();
  int left = 0;
  if (back_->isVisibleTo(header_)) {
    back_->ensurePolished();
    back_->adjustSize();
    back_->move(kSideMargin, (h - back_->height()) / 2);
    left = kSideMargin + back_->width();
  }
  int right = 0;
  if (auto item = rightItems_.value(topScreen())) {
    item->adjustSize();
    item->move(w - kSideMargin - item->width(), (h - item->height()) / 2);
    item->raise();
    right = kSideMargin + item->width();
  }
  // The title stays centred on the bar and gives way to the side items.
  title_->ensurePolished();
  const QString text = titles_.value(topScreen());
  // Equal room on both sides keeps the title centred: in a 400-pixel bar with a 60-pixel back
  // button (left 68) and a 50-pixel right item (right 58), side is 76 and the title spans 248
  // pixels.
  const int side = std::max(left, right) + kSideMargin;
  const int titleWidth = std::max(0, w - 2 * side);
  title_->setGeometry(side, 0, titleWidth, h);
  // Replaces the full title set in refreshHeader with one elided to the room left; the tooltip
  // carries the full text only when it was cut.
  title_->setText(title_->fontMetrics().elidedText(text, Qt::ElideRight, titleWidth));
  title_->setToolTip(title_->text() == text ? QString() : text);
}

bool NavigationStack::eventFilter(QObject* watched, QEvent* event) {
  if (watched == header_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
                             event->type() == QEvent::StyleChange || event->type() == QEvent::Polish))
    layoutHeader();
  return QWidget::eventFilter(watched, event);
}

}  // namespace kv::qt
