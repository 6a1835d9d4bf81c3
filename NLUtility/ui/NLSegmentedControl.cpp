/*
 * Keeps one checkable tool button per segment, laid out left to right in a horizontal layout and
 * joined in an exclusive button group. The layout's order rules: after each insertion every button
 * is re-added to the group and given its position as id and in its object name, so checkedId
 * doubles as the selected index. Clicks reach valueChanged through the group's idClicked, and
 * restyle rounds only the outer corners of the row.
 */
#include "NLUtility/ui/NLSegmentedControl.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QToolButton>

NLSegmentedControl::NLSegmentedControl(const QStringList& titles, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)), layout_(new QHBoxLayout(this)) {
  setObjectName("segmentedControl");
  group_->setExclusive(true);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // idClicked comes for every click, also on the segment already checked.
  connect(group_, &QButtonGroup::idClicked, this, [this](int) { emit valueChanged(selectedSegmentIndex()); });
  for (const QString& t : titles) insertSegmentWithTitle(t, numberOfSegments());
}

int NLSegmentedControl::insertSegmentWithTitle(const QString& title, int index) {
  // An index out of range is pulled to the nearest end: with two segments, -5 inserts at 0 and 10
  // appends at 2, and the clamped value is returned.
  index = std::clamp(index, 0, numberOfSegments());
  auto* button = new QToolButton(this);
  button->setText(title);
  button->setCheckable(true);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  button->setCursor(Qt::PointingHandCursor);
  layout_->insertWidget(index, button);
  // Ids follow the visual order.
  const auto buttons = group_->buttons();
  // Emptying the group and re-adding in layout order lets every id be reassigned; the buttons
  // right of the insertion each shift up by one.
  for (QAbstractButton* b : buttons) group_->removeButton(b);
  group_->addButton(button);
  for (int i = 0; i < layout_->count(); ++i) {
    auto* b = qobject_cast<QToolButton*>(layout_->itemAt(i)->widget());
    if (b != button) group_->addButton(b);
    group_->setId(b, i);
    b->setObjectName(QStringLiteral("segment%1").arg(i));
  }
  restyle();
  return index;
}

int NLSegmentedControl::numberOfSegments() const { return layout_->count(); }

QString NLSegmentedControl::titleForSegmentAtIndex(int index) const {
  auto* b = segmentAt(index);
  return b ? b->text() : QString();
}

int NLSegmentedControl::selectedSegmentIndex() const { return group_->checkedId(); }

void NLSegmentedControl::setSelectedSegmentIndex(int index) {
  if (auto* b = segmentAt(index)) {
    b->setChecked(true);
  } else if (QAbstractButton* checked = group_->checkedButton()) {
    group_->setExclusive(false);
    checked->setChecked(false);
    group_->setExclusive(true);
  }
}

QToolButton* NLSegmentedControl::segmentAt(int index) const {
  if (index < 0 || index >= layout_->count()) return nullptr;
  return qobject_cast<QToolButton*>(layout_->itemAt(index)->widget());
}

void NLSegmentedControl::restyle() {
  const int n = numberOfSegments();
  for (int i = 0; i < n; ++i) {
    // With three segments the first gets 6 px on its left corners, the last 6 px on its right, the
    // middle none; a single segment gets both sides. Later segments drop their left border so
    // neighbours do not draw a double line.
    const QString radius = QStringLiteral(
                               "border-top-left-radius: %1px; border-bottom-left-radius: %1px;"
                               "border-top-right-radius: %2px; border-bottom-right-radius: %2px;")
                               .arg(i == 0 ? 6 : 0)
                               .arg(i == n - 1 ? 6 : 0);
    segmentAt(i)->setStyleSheet(
        "QToolButton { color: rgb(36,159,255); background: white; border: 1px solid rgb(36,159,255);"
        "  padding: 4px 12px; font-size: 13px; " +
        radius + (i > 0 ? " border-left: none;" : "") +
        " }"
        "QToolButton:checked { color: white; background: rgb(36,159,255); }"
        "QToolButton:pressed { background: rgb(200,228,255); }");
  }
}
