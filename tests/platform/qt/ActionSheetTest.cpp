#include "platform/qt/ActionSheet.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/platform/qt/WindowTest.h"

namespace {

using kv::qt::ActionSheet;
using kv::test::findByName;
using kv::test::qtWaitUntil;
using Timing = ActionSheet::HandlerTiming;

class ActionSheetTest : public kv::test::WindowTest {
 protected:
  QAction* actionNamed(QMenu* menu, const QString& name) {
    for (QAction* a : menu->actions())
      if (a->objectName() == name) return a;
    return nullptr;
  }
};

struct SheetCase {
  const char* name;
  Timing timing;
  const char* choose;  // action to trigger; null: dismiss with no choice
  const char* expectedHandler;
  bool menuHiddenWhenRun;
};

TEST_F(ActionSheetTest, HandlerRunsOnceAtItsTimingForChoicesAndDismissals) {
  const std::vector<SheetCase> cases = {
      {"click, on click", Timing::OnClick, "Open In...", "open", false},
      {"click, will dismiss", Timing::WillDismiss, "Open In...", "open", true},
      {"click, did dismiss", Timing::DidDismiss, "Delete", "delete", true},
      {"cancel item", Timing::DidDismiss, "Cancel", "cancel", true},
      {"dismissed, on click", Timing::OnClick, nullptr, "cancel", true},
      {"dismissed, did dismiss", Timing::DidDismiss, nullptr, "cancel", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    bool hiddenWhenRun = false;
    auto* sheet = new ActionSheet("Recording");
    QPointer<ActionSheet> alive = sheet;
    QMenu* menuSeen = nullptr;
    auto record = [&](const char* what) {
      return [&, what] {
        ran.push_back(what);
        hiddenWhenRun = menuSeen && !menuSeen->isVisible();
      };
    };
    sheet->setHandlerTiming(c.timing);
    const int open = sheet->addButton("Open In...", record("open"));
    const int save = sheet->addButton("Save to Videos", record("save"));
    const int del = sheet->setDestructiveButton("Delete", record("delete"));
    const int cancel = sheet->setCancelButton("Cancel", record("cancel"));
    EXPECT_EQ(std::vector<int>({open, save, del, cancel}), std::vector<int>({0, 1, 2, 3}));
    std::vector<int> didDismiss;
    QObject::connect(sheet, &ActionSheet::didDismiss, [&](int i) { didDismiss.push_back(i); });

    sheet->showFromRect(window, QRect(20, 20, 100, 30));
    auto* menu = findByName<QMenu>("actionSheet");
    ASSERT_TRUE(menu);
    menuSeen = menu;
    ASSERT_TRUE(qtWaitUntil([&] { return menu->isVisible(); }));
    EXPECT_TRUE(sheet->isVisible());
    if (c.choose) {
      QAction* action = actionNamed(menu, c.choose);
      ASSERT_TRUE(action);
      action->trigger();
      // A second choice in the same showing is ignored.
      actionNamed(menu, "Save to Videos")->trigger();
    } else {
      menu->hide();  // a click outside the popup
    }
    ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
    ASSERT_EQ(ran, std::vector<std::string>({c.expectedHandler}));
    EXPECT_EQ(hiddenWhenRun, c.menuHiddenWhenRun);
    ASSERT_EQ(didDismiss.size(), 1u);
  }
}

TEST_F(ActionSheetTest, LayoutPutsDestructiveFirstAndCancelLastAndMissingHandlersDoNothing) {
  auto* sheet = new ActionSheet("Title");
  QPointer<ActionSheet> alive = sheet;
  sheet->addButton("One");
  sheet->setCancelButton("Cancel");
  sheet->addButton("Two");
  sheet->setDestructiveButton("Delete");
  sheet->showInView(window);
  auto* menu = findByName<QMenu>("actionSheet");
  ASSERT_TRUE(menu);
  QStringList titles;
  for (QAction* a : menu->actions())
    if (!a->isSeparator() && !a->objectName().isEmpty()) titles << a->objectName();
  EXPECT_EQ(titles, QStringList({"Delete", "One", "Two", "Cancel"}));
  EXPECT_TRUE(actionNamed(menu, "Delete")->property("kvDestructive").toBool());
  actionNamed(menu, "Two")->trigger();
  ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
}

TEST_F(ActionSheetTest, DismissRunsTheCancelOrGivenHandlerButNotAsAClick) {
  for (int target : {-2, 0}) {
    SCOPED_TRACE(target);
    auto* sheet = new ActionSheet();
    QPointer<ActionSheet> alive = sheet;
    std::vector<std::string> ran;
    std::vector<int> clicks;
    sheet->setHandlerTiming(Timing::DidDismiss);
    sheet->addButton("Share", [&] { ran.push_back("share"); });
    sheet->setCancelButton("Cancel", [&] { ran.push_back("cancel"); });
    QObject::connect(sheet, &ActionSheet::clicked, [&](int i) { clicks.push_back(i); });
    sheet->showAbove(window);
    ASSERT_TRUE(sheet->isVisible());
    sheet->dismiss(target);
    ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
    EXPECT_EQ(ran, std::vector<std::string>({target == 0 ? "share" : "cancel"}));
    EXPECT_TRUE(clicks.empty());
  }
}

TEST_F(ActionSheetTest, SheetCleansUpWhenItsViewGoesAway) {
  auto* sheet = new ActionSheet("Gone");
  QPointer<ActionSheet> alive = sheet;
  int cancels = 0;
  sheet->setCancelButton("Cancel", [&] { ++cancels; });
  sheet->showInView(window);
  delete window;
  window = nullptr;
  ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }));
  EXPECT_EQ(cancels, 1);
}

}  // namespace
