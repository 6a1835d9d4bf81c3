/*
 * Tests ProgressHUD, an overlay laid over a view. In the mode showHUDAddedTo gives it, it swallows
 * the covered view's mouse and key input, while Text and CustomView modes let input through.
 * Static helpers show an overlay on a view and hide either one overlay or all overlays that are
 * direct children of a view, returning what they did. Hiding may wait a delay; afterwards the
 * completion block runs once and the overlay deletes itself. The fixture builds a window with a
 * panel holding a field and a default button and counts clicks and Return presses, so tests can
 * see whether input got through.
 */
#include "platform/qt/ProgressHUD.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "tests/support/qt/GuiTest.h"

namespace {

using namespace std::chrono_literals;
using kv::qt::ProgressHUD;
using kv::test::qtWaitUntil;

// A window with a panel holding a text field and a button, like a sign-in form.
class ProgressHUDTest : public kv::test::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    window = new QWidget;
    window->resize(360, 480);
    auto* outer = new QVBoxLayout(window);
    panel = new QWidget(window);
    outer->addWidget(panel);
    auto* layout = new QVBoxLayout(panel);
    field = new QLineEdit(panel);
    button = new QPushButton("Sign In", panel);
    // As the default button, it would be clicked by Return in the window, so a zero count shows
    // the overlay held that key back as well.
    button->setDefault(true);
    layout->addWidget(field);
    layout->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    QObject::connect(field, &QLineEdit::returnPressed, [this] { ++returns; });
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }
  void TearDown() override {
    delete window;
    GuiTest::TearDown();
  }

  QWidget* window = nullptr;
  QWidget* panel = nullptr;
  QLineEdit* field = nullptr;
  QPushButton* button = nullptr;
  int clicks = 0;
  int returns = 0;
};

TEST_F(ProgressHUDTest, IndicatorSwallowsClicksAndKeysOfTheCoveredViewUntilHidden) {
  button->setFocus();
  QPointer<ProgressHUD> hud = ProgressHUD::showHUDAddedTo(panel, false);
  ASSERT_TRUE(hud);
  EXPECT_EQ(hud->objectName(), "progressHUD");
  EXPECT_TRUE(hud->blocksInput());
  // The overlay exactly covers its view.
  EXPECT_EQ(hud->geometry(), panel->rect());

  QTest::mouseClick(button, Qt::LeftButton);
  QTest::keyClick(button, Qt::Key_Return);
  QTest::keyClick(button, Qt::Key_Space);
  QTest::keyClick(field, Qt::Key_Return);
  QTest::keyClicks(field, "abc");
  // Whatever has the focus now (the overlay) eats Enter and Tab as well.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(returns, 0);
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_FALSE(button->hasFocus());
  EXPECT_FALSE(field->hasFocus());

  // One overlay was on the panel, so the count is 1.
  EXPECT_EQ(ProgressHUD::hideAllHUDsForView(panel, false), 1);
  // blocksInput drops as soon as hiding starts, before the overlay is deleted.
  EXPECT_FALSE(hud->blocksInput());  // input flows again at once
  ASSERT_TRUE(qtWaitUntil([&] { return hud.isNull(); }));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
}

TEST_F(ProgressHUDTest, ToastsLetInputThrough) {
  for (auto mode : {ProgressHUD::Mode::Text, ProgressHUD::Mode::CustomView}) {
    auto* hud = new ProgressHUD(panel);
    hud->setMode(mode);
    hud->setLabelText("Save Successfully!");
    hud->show(false);
    EXPECT_FALSE(hud->blocksInput());
    EXPECT_TRUE(hud->testAttribute(Qt::WA_TransparentForMouseEvents));
    QTest::keyClick(field, Qt::Key_A);
    hud->hide(false);
  }
  // One 'a' per mode reached the field, so neither toast blocked keys.
  EXPECT_EQ(field->text(), "aa");
}

TEST_F(ProgressHUDTest, HideAllTakesOnlyDirectChildrenAndCompletionsRunOnceAfterHiding) {
  int panelDone = 0, windowDone = 0;
  bool hiddenWhenDone = false;
  QPointer<ProgressHUD> a = ProgressHUD::showHUDAddedTo(panel);
  QPointer<ProgressHUD> b = ProgressHUD::showHUDAddedTo(panel);
  QPointer<ProgressHUD> onWindow = ProgressHUD::showHUDAddedTo(window);
  // A Text overlay on the window is not a direct child of the panel, so hiding the panel's
  // overlays must leave it alone.
  onWindow->setMode(ProgressHUD::Mode::Text);
  a->setCompletionBlock([&] {
    ++panelDone;
    // Records whether a was already hidden when its completion ran.
    hiddenWhenDone = !a->isVisible();
  });
  b->setCompletionBlock([&] { ++panelDone; });
  onWindow->setCompletionBlock([&] { ++windowDone; });

  EXPECT_EQ(ProgressHUD::hideAllHUDsForView(panel), 2);
  // Overlays already being hidden are not counted again.
  EXPECT_EQ(ProgressHUD::hideAllHUDsForView(panel), 0);  // already on their way out
  a->hide(true);                                         // a second hide changes nothing
  ASSERT_TRUE(qtWaitUntil([&] { return a.isNull() && b.isNull(); }));
  EXPECT_EQ(panelDone, 2);
  EXPECT_TRUE(hiddenWhenDone);
  ASSERT_FALSE(onWindow.isNull());
  EXPECT_TRUE(onWindow->isVisible());
  EXPECT_EQ(windowDone, 0);

  EXPECT_TRUE(ProgressHUD::hideHUDForView(window, false));
  // The window has no visible overlay left, so the second call returns false.
  EXPECT_FALSE(ProgressHUD::hideHUDForView(window, false));
  ASSERT_TRUE(qtWaitUntil([&] { return onWindow.isNull(); }));
  EXPECT_EQ(windowDone, 1);
}

TEST_F(ProgressHUDTest, DelayedHideWaitsThenRemovesAndToastsEndSeparately) {
  int done = 0;
  QPointer<ProgressHUD> shortToast = ProgressHUD::showHUDAddedTo(panel);
  shortToast->setMode(ProgressHUD::Mode::Text);
  shortToast->setLabelText("Can't connect to server!");
  shortToast->setCompletionBlock([&] { ++done; });
  QPointer<ProgressHUD> longToast = ProgressHUD::showHUDAddedTo(panel);
  longToast->setMode(ProgressHUD::Mode::Text);
  // The 60-second delay keeps longToast up for the rest of the test, showing that each toast's
  // hide is timed on its own.
  longToast->hide(true, 60s);
  shortToast->hide(true, 150ms);
  // Still shown during its delay, and the completion has not run yet.
  EXPECT_TRUE(shortToast->isVisible());
  EXPECT_EQ(done, 0);
  ASSERT_TRUE(qtWaitUntil([&] { return shortToast.isNull(); }));
  EXPECT_EQ(done, 1);
  ASSERT_FALSE(longToast.isNull());
  EXPECT_TRUE(longToast->isVisible());
}

TEST_F(ProgressHUDTest, FollowsResizesShowsTextsAndCancelRunsOnce) {
  QPointer<ProgressHUD> hud = ProgressHUD::showHUDAddedTo(panel, false);
  int cancels = 0;
  hud->setLabelText("Signing in");
  hud->setDetailsLabelText("<b>not markup</b>");
  hud->setCancelButton("Cancel", [&] { ++cancels; });
  window->resize(500, 640);
  // The overlay follows the panel's new size through the event loop, hence the wait.
  ASSERT_TRUE(qtWaitUntil([&] { return hud->geometry() == panel->rect(); }));
  auto* label = kv::test::findByName<QLabel>("progressHUDLabel", hud);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "Signing in");
  EXPECT_EQ(hud->detailsLabelText(), "<b>not markup</b>");
  auto* cancel = kv::test::findByName<QPushButton>("progressHUDCancel", hud);
  ASSERT_TRUE(cancel);
  // The overlay's own button is not blocked by the overlay.
  QTest::mouseClick(cancel, Qt::LeftButton);
  // A second click must not run the cancel handler again.
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_EQ(cancels, 1);
  const QRect box = kv::test::findByName<QWidget>("progressHUDBox", hud)->geometry();
  // The box stays centred within one pixel after the resize.
  EXPECT_NEAR(box.center().x(), hud->rect().center().x(), 1);
  EXPECT_NEAR(box.center().y(), hud->rect().center().y(), 1);
}

// Escape is the Cancel button's key wherever the keys are in the window,
// ahead of the window's own Escape; once the overlay goes, the keys go back
// where they were and Escape is the window's again.
TEST_F(ProgressHUDTest, EscapeCancelsOnceAndTheKeysGoBackWhereTheyWere) {
  auto* outside = new QPushButton("Elsewhere", window);
  window->layout()->addWidget(outside);
  int backs = 0;
  // A window-wide Escape shortcut competes with the overlay; it must not fire while the overlay is
  // up.
  auto* back = new QShortcut(QKeySequence(Qt::Key_Escape), window);
  QObject::connect(back, &QShortcut::activated, [&] { ++backs; });
  for (QWidget* start : {static_cast<QWidget*>(field), static_cast<QWidget*>(outside)}) {
    SCOPED_TRACE(start == field ? "from the covered field" : "from elsewhere in the window");
    backs = 0;
    start->setFocus();
    ASSERT_TRUE(qtWaitUntil([&] { return start->hasFocus(); }));
    int cancels = 0;
    QPointer<ProgressHUD> hud = ProgressHUD::showHUDAddedTo(panel, false);
    // Captures the QPointer by copy so the handler can hide the overlay it belongs to.
    hud->setCancelButton("Cancel", [&cancels, hud] {
      ++cancels;
      hud->hide(false);
    });
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(backs, 0);
    ASSERT_TRUE(qtWaitUntil([&] { return hud.isNull(); }));
    // Focus returns to where it was before the overlay appeared, whether inside the panel or
    // outside it.
    EXPECT_TRUE(start->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(backs, 1);
  }
}

TEST_F(ProgressHUDTest, OverlayDiesWithItsViewWithoutRunningItsCompletion) {
  int done = 0;
  QPointer<ProgressHUD> hud = ProgressHUD::showHUDAddedTo(panel, false);
  hud->setCompletionBlock([&] { ++done; });
  // A delayed hide is still pending when the panel goes.
  hud->hide(true, 10s);
  delete panel;
  panel = nullptr;
  // Null right after the delete without running the event loop, so the overlay went with its
  // parent.
  EXPECT_TRUE(hud.isNull());
  QTest::keyClick(window, Qt::Key_Return);  // the application-wide filter is gone
  kv::test::qtPump(50ms);
  EXPECT_EQ(done, 0);
}

}  // namespace
