/*
 * Exercises AlertView::show, which opens a window-modal QMessageBox named "alertView", returns at
 * once, and reports the chosen button's index through a callback. Buttons are named alertButton0,
 * alertButton1 and so on. When a cancel title is given it is index 0 and the others follow from 1;
 * without one, the others start at 0. Each case waits for the box to appear, closes it with a
 * click or a key, and waits for its QPointer to clear, because the box deletes itself after
 * closing.
 */
#include "platform/qt/AlertView.h"

#include <optional>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/platform/qt/WindowTest.h"

namespace {

using kv::qt::AlertView;
using kv::test::findByName;
using kv::test::qtWaitUntil;

class AlertViewTest : public kv::test::WindowTest {};

struct AlertCase {
  const char* name;
  QString cancel;
  QStringList others;
  QString buttonToClick;  // object name; "Escape" or "Return": that key
  int expected;
};

TEST_F(AlertViewTest, EachWayOfClosingReportsItsIndexExactlyOnce) {
  // In "third other", Cancel is 0 and A, B, C are 1 to 3, so clicking alertButton3 must report 3.
  const std::vector<AlertCase> cases = {
      {"cancel clicked", "OK", {"Don't hint again"}, "alertButton0", 0},
      {"first other", "OK", {"Don't hint again"}, "alertButton1", 1},
      {"third other", "Cancel", {"A", "B", "C"}, "alertButton3", 3},
      {"escape is cancel", "Cancel", {"Delete"}, "Escape", 0},
      {"no cancel: others from 0", "", {"Retry", "Quit"}, "alertButton1", 1},
      {"no cancel, one button: escape takes it", "", {"OK"}, "Escape", 0},
      // Return takes the cancel button, never the risky choice.
      {"return is cancel, not sign-out", "Cancel", {"Log Out"}, "Return", 0},
      {"return is OK, not don't hint again", "OK", {"Don't hint again"}, "Return", 0},
      {"return without cancel: the first", "", {"Retry", "Quit"}, "Return", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> calls;
    QPointer<QMessageBox> box =
        AlertView::show(window, "Note", "Some message", c.cancel, c.others, [&](int i) { calls.push_back(i); });
    ASSERT_TRUE(box);
    // Non-blocking: show() has returned while the box is up.
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(qtWaitUntil([&] { return box->isVisible(); }));
    EXPECT_EQ(box->objectName(), "alertView");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    if (c.buttonToClick == "Escape" || c.buttonToClick == "Return") {
      // Keys go to the focused widget inside the box if there is one, otherwise to the box itself,
      // so they follow the path a real key press would take.
      box->activateWindow();
      QWidget* focus = QApplication::focusWidget();
      QTest::keyClick(focus && box->isAncestorOf(focus) ? focus : box.data(),
                      c.buttonToClick == "Escape" ? Qt::Key_Escape : Qt::Key_Return);
    } else {
      auto* button = findByName<QPushButton>(c.buttonToClick, box);
      ASSERT_TRUE(button);
      ASSERT_TRUE(kv::test::clickAt(button));
    }
    ASSERT_TRUE(qtWaitUntil([&] { return box.isNull(); }));
    // The callback must run exactly once per closing, whichever way the box was closed.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.expected);
  }
}

TEST_F(AlertViewTest, ShowsTitleMessageAndButtonTitlesAsPlainText) {
  // The last argument is an empty callback; choosing a button must still close the box.
  QPointer<QMessageBox> box = AlertView::show(window, "Note", "<b>To record</b>", "OK", {"Don't hint again"}, {});
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "Note");
  EXPECT_EQ(box->informativeText(), "<b>To record</b>");
  // Plain text keeps the <b> tags in the message as literal characters instead of markup.
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(findByName<QPushButton>("alertButton0", box)->text(), "OK");
  EXPECT_EQ(findByName<QPushButton>("alertButton1", box)->text(), "Don't hint again");
  // A missing callback is fine.
  ASSERT_TRUE(qtWaitUntil([&] { return box->isVisible(); }));
  ASSERT_TRUE(kv::test::clickAt(findByName<QPushButton>("alertButton1", box)));
  ASSERT_TRUE(qtWaitUntil([&] { return box.isNull(); }));
}

TEST_F(AlertViewTest, IsWideEnoughForItsTitleBesideTheTitleBarsButtons) {
  // The window manager draws the title with its icon and three buttons; a
  // box sized for "Cancel" and "Log Out" alone cut "Are you sure?" there.
  const struct {
    QString title, message, cancel;
    QStringList others;
  } cases[] = {
      {"Are you sure?", "", "Cancel", {"Log Out"}},
      {"Note", "", "OK", {}},
      {"Note", "To record the whole screen, hide other windows you do not want recorded.", "OK", {"Don't hint again"}},
      {"A much longer title than any of the buttons below it needs", "", "OK", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    QPointer<QMessageBox> box = AlertView::show(window, c.title, c.message, c.cancel, c.others, {});
    ASSERT_TRUE(box);
    ASSERT_TRUE(qtWaitUntil([&] { return box->isVisible(); }));
    // A short pump lets the box settle its final size after it first appears.
    kv::test::qtPump(std::chrono::milliseconds(50));
    QFont titleFont = box->font();
    titleFont.setBold(true);
    // Measured in bold. With a 100-pixel title the box must be at least 300 wide, because 250 is
    // under the floor, and at most 520.
    const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(c.title);
    EXPECT_GE(box->width(), titleWidth + 150) << box->width();
    EXPECT_GE(box->width(), 300);
    // Still a dialog, not a banner across the screen.
    EXPECT_LE(box->width(), std::max(titleWidth + 200, 520));
    if (c.title == "Are you sure?") kv::test::saveShot(box, "alert_are_you_sure");
    if (!c.message.isEmpty()) kv::test::saveShot(box, "alert_note_with_message");
    QTest::keyClick(box, Qt::Key_Escape);
    ASSERT_TRUE(qtWaitUntil([&] { return box.isNull(); }));
  }
}

}  // namespace
