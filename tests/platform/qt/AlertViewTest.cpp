#include "platform/qt/AlertView.h"

#include <optional>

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
  QString buttonToClick;  // object name; empty: press Escape
  int expected;
};

TEST_F(AlertViewTest, EachWayOfClosingReportsItsIndexExactlyOnce) {
  const std::vector<AlertCase> cases = {
      {"cancel clicked", "OK", {"Don't hint again"}, "alertButton0", 0},
      {"first other", "OK", {"Don't hint again"}, "alertButton1", 1},
      {"third other", "Cancel", {"A", "B", "C"}, "alertButton3", 3},
      {"escape is cancel", "Cancel", {"Delete"}, "", 0},
      {"no cancel: others from 0", "", {"Retry", "Quit"}, "alertButton1", 1},
      {"no cancel, one button: escape takes it", "", {"OK"}, "", 0},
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
    if (c.buttonToClick.isEmpty()) {
      QTest::keyClick(box, Qt::Key_Escape);
    } else {
      auto* button = findByName<QPushButton>(c.buttonToClick, box);
      ASSERT_TRUE(button);
      button->click();
    }
    ASSERT_TRUE(qtWaitUntil([&] { return box.isNull(); }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], c.expected);
  }
}

TEST_F(AlertViewTest, ShowsTitleMessageAndButtonTitlesAsPlainText) {
  QPointer<QMessageBox> box = AlertView::show(window, "Note", "<b>To record</b>", "OK", {"Don't hint again"}, {});
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "Note");
  EXPECT_EQ(box->informativeText(), "<b>To record</b>");
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(findByName<QPushButton>("alertButton0", box)->text(), "OK");
  EXPECT_EQ(findByName<QPushButton>("alertButton1", box)->text(), "Don't hint again");
  // A missing callback is fine.
  findByName<QPushButton>("alertButton1", box)->click();
  ASSERT_TRUE(qtWaitUntil([&] { return box.isNull(); }));
}

}  // namespace
