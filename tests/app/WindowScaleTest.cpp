// The main window on a real X display (a private 1920x1080 Xvfb) at a
// scale factor of 2: it opens inside the screen's available area with its
// tab bar on screen, and keeps its layout when resized; the player opened
// from the recordings, framed by a window manager (openbox, where it is
// installed), opens inside that area with its frame. Screenshots are saved
// for a person to look at.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "app/KVAppDelegate.h"
#include "app/KVHomeCell.h"
#include "app/KVPlayerWindow.h"
#include "app/KVRecordingsController.h"
#include "app/KVRecordingsModel.h"
#include "app/KVWindow.h"
#include "app/LSLogin/SignInController.h"
#include "app/LSLogin/SignUpController.h"
#include "app/Storyboard.h"
#include "platform/foundation/AppPaths.h"
#include "tests/app/PlayerShot.h"
#include "tests/app/TabRound.h"
#include "tests/app/WindowManager.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/qt/GuiTest.h"

extern "C" int XInitThreads(void);

namespace {

namespace fs = std::filesystem;

using kv::test::findByName;
using kv::test::qtWaitUntil;
using namespace std::chrono_literals;

bool g_haveDisplay = false;
std::string g_display;  // its name

class WindowScaleTest : public kv::test::GuiTest {
 protected:
  void SetUp() override {
    if (!g_haveDisplay) GTEST_SKIP() << "no X display";
    GuiTest::SetUp();
    // The main interface's parts reach for the service client: one that
    // points nowhere.
    KTRestfulBase::setupAPIKey("0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                               "https://127.0.0.1:9", "application/vnd.kovatv+json; version=1",
                               "TamoTV/Client/Recorder/");
  }
  void TearDown() override {
    GuiTest::TearDown();
    KTRestfulKova::resetDefForTesting();
    KTRestfulBase::resetAPIKeyForTesting();
  }

  // The window as the application opens it, with the given root screen.
  static void showAsLaunched(KVWindow& window, KVAppDelegate& delegate, void (KVAppDelegate::*root)()) {
    delegate.setupAppearance();
    (delegate.*root)();
    window.resize(480, 760);  // the size asked for at scale 1
    window.show();
    ASSERT_TRUE(qtWaitUntil([&] { return window.isVisible() && window.windowHandle()->isExposed(); }, 10s));
    kv::test::qtPump(300ms);
  }
};

// The rectangle of w on the screen, in the screen's logical pixels.
QRect globalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

TEST_F(WindowScaleTest, OpensInsideTheScreenAtScaleTwoAndKeepsItsLayoutWhenResized) {
  Storyboard::registerAll();
  KVWindow window;
  KVAppDelegate delegate(&window);
  ASSERT_NO_FATAL_FAILURE(showAsLaunched(window, delegate, &KVAppDelegate::switchToRootController));

  QScreen* screen = window.screen();
  ASSERT_TRUE(screen);
  EXPECT_DOUBLE_EQ(window.devicePixelRatioF(), 2.0);
  const QRect area = screen->availableGeometry();
  EXPECT_EQ(area.size(), QSize(960, 540));
  EXPECT_TRUE(area.contains(window.frameGeometry()))
      << window.frameGeometry().width() << "x" << window.frameGeometry().height();
  auto* tabs = findByName<QTabWidget>("mainTabs", &window);
  ASSERT_TRUE(tabs);
  EXPECT_TRUE(area.contains(globalRect(tabs->tabBar())));
  kv::test::saveShot(&window, "window_scale2_opened");

  // Larger and smaller: the tab bar stays at the bottom, the rows at full width.
  for (const QSize size : {QSize(900, 520), QSize(400, 420)}) {
    window.resize(size);
    kv::test::qtPump(300ms);
    SCOPED_TRACE(std::to_string(window.width()) + "x" + std::to_string(window.height()));
    const QRect bar = tabs->tabBar()->geometry().translated(tabs->mapTo(&window, QPoint(0, 0)));
    EXPECT_EQ(tabs->mapTo(&window, QPoint(0, tabs->height())).y(), window.height());
    EXPECT_EQ(bar.bottom() + 1, window.height());
    auto* row = findByName<KVHomeCell>("homeRow0", &window);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isVisible());
    EXPECT_GE(row->width(), window.width() - 20);
    kv::test::saveShot(&window, "window_scale2_" + std::to_string(size.width()) + "x" + std::to_string(size.height()));
  }
}

// The sign-in screen as the window's root at the same scale: the window
// fits the screen and the version footer is whole in sight at its bottom.
// Made shorter than the card, the window keeps the footer there and the
// card scrolls, Tab going round its controls only and bringing each into view.
TEST_F(WindowScaleTest, TheSignInScreenKeepsItsFooterInSightAtScaleTwo) {
  Storyboard::registerAll();
  KVWindow window;
  KVAppDelegate delegate(&window);
  ASSERT_NO_FATAL_FAILURE(showAsLaunched(window, delegate, &KVAppDelegate::switchToLoginController));

  const QRect area = window.screen()->availableGeometry();
  EXPECT_TRUE(area.contains(window.frameGeometry()))
      << window.frameGeometry().width() << "x" << window.frameGeometry().height();
  auto* footer = findByName<QLabel>("footerLbl", &window);
  ASSERT_TRUE(footer);
  EXPECT_TRUE(footer->text().startsWith("Version: ")) << footer->text().toStdString();
  const auto footerInSight = [&] {
    const QRect shown = globalRect(&window);
    SCOPED_TRACE("footer at y " + std::to_string(globalRect(footer).y()) + ", window " + std::to_string(shown.y()) +
                 "+" + std::to_string(shown.height()));
    EXPECT_TRUE(footer->isVisible());
    EXPECT_TRUE(shown.contains(globalRect(footer)));
    EXPECT_TRUE(area.contains(globalRect(footer)));
    EXPECT_EQ(footer->visibleRegion().boundingRect(), footer->rect()) << "the footer is cut off";
  };
  footerInSight();
  kv::test::saveShot(&window, "signin_scale2_opened");

  // A screen shorter than the card (the window is never made shorter than
  // the screen allows): the screen on its own, as short as it goes.
  std::unique_ptr<SignInController> shortScreen(Storyboard::login());
  shortScreen->resize(480, 300);
  shortScreen->show();
  ASSERT_TRUE(qtWaitUntil([&] { return shortScreen->windowHandle() && shortScreen->windowHandle()->isExposed(); }));
  kv::test::qtPump(300ms);
  ASSERT_EQ(shortScreen->height(), 300);
  auto* shortFooter = findByName<QLabel>("footerLbl", shortScreen.get());
  auto* signUp = findByName<QPushButton>("signUpButtonTamo", shortScreen.get());
  auto* scroll = findByName<QAbstractScrollArea>("signInScroll", shortScreen.get());
  ASSERT_TRUE(shortFooter && signUp && scroll);
  const QRect shortShown = globalRect(shortScreen.get());
  const QRect viewport = globalRect(scroll->viewport());
  EXPECT_FALSE(viewport.contains(globalRect(signUp))) << "the card fits: nothing to scroll";
  shortScreen->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(shortScreen.get()));
  ASSERT_TRUE(qtWaitUntil([&] { return shortScreen->isAncestorOf(QApplication::focusWidget()); }));
  // A round of Tab: every stop is a control, scrolled into sight, the last
  // one (the sign-up link) among them; the footer stays whole.
  QWidget* const first = QApplication::focusWidget();
  bool signUpReached = false;
  const auto stops = kv::test::tabRound([&](QWidget* stop) {
    SCOPED_TRACE(stop->objectName().toStdString());
    EXPECT_EQ(kv::test::notAControl(stop), "");
    kv::test::qtPump(20ms);
    EXPECT_TRUE(viewport.contains(globalRect(stop))) << "out of sight";
    if (stop != signUp) return;
    signUpReached = true;
    EXPECT_TRUE(shortShown.contains(globalRect(shortFooter)));
    EXPECT_EQ(shortFooter->visibleRegion().boundingRect(), shortFooter->rect()) << "the footer is cut off";
    kv::test::saveShot(shortScreen.get(), "signin_scale2_short_last_control");
  });
  EXPECT_TRUE(signUpReached);
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.back(), first) << "the round does not come back: "
                                 << ::testing::PrintToString(kv::test::namesOf(stops));
  kv::test::qtPump(20ms);
  EXPECT_TRUE(viewport.contains(globalRect(first)));
}

// The Sign Up window at the same scale: its form is taller than the 540
// logical pixels the screen offers, so the window is fitted into the screen
// and the form scrolls, every field and button still reachable by Tab, and
// nothing else.
TEST_F(WindowScaleTest, TheSignUpWindowFitsTheScreenAtScaleTwo) {
  Storyboard::registerAll();
  KVWindow window;
  window.show();
  ASSERT_TRUE(qtWaitUntil([&] { return window.isVisible() && window.windowHandle()->isExposed(); }, 10s));
  QPointer<SignUpController> signUp = new SignUpController(&window);
  signUp->setAttribute(Qt::WA_DeleteOnClose);
  signUp->open();
  ASSERT_TRUE(qtWaitUntil([&] { return signUp->isVisible() && signUp->windowHandle()->isExposed(); }, 10s));
  kv::test::qtPump(300ms);

  const QRect area = signUp->screen()->availableGeometry();
  EXPECT_TRUE(area.contains(signUp->frameGeometry()))
      << signUp->frameGeometry().width() << "x" << signUp->frameGeometry().height() << " on " << area.width() << "x"
      << area.height();
  EXPECT_LE(signUp->height() * signUp->devicePixelRatioF(), 1080);
  kv::test::saveShot(signUp, "signup_scale2_opened");

  // A round of Tab walks the form's controls and nothing else; the scroll
  // follows, so each shows, the last button too.
  auto* back = findByName<QPushButton>("signInBtn", signUp);
  auto* scroll = findByName<QAbstractScrollArea>("signUpScroll", signUp);
  ASSERT_TRUE(back && scroll);
  signUp->activateWindow();
  ASSERT_TRUE(qtWaitUntil([&] { return signUp->isAncestorOf(QApplication::focusWidget()); }));
  QWidget* const first = QApplication::focusWidget();
  bool backReached = false;
  const auto stops = kv::test::tabRound([&](QWidget* stop) {
    SCOPED_TRACE(stop->objectName().toStdString());
    EXPECT_EQ(kv::test::notAControl(stop), "");
    kv::test::qtPump(20ms);
    EXPECT_TRUE(globalRect(scroll->viewport()).contains(globalRect(stop))) << "out of sight";
    if (stop != back) return;
    backReached = true;
    kv::test::saveShot(signUp, "signup_scale2_last_button");
  });
  EXPECT_TRUE(backReached);
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops.back(), first) << "the round does not come back: "
                                 << ::testing::PrintToString(kv::test::namesOf(stops));
  signUp->close();
  ASSERT_TRUE(qtWaitUntil([&] { return signUp.isNull(); }));
}

// The player opened from the recordings at the same scale: at 800x520 it is
// taller than the 540 logical pixels less a title bar, so it is fitted into
// the screen with its frame; its title bar (with the close button and the
// handle to drag it by) stays on the screen.
TEST_F(WindowScaleTest, ThePlayerWithItsFrameFitsTheScreenAtScaleTwo) {
  // A window manager frames it, as on a desktop.
  kv::test::WindowManager windowManager(g_display);
  if (!windowManager.running()) GTEST_SKIP() << "no window manager to frame the player";
  const fs::path docs = kv::foundation::AppPaths::documentsDir();
  fs::create_directories(docs);
  std::string out;
  ASSERT_EQ(0, kv::test::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=3 "
                                    "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
                                        (docs / "clip.mp4").string() + " 2>&1",
                                    &out))
      << out;
  KVRecordingsController gallery;
  gallery.resize(480, 420);
  gallery.show();
  ASSERT_TRUE(qtWaitUntil([&] { return gallery.isVisible() && gallery.windowHandle()->isExposed(); }, 10s));
  const QString path = QString::fromStdString((docs / "clip.mp4").string());
  ASSERT_TRUE(qtWaitUntil([&] { return gallery.model()->rowOfPath(path) > 0; }));
  const QRect row = gallery.listView()->visualRect(gallery.model()->index(gallery.model()->rowOfPath(path)));
  ASSERT_TRUE(kv::test::clickAt(gallery.listView()->viewport(), row.center()));
  QMenu* sheet = nullptr;
  ASSERT_TRUE(qtWaitUntil([&] { return (sheet = findByName<QMenu>("actionSheet")) && sheet->isVisible(); }));
  ASSERT_TRUE(kv::test::clickMenuAction(sheet, "Play"));
  QPointer<KVPlayerWindow> player;
  // Framed by the window manager: its frame is known.
  ASSERT_TRUE(qtWaitUntil(
      [&] {
        player = gallery.playerWindow();
        return player && player->windowHandle() && player->windowHandle()->isExposed() &&
               !player->windowHandle()->frameMargins().isNull();
      },
      10s));
  kv::test::qtPump(300ms);
  const QRect area = player->screen()->availableGeometry();
  const QRect frame = player->frameGeometry();
  EXPECT_TRUE(area.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                    << frame.height() << " in " << area.width() << "x" << area.height();
  kv::test::saveShownShot(player, "player_scale2_opened");
  // The whole screen, the window manager's title bar included.
  kv::test::saveImage(player->screen()->grabWindow(0).toImage(), "player_scale2_screen");
  QTest::mouseClick(findByName<QPushButton>("doneButton", player), Qt::LeftButton);
  ASSERT_TRUE(qtWaitUntil([&] { return player.isNull(); }));
}

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  ::testing::InitGoogleTest(&argc, argv);
  // A screen of its own, so that the size is known and nothing else moves it.
  kv::test::PrivateDisplay display(1920, 1080);
  g_haveDisplay = display.ok();
  g_display = display.display();
  setenv("QT_SCALE_FACTOR", "2", 1);
  return kv::test::runGuiTestsOnDisplay(argc, argv, g_display);
}
