// Pictures of the Qt layer's pieces over a small, realistic window for people
// to look at; the checks here are only that each piece is where it belongs.
#include <fstream>

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "platform/qt/ActionSheet.h"
#include "platform/qt/AlertView.h"
#include "platform/qt/NavigationStack.h"
#include "platform/qt/ProgressHUD.h"
#include "platform/qt/SettingsScreen.h"
#include "tests/support/qt/GuiTest.h"

namespace {

using namespace std::chrono_literals;
using kv::qt::NavigationStack;
using kv::qt::ProgressHUD;
using kv::test::findByName;
using kv::test::qtWaitUntil;
using kv::test::saveShot;

// A list of recordings like the application's home screen.
QWidget* makeListScreen() {
  // The caller takes ownership of the returned screen. Each row is parented to it through the
  // outer layout, and each label to its row through the row's layout, so deleting the screen frees
  // them all.
  auto* screen = new QWidget;
  // Without autoFillBackground the palette's Window colour is not painted, and the grey behind the
  // rows would not show in the pictures.
  screen->setAutoFillBackground(true);
  QPalette pal = screen->palette();
  pal.setColor(QPalette::Window, QColor(242, 242, 247));
  screen->setPalette(pal);
  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(16, 20, 16, 16);
  layout->setSpacing(12);
  const std::vector<std::pair<QString, QString>> rows = {
      {"Broadcast Live", "Stream the screen to your viewers"},
      {"Record Locally", "Save an MP4 in Recordings"},
      {"Watch My Live Stream", "Open the viewer page"},
  };
  for (const auto& [title, subtitle] : rows) {
    auto* row = new QFrame;
    row->setObjectName("listRow");
    // The selector is scoped by object name because QLabel is itself a QFrame; a bare QFrame rule
    // would give each label a border and rounding too. The labels also set border: none.
    row->setStyleSheet(
        "QFrame#listRow { background: white; border: 1px solid rgb(216,216,220); border-radius: 10px; }");
    auto* rl = new QVBoxLayout(row);
    rl->setContentsMargins(16, 12, 16, 12);
    auto* t = new QLabel(title);
    QFont tf = t->font();
    tf.setPixelSize(16);
    tf.setBold(true);
    t->setFont(tf);
    t->setStyleSheet("color: rgb(17,17,17); border: none;");
    auto* s = new QLabel(subtitle);
    QFont sf = s->font();
    sf.setPixelSize(13);
    s->setFont(sf);
    s->setStyleSheet("color: rgb(136,136,136); border: none;");
    rl->addWidget(t);
    rl->addWidget(s);
    layout->addWidget(row);
  }
  // The stretch takes up the leftover height, so the three rows stay packed at the top instead of
  // spreading down the 560-pixel window.
  layout->addStretch(1);
  return screen;
}

// Each test starts from a navigation stack that holds the list screen and a header button in its
// right slot, shown and exposed before any picture is taken. TearDown deletes the stack before the
// base fixture's own teardown.
class ScreenshotTest : public kv::test::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    nav = new NavigationStack;
    nav->resize(400, 560);
    nav->push(makeListScreen(), "Kova Recorder");
    auto* share = new QToolButton;
    share->setText("Share");
    nav->setRightItem(nav->topScreen(), share);
    nav->show();
    // A grab taken before the window is exposed would capture an unpainted surface. The ASSERT in
    // SetUp stops the test if the window never appears.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(nav));
    // Earlier tests leave the pointer over the header; park it on empty space.
    QTest::mouseMove(nav, QPoint(200, 540));
  }
  void TearDown() override {
    delete nav;
    GuiTest::TearDown();
  }
  NavigationStack* nav = nullptr;
};

TEST_F(ScreenshotTest, ToastIndicatorAlertAndActionSheetOverAWindow) {
  // The QPointer turns null once the HUD is destroyed, which is what the wait after hide(false)
  // checks before the next HUD goes up.
  QPointer<ProgressHUD> toast = ProgressHUD::showHUDAddedTo(nav, false);
  toast->setMode(ProgressHUD::Mode::Text);
  toast->setLabelText("Save Successfully!");
  // Pumping lets layout and painting settle before the grab. The only check on each picture is
  // that saveShot gives back a non-empty result.
  kv::test::qtPump(50ms);
  EXPECT_FALSE(saveShot(nav, "qt_toast").empty());
  toast->hide(false);
  ASSERT_TRUE(qtWaitUntil([&] { return toast.isNull(); }));

  // This HUD goes on the top screen rather than the stack itself. Its cancel handler is empty
  // because the button is only pictured, never pressed.
  QPointer<ProgressHUD> busy = ProgressHUD::showHUDAddedTo(nav->topScreen(), false);
  busy->setLabelText("Signing in");
  busy->setDetailsLabelText("Waiting for the service");
  busy->setCancelButton("Cancel", [] {});
  kv::test::qtPump(50ms);
  EXPECT_FALSE(saveShot(nav, "qt_indicator").empty());
  // Unlike the toast, nothing waits for this HUD to go. The alert that follows is grabbed on its
  // own widget, not over the stack.
  busy->hide(false);

  QPointer<QMessageBox> box = kv::qt::AlertView::show(
      nav, "Note", "To record most games, play them in a window or in borderless full-screen mode, in an X11 session.",
      "OK", {"Don't hint again"}, {});
  // The box pointer is checked before isVisible, so the wait holds while the alert is not yet
  // shown. reject() closes it afterwards without choosing any of its buttons.
  ASSERT_TRUE(qtWaitUntil([&] { return box && box->isVisible(); }));
  kv::test::qtPump(50ms);
  EXPECT_FALSE(saveShot(box, "qt_alert").empty());
  box->reject();

  auto* sheet = new kv::qt::ActionSheet("20 Dec 2026 14:03.MP4");
  sheet->addButton("Open In...");
  sheet->addButton("Save to Videos");
  sheet->setDestructiveButton("Delete");
  sheet->setCancelButton("Cancel");
  sheet->showInView(nav);
  // showInView gives no handle to the menu it opens, so the menu is looked up by object name. The
  // test stops if it is not found, before any grab or dismiss.
  auto* menu = findByName<QMenu>("actionSheet");
  ASSERT_TRUE(menu);
  kv::test::qtPump(50ms);
  EXPECT_FALSE(saveShot(menu, "qt_action_sheet").empty());
  sheet->dismiss();
}

TEST_F(ScreenshotTest, NavigationStackAndSettingsScreen) {
  // A settings bundle is written into the test's root folder. Root.plist holds one row of each
  // kind the picture shows, and Root.strings supplies the translated title for the open-URL row's
  // capitalised Title key.
  const auto dir = root().path() / "SUAbout.bundle";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "Root.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>StringsTable</key><string>Root</string>
<key>PreferenceSpecifiers</key><array>
 <dict><key>Type</key><string>KVOpenURLSpecifier</string><key>Key</key><string>download_viewer_kova</string>
   <key>Title</key><string>DOWNLOAD_VIEWER_KOVA</string><key>DefaultValue</key><string>KovaTV</string>
   <key>File</key><string>https://example.org/viewer</string></dict>
 <dict><key>Type</key><string>PSGroupSpecifier</string><key>Title</key><string>About</string></dict>
 <dict><key>Type</key><string>PSTitleValueSpecifier</string><key>Key</key><string>version</string>
   <key>Title</key><string>Version</string><key>DefaultValue</key><string>1.0.0-Beta</string></dict>
 <dict><key>Type</key><string>PSMultiValueSpecifier</string><key>Key</key><string>broadcast_video_resolution</string>
   <key>Title</key><string>Resolution</string><key>DefaultValue</key><integer>720</integer>
   <key>Titles</key><array><string>360p</string><string>480p</string><string>720p</string><string>1080p</string></array>
   <key>Values</key><array><integer>360</integer><integer>480</integer><integer>720</integer><integer>1080</integer></array></dict>
 <dict><key>Type</key><string>PSToggleSwitchSpecifier</string><key>Key</key><string>mic</string>
   <key>Title</key><string>Record the microphone</string><key>DefaultValue</key><true/></dict>
 <dict><key>Type</key><string>PSGroupSpecifier</string><key>Title</key><string></string></dict>
 <dict><key>Type</key><string>KVButtonSpecifier</string><key>Key</key><string>log_out</string>
   <key>Title</key><string>Log Out</string></dict>
</array></dict></plist>)";
  std::ofstream(dir / "Root.strings")
      << R"(<plist version="1.0"><dict><key>DOWNLOAD_VIEWER_KOVA</key><string>Get KovaTV Viewer</string></dict></plist>)";

  // The delegate styles each cell as it is built: bold 16-pixel titles on every row, a disclosure
  // indicator on the open-URL row, and white text on a coloured background on the button row.
  struct Styler : kv::qt::SettingsScreenDelegate {
    void styleCell(kv::qt::SettingsScreen*, const QString& type, kv::qt::SettingsCell* cell) override {
      QFont tf = cell->titleLabel()->font();
      tf.setPixelSize(16);
      tf.setBold(true);
      cell->titleLabel()->setFont(tf);
      QPalette tp = cell->titleLabel()->palette();
      tp.setColor(QPalette::WindowText, type == kv::qt::settings::kButton ? QColor(Qt::white) : QColor(17, 17, 17));
      cell->titleLabel()->setPalette(tp);
      if (type == kv::qt::settings::kOpenURL) cell->setAccessory(kv::qt::SettingsCell::Accessory::DisclosureIndicator);
      if (type == kv::qt::settings::kButton) cell->setBackgroundColor(QColor(0xE9, 0x57, 0x57));
    }
  } styler;
  auto* settings = new kv::qt::SettingsScreen(QString::fromStdString((dir / "Root.plist").string()));
  settings->setDelegate(&styler);
  // With Done off, the header's right slot is left empty in the picture.
  settings->setShowDoneButton(false);
  nav->push(settings, "Settings");
  kv::test::qtPump(50ms);
  EXPECT_FALSE(saveShot(nav, "qt_settings_screen").empty());

  // Opening the value list pushes a third screen: list screen, settings, value list. The count
  // check confirms this before the 400 ms pump lets the slide-in finish.
  settings->openValueList("broadcast_video_resolution");
  ASSERT_EQ(nav->count(), 3);
  kv::test::qtPump(400ms);  // the slide-in
  EXPECT_FALSE(saveShot(nav, "qt_navigation_value_list").empty());
}

}  // namespace
