#include "platform/qt/AlertView.h"

#include <algorithm>
#include <memory>

#include <QAbstractButton>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>

namespace kv::qt {

namespace {

// A title bar's icon, buttons and margins, beside the title itself.
constexpr int kTitleBarRoom = 160;
// Narrower looks like a tooltip rather than a question.
constexpr int kMinimumWidth = 300;

}  // namespace

QMessageBox* AlertView::show(QWidget* parent, const QString& title, const QString& message,
                             const QString& cancelButtonTitle, const QStringList& otherButtonTitles,
                             std::function<void(int)> onDismiss) {
  auto* box = new QMessageBox(parent);
  box->setObjectName("alertView");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  box->setIcon(QMessageBox::NoIcon);
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(title.isEmpty() ? QStringLiteral(" ") : title);
  if (title.isEmpty()) {
    box->setText(message);
  } else {
    box->setText(title);
    box->setInformativeText(message);
    // The title line is the box's main text; the message sits below it.
    box->setStyleSheet("QLabel#qt_msgbox_label { font-weight: bold; }");
  }

  // The window manager's title bar shows the title beside its own icon and
  // buttons; a box sized for its few words and buttons would cut the title
  // there. The box works out its own size at every showing, from its text's
  // least width: that width is where the room is asked for.
  if (auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
    QFont titleFont = box->font();
    titleFont.setBold(true);
    const int wanted =
        std::max(QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + kTitleBarRoom, kMinimumWidth);
    int around = box->contentsMargins().left() + box->contentsMargins().right();
    if (box->layout()) around += box->layout()->contentsMargins().left() + box->layout()->contentsMargins().right();
    label->setMinimumWidth(wanted - around);
  }

  int index = 0;
  QPushButton* cancel = nullptr;
  if (!cancelButtonTitle.isEmpty()) {
    cancel = box->addButton(cancelButtonTitle, QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("alertButton%1").arg(index));
    cancel->setProperty("alertIndex", index++);
    box->setEscapeButton(cancel);
  }
  QPushButton* first = nullptr;
  for (const QString& t : otherButtonTitles) {
    QPushButton* b = box->addButton(t, QMessageBox::AcceptRole);
    b->setObjectName(QStringLiteral("alertButton%1").arg(index));
    b->setProperty("alertIndex", index++);
    if (!first) first = b;
  }
  // Return takes the cancel button, the one choice that changes nothing; a
  // sign-out or a "don't ask again" is only ever chosen on purpose.
  box->setDefaultButton(cancel ? cancel : first);

  struct State {
    int clicked = -2;
    bool done = false;
    std::function<void(int)> onDismiss;
  };
  auto state = std::make_shared<State>();
  state->onDismiss = std::move(onDismiss);
  const int cancelIndex = cancel ? 0 : -1;

  QObject::connect(box, &QMessageBox::buttonClicked, box, [state](QAbstractButton* b) {
    bool ok = false;
    const int i = b ? b->property("alertIndex").toInt(&ok) : -1;
    if (ok) state->clicked = i;
  });
  QObject::connect(box, &QMessageBox::finished, box, [state, cancelIndex](int) {
    if (state->done) return;
    state->done = true;
    const int index = state->clicked >= -1 ? state->clicked : cancelIndex;
    auto fn = std::move(state->onDismiss);
    if (fn) fn(index);
  });
  box->open();
  return box;
}

}  // namespace kv::qt
