/*
 * Tests NavigationStack, a widget holding a stack of screens under a header with a title label
 * "navTitle" and a back button "navBack". push shows the new screen, hides the one below and shows
 * the back button only above the root. pop and popToRoot remove screens down to the root, which is
 * never popped. Removed screens are deleted later rather than at once, which the QPointer waits
 * account for. The fixture gives each test a fresh 375×600 stack and deletes it afterwards, taking
 * any screens still held with it.
 */
#include "platform/qt/NavigationStack.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <gtest/gtest.h>

#include "tests/support/qt/GuiTest.h"

namespace {

using kv::qt::NavigationStack;
using kv::test::findByName;
using kv::test::qtWaitUntil;

class NavigationStackTest : public kv::test::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    nav = new NavigationStack;
    nav->resize(375, 600);
    nav->show();
  }
  void TearDown() override {
    delete nav;
    GuiTest::TearDown();
  }
  // Both helpers look the header widgets up by object name, so each call sees the current title
  // and back-button state.
  QString title() { return findByName<QLabel>("navTitle", nav)->text(); }
  bool backShown() { return findByName<QToolButton>("navBack", nav)->isVisible(); }
  NavigationStack* nav = nullptr;
};

TEST_F(NavigationStackTest, PushPopAndPopToRootKeepHeaderAndOwnershipRight) {
  QSignalSpy tops(nav, &NavigationStack::topScreenChanged);
  auto* root = new QWidget;
  nav->push(root, "Settings");
  EXPECT_EQ(nav->count(), 1);
  EXPECT_EQ(nav->topScreen(), root);
  EXPECT_EQ(title(), "Settings");
  EXPECT_FALSE(backShown());
  // A pop on a one-screen stack does nothing, as the count shows.
  nav->pop();  // the root stays
  EXPECT_EQ(nav->count(), 1);

  QPointer<QWidget> second = new QWidget;
  QPointer<QWidget> third = new QWidget;
  nav->push(second, "Resolution");
  nav->push(third, "Bit rate", true);
  EXPECT_EQ(nav->count(), 3);
  EXPECT_EQ(nav->topScreen(), third);
  EXPECT_TRUE(third->isVisible());
  EXPECT_FALSE(second->isVisible());
  EXPECT_EQ(title(), "Bit rate");
  EXPECT_TRUE(backShown());
  // One rule on every screen, whatever the previous title.
  EXPECT_EQ(findByName<QToolButton>("navBack", nav)->text(), QString::fromUtf8("\u2039 Back"));

  ASSERT_TRUE(kv::test::clickAt(findByName<QToolButton>("navBack", nav)));
  EXPECT_EQ(nav->topScreen(), second);
  EXPECT_EQ(title(), "Resolution");
  // The popped screen is not deleted at once; it disappears once the event loop runs.
  ASSERT_TRUE(qtWaitUntil([&] { return third.isNull(); }));

  nav->push(new QWidget, "Orientation");
  // Cleared so the count measures popToRoot alone: removing two screens must emit topScreenChanged
  // once.
  tops.clear();
  nav->popToRoot();
  EXPECT_EQ(nav->count(), 1);
  EXPECT_EQ(nav->topScreen(), root);
  EXPECT_EQ(tops.count(), 1);
  EXPECT_EQ(title(), "Settings");
  EXPECT_FALSE(backShown());
  ASSERT_TRUE(qtWaitUntil([&] { return second.isNull(); }));
}

// The header's own texts come from the one localisation table the
// application's texts come from.
TEST_F(NavigationStackTest, ItsTextsComeFromTheLocalisationTable) {
  // Answers only in the "Localizable" context and only for the two back-button strings. An empty
  // answer leaves every other text to its source. isEmpty returns false so Qt consults the
  // translator at all.
  class Translator : public QTranslator {
   public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
      if (QByteArray(context) != "Localizable") return {};
      if (QByteArray(source) == "Back") return QStringLiteral("Zur\u00FCck");
      if (QByteArray(source) == "Back (Esc)") return QStringLiteral("Zur\u00FCck (Esc)");
      return {};
    }
  } translator;
  QCoreApplication::installTranslator(&translator);
  NavigationStack stack;
  stack.push(new QWidget, "Settings");
  stack.push(new QWidget, "Resolution");
  auto* back = findByName<QToolButton>("navBack", &stack);
  // Both texts are read while the translator is still installed.
  const QString text = back->text(), tip = back->toolTip();
  QCoreApplication::removeTranslator(&translator);
  EXPECT_EQ(text, QString::fromUtf8("\u2039 Zur\u00FCck"));
  EXPECT_EQ(tip, QString::fromUtf8("Zur\u00FCck (Esc)"));
}

TEST_F(NavigationStackTest, EscapeAltLeftAndBackspaceGoBackAndFocusReturns) {
  auto* root = new QWidget;
  auto* row = new QLineEdit(root);  // a focusable widget of the root screen
  row->setObjectName("rootField");
  nav->push(root, "Kova Recorder");
  nav->activateWindow();
  row->setFocus();
  ASSERT_TRUE(qtWaitUntil([&] { return row->hasFocus(); }));
  const std::vector<std::pair<const char*, QKeyCombination>> keys = {
      {"Escape", QKeyCombination(Qt::Key_Escape)},
      {"Alt+Left", QKeyCombination(Qt::AltModifier, Qt::Key_Left)},
      {"Backspace", QKeyCombination(Qt::Key_Backspace)},
  };
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    auto* screen = new QWidget;
    auto* field = new QLineEdit(screen);
    nav->push(screen, "Broadcast Settings");
    ASSERT_EQ(nav->count(), 2);
    // Focus went into the new screen.
    ASSERT_TRUE(qtWaitUntil([&] { return field->hasFocus(); }));
    // Backspace must edit a non-empty field rather than go back; only with focus off the field
    // does it pop the screen.
    if (key.key() == Qt::Key_Backspace) {
      // In a field with text, Backspace edits the text.
      QTest::keyClicks(field, "ab");
      QTest::keyClick(field, Qt::Key_Backspace);
      EXPECT_EQ(field->text(), "a");
      EXPECT_EQ(nav->count(), 2);
      field->clear();
      // An empty field still keeps the key; go back from the screen itself.
      screen->setFocusPolicy(Qt::StrongFocus);
      screen->setFocus();
    }
    // The key goes to whatever has focus, as a real key press would.
    QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
    EXPECT_EQ(nav->count(), 1);
    EXPECT_EQ(title(), "Kova Recorder");
    // After the pop, focus must return to the root screen's field that had it before the push.
    EXPECT_TRUE(qtWaitUntil([&] { return row->hasFocus(); }));
  }
  // On the root, the keys do nothing.
  QTest::keyClick(row, Qt::Key_Escape);
  EXPECT_EQ(nav->count(), 1);
}

TEST_F(NavigationStackTest, RightItemShowsOnlyWhileItsScreenIsOnTop) {
  auto* root = new QWidget;
  nav->push(root, "Home");
  auto* share = new QToolButton;
  share->setObjectName("shareButton");
  share->setText("Share");
  nav->setRightItem(root, share);
  EXPECT_TRUE(share->isVisible());
  // The right item sits in the right half of the header.
  EXPECT_GT(share->x(), nav->width() / 2);

  auto* detail = new QWidget;
  nav->push(detail, "Detail");
  EXPECT_FALSE(share->isVisible());
  nav->pop();
  EXPECT_TRUE(share->isVisible());

  QPointer<QToolButton> replaced = share;
  auto* done = new QToolButton;
  done->setText("Done");
  // Setting a new right item for the same screen deletes the one it replaces, which the wait below
  // checks.
  nav->setRightItem(root, done);
  EXPECT_EQ(nav->rightItem(root), done);
  ASSERT_TRUE(qtWaitUntil([&] { return replaced.isNull(); }));
  nav->setRightItem(root, nullptr);
  EXPECT_EQ(nav->rightItem(root), nullptr);
}

TEST_F(NavigationStackTest, ScreenDeletedByItsOwnerLeavesAConsistentStack) {
  nav->push(new QWidget, "Root");
  auto* gone = new QWidget;
  nav->push(gone, "Gone");
  // Deleting a pushed screen directly must drop it from the stack and update the header to the
  // screen below.
  delete gone;
  EXPECT_EQ(nav->count(), 1);
  EXPECT_EQ(title(), "Root");
  EXPECT_FALSE(backShown());
}

TEST_F(NavigationStackTest, StackDestroyedRightAfterAPopTakesItsScreensAlong) {
  QPointer<QWidget> root = new QWidget;
  QPointer<QWidget> popped = new QWidget;
  nav->push(root, "Root");
  nav->push(popped, "Popped");
  nav->pop();  // popped waits for deleteLater
  delete nav;
  nav = nullptr;
  // Checked right after the delete without running the event loop, so the stack must delete the
  // popped screen together with the root.
  EXPECT_TRUE(root.isNull());
  EXPECT_TRUE(popped.isNull());
}

}  // namespace
