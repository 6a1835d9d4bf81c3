/*
 * Exercises the Qt action sheet, which shows its buttons as a QMenu named "actionSheet" over the
 * window from the WindowTest fixture and deletes itself once it closes. Each test creates a sheet
 * on the heap and never deletes it. A QPointer turns the self-deletion into a condition the test
 * can wait on. The tests drive the menu with real clicks, keys or pointer moves, and after the
 * pointer clears they check which handlers ran. The handler timing decides whether a choice's
 * handler runs at the click, by willDismiss or after it, and a dismissal without a choice runs the
 * cancel handler.
 */
#include "platform/qt/ActionSheet.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/platform/qt/WindowTest.h"

namespace {

using kv::qt::ActionSheet;
using kv::test::clickMenuAction;
using kv::test::findByName;
using kv::test::menuAction;
using kv::test::qtWaitUntil;
using Timing = ActionSheet::HandlerTiming;

class ActionSheetTest : public kv::test::WindowTest {};

// One row of the table-driven test: a timing, the choice to make, and the name of the handler that
// should be the only one recorded.
struct SheetCase {
  const char* name;
  Timing timing;
  const char* choose;  // choice to click; null: Escape, a dismissal with no choice
  const char* expectedHandler;
  // The handler runs before willDismiss (at the click or at the will-dismiss
  // point), or only after it (did-dismiss). A real click hides the menu
  // before Qt reports the choice, so the menu is gone at the handler either way.
  bool runBeforeWillDismiss;
};

TEST_F(ActionSheetTest, HandlerRunsOnceAtItsTimingForChoicesAndDismissals) {
  // Under OnClick and WillDismiss the chosen handler runs before willDismiss, and under DidDismiss
  // it runs after. Both Escape rows expect the cancel handler, so a dismissal counts as choosing
  // Cancel.
  const std::vector<SheetCase> cases = {
      {"click, on click", Timing::OnClick, "Open In...", "open", true},
      {"click, will dismiss", Timing::WillDismiss, "Open In...", "open", true},
      {"click, did dismiss", Timing::DidDismiss, "Delete", "delete", false},
      {"cancel item", Timing::DidDismiss, "Cancel", "cancel", false},
      {"dismissed, on click", Timing::OnClick, nullptr, "cancel", true},
      {"dismissed, did dismiss", Timing::DidDismiss, nullptr, "cancel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    bool hiddenWhenRun = false;
    bool willDismissSeen = false;
    bool ranBeforeWillDismiss = false;
    // Never deleted by the test; the sheet must delete itself after closing, and the QPointer
    // below makes that something the test can wait for.
    auto* sheet = new ActionSheet("Recording");
    QPointer<ActionSheet> alive = sheet;
    // Stays null until the menu has been found, so a handler that ran before the menu existed
    // would leave hiddenWhenRun false and fail the check.
    QMenu* menuSeen = nullptr;
    // Builds one handler per button. Each handler records its name, whether the menu was already
    // hidden, and whether willDismiss had fired yet. The inner lambda copies what by value so the
    // pointer outlives this call.
    auto record = [&](const char* what) {
      return [&, what] {
        ran.push_back(what);
        hiddenWhenRun = menuSeen && !menuSeen->isVisible();
        ranBeforeWillDismiss = !willDismissSeen;
      };
    };
    sheet->setHandlerTiming(c.timing);
    const int open = sheet->addButton("Open In...", record("open"));
    const int save = sheet->addButton("Save to Videos", record("save"));
    const int del = sheet->setDestructiveButton("Delete", record("delete"));
    const int cancel = sheet->setCancelButton("Cancel", record("cancel"));
    // Indexes follow the order of the add and set calls, not the displayed order. Delete gets 2
    // here although the menu lists it first.
    EXPECT_EQ(std::vector<int>({open, save, del, cancel}), std::vector<int>({0, 1, 2, 3}));
    std::vector<int> didDismiss;
    // didDismiss must fire exactly once per showing, whichever way the sheet closed; this is
    // checked after the wait.
    QObject::connect(sheet, &ActionSheet::didDismiss, [&](int i) { didDismiss.push_back(i); });
    QObject::connect(sheet, &ActionSheet::willDismiss, [&](int) { willDismissSeen = true; });

    sheet->showFromRect(window, QRect(20, 20, 100, 30));
    auto* menu = findByName<QMenu>("actionSheet");
    ASSERT_TRUE(menu);
    menuSeen = menu;
    ASSERT_TRUE(qtWaitUntil([&] { return menu->isVisible(); }));
    EXPECT_TRUE(sheet->isVisible());
    if (c.choose) {
      ASSERT_TRUE(clickMenuAction(menu, c.choose));
      // A second click in the same showing finds no menu to click.
      EXPECT_FALSE(clickMenuAction(menu, "Save to Videos"));
    } else {
      QTest::keyClick(menu, Qt::Key_Escape);
    }
    // Waiting for the pointer to clear lets queued handlers and signals run, and it proves the
    // sheet deleted itself.
    ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
    // Exactly one entry: the refused second click and the Escape path must not add a second
    // handler run.
    ASSERT_EQ(ran, std::vector<std::string>({c.expectedHandler}));
    EXPECT_TRUE(hiddenWhenRun);
    EXPECT_EQ(ranBeforeWillDismiss, c.runBeforeWillDismiss);
    ASSERT_EQ(didDismiss.size(), 1u);
  }
}

TEST_F(ActionSheetTest, LayoutPutsDestructiveFirstAndCancelLastAndMissingHandlersDoNothing) {
  auto* sheet = new ActionSheet("Title");
  QPointer<ActionSheet> alive = sheet;
  // Buttons are added in a mixed order on purpose. The menu must still list Delete first and
  // Cancel last, with the plain buttons between them in insertion order.
  sheet->addButton("One");
  sheet->setCancelButton("Cancel");
  sheet->addButton("Two");
  sheet->setDestructiveButton("Delete");
  sheet->showInView(window);
  auto* menu = findByName<QMenu>("actionSheet");
  ASSERT_TRUE(menu);
  QStringList titles;
  // Only actions with an object name are compared; separators and unnamed actions are skipped.
  for (QAction* a : menu->actions())
    if (!a->isSeparator() && !a->objectName().isEmpty()) titles << a->objectName();
  EXPECT_EQ(titles, QStringList({"Delete", "One", "Two", "Cancel"}));
  // The destructive choice is marked by the kvDestructive dynamic property on its action.
  EXPECT_TRUE(menuAction(menu, "Delete")->property("kvDestructive").toBool());
  ASSERT_TRUE(qtWaitUntil([&] { return menu->isVisible(); }));
  // None of these buttons has a handler, and clicking one must still close and delete the sheet.
  ASSERT_TRUE(clickMenuAction(menu, "Two"));
  ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
}

TEST_F(ActionSheetTest, KeyboardChoosesWithArrowsAndReturn) {
  // Down from nothing selected lands on the first choice, "Delete"; one
  // more is "Keep".
  for (Timing timing : {Timing::OnClick, Timing::DidDismiss}) {
    auto* sheet = new ActionSheet("Recording");
    QPointer<ActionSheet> alive = sheet;
    std::vector<std::string> ran;
    sheet->setHandlerTiming(timing);
    sheet->addButton("Keep", [&] { ran.push_back("keep"); });
    sheet->setDestructiveButton("Delete", [&] { ran.push_back("delete"); });
    sheet->setCancelButton("Cancel", [&] { ran.push_back("cancel"); });
    sheet->showFromRect(window, QRect(20, 20, 100, 30));
    auto* menu = findByName<QMenu>("actionSheet");
    ASSERT_TRUE(menu);
    ASSERT_TRUE(qtWaitUntil([&] { return menu->isVisible(); }));
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    // Confirms the two Down presses reached Keep before Return takes it.
    ASSERT_EQ(menu->activeAction(), menuAction(menu, "Keep"));
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
    EXPECT_EQ(ran, std::vector<std::string>({"keep"}));
  }
}

// The share of a choice's row that is painted in the highlight colour, in a
// grab of the shown menu.
double highlighted(QMenu* menu, const char* choice) {
  const QImage image = menu->grab().toImage();
  const QRect row = menu->actionGeometry(menuAction(menu, choice));
  int hits = 0, all = 0;
  // Samples every second pixel in both directions and counts exact colour matches. A row spanning
  // x 0 to 99 and y 0 to 19 gives 50 × 10 = 500 samples.
  for (int y = row.top(); y <= row.bottom(); y += 2)
    for (int x = row.left(); x <= row.right(); x += 2, ++all)
      if (QColor(image.pixel(x, y)) == QColor(36, 159, 255)) ++hits;
  // An empty row rectangle gives 0 instead of dividing by zero.
  return all ? double(hits) / all : 0;
}

TEST_F(ActionSheetTest, TheCurrentChoiceIsHighlightedForTheKeyboardAndThePointer) {
  auto* sheet = new ActionSheet("Recording");
  QPointer<ActionSheet> alive = sheet;
  std::vector<std::string> ran;
  sheet->addButton("Play", [&] { ran.push_back("play"); });
  sheet->addButton("Keep", [&] { ran.push_back("keep"); });
  sheet->setDestructiveButton("Delete", [&] { ran.push_back("delete"); });
  sheet->setCancelButton("Cancel", [&] { ran.push_back("cancel"); });
  sheet->showFromRect(window, QRect(20, 20, 100, 30));
  auto* menu = findByName<QMenu>("actionSheet");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(qtWaitUntil([&] { return menu->isVisible(); }));
  // Nothing is current before a key or the pointer says so.
  EXPECT_EQ(menu->activeAction(), nullptr);
  // The 0.05 and 0.5 thresholds separate a row with a few matching pixels from one mostly filled
  // with the colour.
  for (const char* choice : {"Delete", "Play", "Keep", "Cancel"}) EXPECT_LT(highlighted(menu, choice), 0.05) << choice;

  // Down lands on the first choice, "Delete": it is the highlighted row.
  QTest::keyClick(menu, Qt::Key_Down);
  ASSERT_EQ(menu->activeAction(), menuAction(menu, "Delete"));
  EXPECT_GT(highlighted(menu, "Delete"), 0.5);
  EXPECT_LT(highlighted(menu, "Play"), 0.05);
  kv::test::saveShot(menu, "action_sheet_keyboard_delete");
  QTest::keyClick(menu, Qt::Key_Down);
  ASSERT_EQ(menu->activeAction(), menuAction(menu, "Play"));
  EXPECT_GT(highlighted(menu, "Play"), 0.5);
  EXPECT_LT(highlighted(menu, "Delete"), 0.05);

  // The pointer over a choice makes it the current, highlighted one.
  QTest::mouseMove(menu, menu->actionGeometry(menuAction(menu, "Keep")).center());
  // The pointer move reaches the menu through the event loop, so the test waits for the active
  // action instead of checking it at once.
  ASSERT_TRUE(qtWaitUntil([&] { return menu->activeAction() == menuAction(menu, "Keep"); }));
  EXPECT_GT(highlighted(menu, "Keep"), 0.5);
  EXPECT_LT(highlighted(menu, "Play"), 0.05);
  kv::test::saveShot(menu, "action_sheet_hover_keep");

  // Return takes the highlighted choice.
  QTest::keyClick(menu, Qt::Key_Return);
  ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
  EXPECT_EQ(ran, std::vector<std::string>({"keep"}));
}

TEST_F(ActionSheetTest, DismissRunsTheCancelOrGivenHandlerButNotAsAClick) {
  // With -2, which names none of these buttons, dismiss runs the cancel handler; with 0 it runs
  // Share's.
  for (int target : {-2, 0}) {
    SCOPED_TRACE(target);
    auto* sheet = new ActionSheet();
    QPointer<ActionSheet> alive = sheet;
    std::vector<std::string> ran;
    std::vector<int> clicks;
    // DidDismiss makes the handler run only after the sheet has closed.
    sheet->setHandlerTiming(Timing::DidDismiss);
    sheet->addButton("Share", [&] { ran.push_back("share"); });
    sheet->setCancelButton("Cancel", [&] { ran.push_back("cancel"); });
    QObject::connect(sheet, &ActionSheet::clicked, [&](int i) { clicks.push_back(i); });
    sheet->showAbove(window);
    ASSERT_TRUE(sheet->isVisible());
    sheet->dismiss(target);
    ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
    EXPECT_EQ(ran, std::vector<std::string>({target == 0 ? "share" : "cancel"}));
    // dismiss runs a button's handler but must not emit clicked.
    EXPECT_TRUE(clicks.empty());
  }
}

TEST_F(ActionSheetTest, SheetCleansUpWhenItsViewGoesAway) {
  auto* sheet = new ActionSheet("Gone");
  QPointer<ActionSheet> alive = sheet;
  int cancels = 0;
  sheet->setCancelButton("Cancel", [&] { ++cancels; });
  sheet->showInView(window);
  // Deleting the window the sheet was shown in must close and delete the sheet and run the cancel
  // handler once, as for any dismissal without a choice.
  delete window;
  window = nullptr;
  ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
  EXPECT_EQ(cancels, 1);
}

}  // namespace
