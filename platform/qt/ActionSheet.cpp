/*
 * Collects choices in items_ and builds the QMenu only at the first showing, after which the
 * layout no longer changes. A showing ends in steps: aboutToHide starts settling and defers settle
 * by a zero timer. A click's triggered signal arriving in between still records the choice. settle
 * fixes the choice (cancel when none) and runs the handler by timing, and a second zero timer
 * emits didDismiss and deletes the sheet. chosen_, settling_, settled_ and handlerRan_ carry these
 * steps.
 */
#include "platform/qt/ActionSheet.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QStyleOptionMenuItem>
#include <QTimer>
#include <QWidget>
#include <QWidgetAction>

namespace kv::qt {

namespace {

// Same value as chosen_'s initial one and dismiss's default argument; all three mean no choice has
// been made.
constexpr int kNoChoice = -2;

// Paints the destructive choice in red.
class SheetMenu : public QMenu {
 public:
  using QMenu::QMenu;

 protected:
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
    QMenu::initStyleOption(option, action);
    // Only build sets this property, on the destructive choice's action; the red goes into three
    // palette roles so it shows whichever of them the style draws item text with.
    if (action && action->property("kvDestructive").toBool()) {
      const QColor red(214, 48, 49);
      option->palette.setColor(QPalette::Text, red);
      option->palette.setColor(QPalette::WindowText, red);
      option->palette.setColor(QPalette::ButtonText, red);
    }
  }
};

}  // namespace

ActionSheet::ActionSheet(const QString& title, QObject* parent) : QObject(parent), title_(title) {
  setObjectName("actionSheetController");
}

// The menu is made without a parent, so the sheet frees it here; build keeps WA_DeleteOnClose off
// so hiding never deletes it first.
ActionSheet::~ActionSheet() { delete menu_; }

int ActionSheet::addItem(const QString& title, std::function<void()> handler) {
  items_.push_back(Item{title, std::move(handler), nullptr});
  return static_cast<int>(items_.size()) - 1;
}

int ActionSheet::addButton(const QString& title, std::function<void()> handler) {
  return addItem(title, std::move(handler));
}

int ActionSheet::setDestructiveButton(const QString& title, std::function<void()> handler) {
  destructiveIndex_ = addItem(title, std::move(handler));
  return destructiveIndex_;
}

int ActionSheet::setCancelButton(const QString& title, std::function<void()> handler) {
  cancelIndex_ = addItem(title, std::move(handler));
  return cancelIndex_;
}

void ActionSheet::setCancelButtonIndex(int index) {
  if (menu_) return;  // the layout is fixed once shown
  // An index outside the added choices clears the cancel choice: with three choices, 3 or -5 give
  // -1.
  cancelIndex_ = index >= 0 && index < numberOfButtons() ? index : -1;
}

void ActionSheet::setHandler(int index, std::function<void()> handler) {
  if (index >= 0 && index < numberOfButtons()) items_[static_cast<size_t>(index)].handler = std::move(handler);
}

QString ActionSheet::buttonTitleAtIndex(int index) const {
  if (index < 0 || index >= numberOfButtons()) return {};
  return items_[static_cast<size_t>(index)].title;
}

QMenu* ActionSheet::menu() const { return menu_; }

bool ActionSheet::isVisible() const { return shown_ && !settling_ && menu_ && menu_->isVisible(); }

void ActionSheet::build() {
  if (menu_) return;
  menu_ = new SheetMenu();
  menu_->setObjectName("actionSheet");
  menu_->setAttribute(Qt::WA_DeleteOnClose, false);
  menu_->setStyleSheet(
      "QMenu#actionSheet { padding: 4px 0px; }"
      "QMenu#actionSheet::item { padding: 7px 28px 7px 20px; }"
      // The current choice (keyboard or pointer) must be plain to see: with
      // an item rule of its own the menu draws no highlight by itself.
      "QMenu#actionSheet::item:selected { background: rgb(36, 159, 255); color: white; }"
      "QMenu#actionSheet::separator { height: 1px; margin: 4px 0px; background: palette(midlight); }");
  QFont f = menu_->font();
  f.setPixelSize(14);
  menu_->setFont(f);
  if (!title_.isEmpty()) {
    auto* label = new QLabel(title_);
    label->setObjectName("actionSheetTitle");
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setContentsMargins(20, 6, 20, 6);
    label->setStyleSheet("color: palette(placeholder-text); font-size: 12px;");
    auto* titleAction = new QWidgetAction(menu_);
    titleAction->setDefaultWidget(label);
    titleAction->setEnabled(false);
    menu_->addAction(titleAction);
    menu_->addSeparator();
  }
  // The connection captures the position in items_, so onTriggered gets the index the caller was
  // given, not the row in the menu.
  auto add = [this](int index) {
    Item& item = items_[static_cast<size_t>(index)];
    item.action = menu_->addAction(item.title);
    item.action->setObjectName(item.title);
    if (index == destructiveIndex_) item.action->setProperty("kvDestructive", true);
    connect(item.action, &QAction::triggered, this, [this, index] { onTriggered(index); });
  };
  // Menu order is destructive first, the rest in added order, then cancel: choices Delete
  // (destructive), Share, Cancel give Delete, Share, a separator, Cancel; a lone cancel choice
  // gets no separator.
  if (destructiveIndex_ >= 0) add(destructiveIndex_);
  for (int i = 0; i < numberOfButtons(); ++i)
    if (i != destructiveIndex_ && i != cancelIndex_) add(i);
  if (cancelIndex_ >= 0) {
    if (numberOfButtons() > 1) menu_->addSeparator();
    add(cancelIndex_);
  }
  connect(menu_, &QMenu::aboutToHide, this, &ActionSheet::onAboutToHide);
}

void ActionSheet::popupAt(QWidget* anchor, const QPoint& globalPos) {
  if (shown_) return;  // one showing per sheet
  build();
  shown_ = true;
  anchor_ = anchor;
  if (anchor)
    connect(anchor, &QObject::destroyed, this, [this] {
      if (menu_ && menu_->isVisible()) menu_->hide();
    });
  menu_->popup(globalPos);
}

void ActionSheet::showFromRect(QWidget* view, const QRect& rect) {
  if (!view) return;
  popupAt(view, view->mapToGlobal(rect.bottomLeft() + QPoint(0, 1)));
}

void ActionSheet::showInView(QWidget* view) {
  if (!view) return;
  build();
  // build ran first so the size hint covers the real items: a 200×120 menu over a view centred at
  // (500, 400) pops up at (400, 340).
  const QSize size = menu_->sizeHint();
  const QPoint centre = view->mapToGlobal(view->rect().center());
  popupAt(view, centre - QPoint(size.width() / 2, size.height() / 2));
}

void ActionSheet::showAbove(QWidget* bar) {
  if (!bar) return;
  build();
  const QSize size = menu_->sizeHint();
  const QPoint top = bar->mapToGlobal(QPoint(bar->width() / 2, 0));
  popupAt(bar, top - QPoint(size.width() / 2, size.height()));
}

void ActionSheet::dismiss(int buttonIndex) {
  if (!shown_ || settling_ || chosen_ != kNoChoice) return;
  // Setting chosen_ first makes a triggered signal still in flight lose, so the handler never runs
  // on the click path.
  chosen_ = buttonIndex == -2 ? cancelIndex_ : buttonIndex;
  // Without a visible menu no aboutToHide will come, so the settling is started directly.
  if (menu_->isVisible()) menu_->hide();
  else onAboutToHide();
}

void ActionSheet::onTriggered(int index) {
  // A click hides the menu before Qt reports the choice: a choice that comes
  // after aboutToHide but before the showing has settled is the one made.
  if (chosen_ != kNoChoice || settled_) return;
  chosen_ = index;
  emit clicked(index);
  // handlerRan_ keeps settle from running this handler a second time.
  if (timing_ == HandlerTiming::OnClick) runHandler(index);
  if (menu_->isVisible()) menu_->hide();
}

void ActionSheet::onAboutToHide() {
  if (settling_) return;
  settling_ = true;
  // A click hides the menu before it triggers the action, so the choice is
  // only known once the current event is done.
  QTimer::singleShot(0, this, &ActionSheet::settle);
}

void ActionSheet::settle() {
  settled_ = true;
  // Reaching here with no choice means a dismissal without a click, counted as the cancel choice;
  // with no cancel choice that is -1 and runHandler runs nothing.
  if (chosen_ == kNoChoice) chosen_ = cancelIndex_;
  const int index = chosen_;
  if (timing_ != HandlerTiming::DidDismiss) runHandler(index);
  emit willDismiss(index);
  // The second zero timer lets willDismiss receivers finish before didDismiss; deleteLater then
  // frees the sheet and, through the destructor, its menu.
  QTimer::singleShot(0, this, [this, index] {
    if (timing_ == HandlerTiming::DidDismiss) runHandler(index);
    emit didDismiss(index);
    deleteLater();
  });
}

void ActionSheet::runHandler(int index) {
  if (handlerRan_) return;
  handlerRan_ = true;
  if (index < 0 || index >= numberOfButtons()) return;
  // The copy keeps the handler alive even if it replaces itself through setHandler.
  auto handler = items_[static_cast<size_t>(index)].handler;
  if (handler) handler();
}

}  // namespace kv::qt
