// View, label and storyboard helpers on real widgets.
#include <QLabel>
#include <QVBoxLayout>

#include "NLUtility/ui/NLStoryboard.h"
#include "NLUtility/ui/NLViewHelper.h"
#include "tests/support/qt/GuiTest.h"

using kv::test::GuiTest;

TEST_F(GuiTest, ConstraintValuesChangeOnlyAWidgetsOwnFixedSize) {
  QWidget box;
  auto* layout = new QVBoxLayout(&box);
  auto* fixed = new QWidget;
  fixed->setFixedHeight(1);
  auto* free = new QWidget;
  layout->addWidget(fixed);
  layout->addWidget(free);
  box.resize(100, 100);
  box.show();

  // Only a widget whose height is fixed has a height constraint of its own: 0.5 still gives at
  // least 1 pixel, and 7.6 rounds to 8.
  EXPECT_TRUE(NLViewHelper::updateConstraintHeightValue(fixed, 0.5));
  EXPECT_EQ(fixed->minimumHeight(), 1);  // a hairline stays at least one pixel
  EXPECT_TRUE(NLViewHelper::updateConstraintHeightValue(fixed, 7.6));
  EXPECT_EQ(fixed->maximumHeight(), 8);

  const QSize before = free->minimumSize();
  // The free widget has no fixed height and the fixed one no fixed width, so both calls report
  // false and change nothing.
  EXPECT_FALSE(NLViewHelper::updateConstraintHeightValue(free, 20));
  EXPECT_FALSE(NLViewHelper::updateConstraintWidthValue(fixed, 20));  // only its height is its own
  EXPECT_EQ(free->minimumSize(), before);
  EXPECT_FALSE(NLViewHelper::updateConstraintHeightValue(nullptr, 1));
}

TEST_F(GuiTest, FrameHelpersApplyTheRectangleOperations) {
  QWidget parent;
  parent.setGeometry(50, 50, 300, 200);
  auto* child = new QWidget(&parent);
  child->setGeometry(10, 20, 100, 40);

  NLViewHelper::frameMoveByXDeltaYDelta(child, 5, -5);
  EXPECT_EQ(child->geometry(), QRect(15, 15, 100, 40));
  NLViewHelper::frameResizeByWidthDelta(child, 2.5);  // rounded half away from zero
  // 100 + 2.5 = 102.5 becomes 103.
  EXPECT_EQ(child->geometry(), QRect(15, 15, 103, 40));
  NLViewHelper::frameResizeToSize(child, {60, 30});
  NLViewHelper::frameMoveToX(child, 0);
  EXPECT_EQ(child->geometry(), QRect(0, 15, 60, 30));

  // Centred in the parent's own area, not offset by where the parent sits.
  NLViewHelper::frameCenterInParent(child);
  // x = (300 - 60) / 2 = 120 and y = (200 - 30) / 2 = 85.
  EXPECT_EQ(child->geometry(), QRect(120, 85, 60, 30));
  NLViewHelper::frameMoveToXY(child, 0, 0);
  NLViewHelper::frameCenterHorizontallyInParent(child);
  EXPECT_EQ(child->geometry().topLeft(), QPoint(120, 0));
  NLViewHelper::frameCenterVerticallyInParent(child);
  EXPECT_EQ(child->geometry().topLeft(), QPoint(120, 85));

  QWidget orphan;
  orphan.setGeometry(5, 5, 10, 10);
  // Without a parent there is nothing to centre in, so the geometry stays as it was.
  NLViewHelper::frameCenterInParent(&orphan);
  EXPECT_EQ(orphan.geometry(), QRect(5, 5, 10, 10));
}

TEST_F(GuiTest, LabelDefaultTextIsShownForNoTextAndNothingIsMarkup) {
  QLabel label;
  struct Case {
    std::optional<QString> text;
    QString shown;
  } cases[] = {
      {QString("Alice"), "Alice"},
      {QString(), "Unknown"},
      {std::nullopt, "Unknown"},
      {QString("<b>bold</b>"), "<b>bold</b>"},
  };
  for (const auto& c : cases) {
    // A null QString and an absent value both show the default, and markup is shown literally
    // because the format is forced to plain text.
    NLLabelHelper::setText(&label, c.text, "Unknown");
    EXPECT_EQ(label.text(), c.shown);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
  }
}

TEST(Storyboard, FactoriesByStoryboardAndIdentifier) {
  int made = 0;
  NLStoryboard::registerController("Login", NLStoryboard::kInitialControllerID, [&] {
    ++made;
    auto* w = new QWidget;
    w->setObjectName("first");
    return w;
  });
  NLStoryboard::registerController("Login", "other", [] { return new QLabel; });

  auto board = NLStoryboard::storyboardWithName("Login");
  // The caller owns each widget a factory returns; the initial controller is the one registered
  // under kInitialControllerID.
  std::unique_ptr<QWidget> first(board.initialController());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->objectName(), "first");
  std::unique_ptr<QWidget> other(board.controllerByID("other"));
  EXPECT_TRUE(qobject_cast<QLabel*>(other.get()));
  EXPECT_EQ(NLStoryboard::storyboardWithName("Main_iPhone").initialController(), nullptr);
  EXPECT_EQ(board.controllerByID("missing"), nullptr);
  // The counting factory ran exactly once, for the single initialController call.
  EXPECT_EQ(made, 1);

  NLStoryboard::unregisterStoryboard("Login");
  // Unregistering also empties the handle obtained earlier, so a board looks its factories up at
  // call time.
  EXPECT_EQ(board.initialController(), nullptr);
}
