/*
 * Tests the settings screen that is built from a plist of specifiers. The fixture writes a bundle
 * with the specifier list and a strings table, puts a scripted URL opener in the shared slot and
 * registers a default; each test then builds screens from that file. The tests cover rendering and
 * localisation, and controls that write to the standard user defaults and emit valueChanged. They
 * also cover delegate callbacks and value-list styling, keyboard focus moves with their drawn
 * ring, right-slot options, a deleted delegate, and what missing or malformed files give.
 */
#include "platform/qt/SettingsScreen.h"

#include <fstream>
#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "ScriptedUrlOpener.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/qt/NavigationStack.h"
#include "platform/qt/UrlOpener.h"
#include "tests/support/qt/GuiTest.h"

namespace {

using kv::qt::NavigationStack;
using kv::qt::SettingsCell;
using kv::qt::SettingsScreen;
using kv::qt::SettingsScreenDelegate;
using kv::test::findByName;
using kv::test::qtPump;
using kv::test::qtWaitUntil;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Twelve specifiers: one of each supported kind, three groups and one PSChildPaneSpecifier the
// screen does not build. Titles in capitals are keys for the strings table. The server's
// DefaultValue closest is not among its Values, which the rendering test relies on.
const char* kList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>StringsTable</key><string>Root</string>
  <key>PreferenceSpecifiers</key><array>
    <dict><key>Type</key><string>PSGroupSpecifier</string><key>Title</key><string>VIDEO</string>
          <key>FooterText</key><string>Applies to the next broadcast.</string></dict>
    <dict><key>Type</key><string>PSMultiValueSpecifier</string><key>Key</key><string>broadcast_server</string>
          <key>Title</key><string>Server</string><key>DefaultValue</key><string>closest</string>
          <key>Titles</key><array><string>Loopback</string><string>Europe</string></array>
          <key>Values</key><array><string>local</string><string>eu</string></array></dict>
    <dict><key>Type</key><string>PSMultiValueSpecifier</string><key>Key</key><string>broadcast_video_resolution</string>
          <key>Title</key><string>RESOLUTION</string><key>DefaultValue</key><integer>720</integer>
          <key>Titles</key><array><string>480p</string><string>720p</string><string>1080p</string></array>
          <key>Values</key><array><integer>480</integer><integer>720</integer><integer>1080</integer></array></dict>
    <dict><key>Type</key><string>PSToggleSwitchSpecifier</string><key>Key</key><string>mic_on</string>
          <key>Title</key><string>Microphone</string><key>DefaultValue</key><true/></dict>
    <dict><key>Type</key><string>PSTextFieldSpecifier</string><key>Key</key><string>title_text</string>
          <key>Title</key><string>Title</string><key>DefaultValue</key><string>My cast</string></dict>
    <dict><key>Type</key><string>PSSliderSpecifier</string><key>Key</key><string>volume</string>
          <key>MinimumValue</key><real>0</real><key>MaximumValue</key><real>10</real><key>DefaultValue</key><real>5</real></dict>
    <dict><key>Type</key><string>PSGroupSpecifier</string><key>Title</key><string>About</string></dict>
    <dict><key>Type</key><string>PSTitleValueSpecifier</string><key>Key</key><string>version</string>
          <key>Title</key><string>Version</string></dict>
    <dict><key>Type</key><string>KVOpenURLSpecifier</string><key>Key</key><string>download_viewer_kova</string>
          <key>Title</key><string>DOWNLOAD_VIEWER_KOVA</string><key>DefaultValue</key><string>KovaTV</string>
          <key>File</key><string>https://example.org/viewer</string></dict>
    <dict><key>Type</key><string>PSChildPaneSpecifier</string><key>Title</key><string>Unknown kind</string></dict>
    <dict><key>Type</key><string>PSGroupSpecifier</string><key>Title</key><string></string></dict>
    <dict><key>Type</key><string>KVButtonSpecifier</string><key>Key</key><string>log_out</string>
          <key>Title</key><string>Log Out</string></dict>
  </array>
</dict></plist>
)";

// Translates only three of the capitalised titles, so other titles must show as written.
const char* kStrings = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>VIDEO</key><string>Video</string>
  <key>RESOLUTION</key><string>Resolution</string>
  <key>DOWNLOAD_VIEWER_KOVA</key><string>Get the Viewer</string>
</dict></plist>
)";

// Styles the rows the way the home screen does and records every call.
class RecordingDelegate : public QObject, public SettingsScreenDelegate {
 public:
  void buttonTappedForSpecifier(SettingsScreen*, const QString& key) override { buttons << key; }
  void settingsViewControllerDidEnd(SettingsScreen*) override { ++ended; }
  // Records each type in call order, which lets the delegate test check which kinds are styled.
  // For button rows the second branch overwrites the dark title colour set above with white.
  void styleCell(SettingsScreen*, const QString& type, SettingsCell* cell) override {
    styled << type;
    QFont tf = cell->titleLabel()->font();
    tf.setPixelSize(16);
    tf.setBold(true);
    cell->titleLabel()->setFont(tf);
    QPalette tp = cell->titleLabel()->palette();
    tp.setColor(QPalette::WindowText, QColor(17, 17, 17));
    cell->titleLabel()->setPalette(tp);
    if (type == kv::qt::settings::kOpenURL) cell->setAccessory(SettingsCell::Accessory::DisclosureIndicator);
    if (type == kv::qt::settings::kButton) {
      cell->setBackgroundColor(QColor(0xE9, 0x57, 0x57));
      tp.setColor(QPalette::WindowText, Qt::white);
      cell->titleLabel()->setPalette(tp);
    }
  }
  // Returning values overrides the value list's font and text colour. The delegate test reads back
  // 15 pixels, bold and this colour on a value row.
  std::optional<QFont> valueListFont(SettingsScreen*) override {
    QFont f;
    f.setPixelSize(15);
    f.setBold(true);
    return f;
  }
  std::optional<QColor> valueListTextColor(SettingsScreen*) override { return QColor(47, 47, 47); }

  QStringList buttons;
  QStringList styled;
  int ended = 0;
};

// Each test gets a fresh bundle folder, the scripted opener installed in the shared slot for the
// test's life, and a registered default for version, whose specifier has no DefaultValue of its
// own.
class SettingsScreenTest : public kv::test::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    dir = root().path() / "Broadcast.bundle";
    std::filesystem::create_directories(dir);
    write("Broadcast.plist", kList);
    write("Root.strings", kStrings);
    opener = std::make_shared<kv::qt::ScriptedUrlOpener>();
    // The Override sits in an optional so it can be ended by hand in TearDown, after the widgets
    // are gone, which brings back the previous shared opener.
    useOpener.emplace(kv::qt::UrlOpener::sharedSlot(), opener);
    defaults()->registerDefaults({{"version", "1.0.0-Beta"}});
  }
  void TearDown() override {
    // top is the single widget each test hands to the fixture. It stays null when a test uses only
    // stack-built screens, and deleting null does nothing.
    delete top;
    useOpener.reset();
    GuiTest::TearDown();
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  QString listPath() const { return QString::fromStdString((dir / "Broadcast.plist").string()); }
  static std::shared_ptr<kv::foundation::UserDefaults> defaults() { return kv::foundation::UserDefaults::standard(); }
  // Reads a row's right-hand text. The key must have a cell, because the result of cellForKey is
  // dereferenced without a check.
  QString detail(SettingsScreen* s, const QString& key) { return s->cellForKey(key)->detailLabel()->text(); }

  std::filesystem::path dir;
  std::shared_ptr<kv::qt::ScriptedUrlOpener> opener;
  std::optional<kv::foundation::Backends::Override<std::shared_ptr<kv::qt::UrlOpener>>> useOpener;
  QWidget* top = nullptr;
};

TEST_F(SettingsScreenTest, RendersEveryKindWithTitlesFromTheStringsTableAndStoredValues) {
  // Stored before the screen is built, so the row should read 1080p rather than the default's
  // 720p.
  defaults()->setObject(1080, "broadcast_video_resolution");
  auto* screen = new SettingsScreen(listPath());
  top = screen;
  screen->resize(375, 700);
  screen->show();

  // Twelve entries: the unknown PSChildPaneSpecifier is still counted here, even though no row is
  // built for it.
  EXPECT_EQ(screen->specifiers().size(), 12u);
  // Localised through Root.strings; texts missing there show as they are.
  EXPECT_EQ(screen->cellForKey("broadcast_video_resolution")->titleLabel()->text(), "Resolution");
  EXPECT_EQ(screen->cellForKey("download_viewer_kova")->titleLabel()->text(), "Get the Viewer");
  EXPECT_EQ(screen->cellForKey("broadcast_server")->titleLabel()->text(), "Server");
  QStringList groups;
  for (auto* l : screen->findChildren<QLabel*>("settingsGroupTitle")) groups << l->text();
  // The third group's empty title gives no label, and group titles come out in capitals, About
  // becoming ABOUT.
  EXPECT_EQ(groups, QStringList({"VIDEO", "ABOUT"}));
  ASSERT_TRUE(findByName<QLabel>("settingsGroupFooter", screen));
  EXPECT_EQ(findByName<QLabel>("settingsGroupFooter", screen)->text(), "Applies to the next broadcast.");

  // Stored value beats the default; a value outside the choices shows raw.
  EXPECT_EQ(detail(screen, "broadcast_video_resolution"), "1080p");
  // closest is the default but not one of the Values, so it is shown as is instead of being mapped
  // to a title.
  EXPECT_EQ(detail(screen, "broadcast_server"), "closest");
  // Comes from the default registered in SetUp, since the specifier gives none.
  EXPECT_EQ(detail(screen, "version"), "1.0.0-Beta");
  EXPECT_EQ(detail(screen, "download_viewer_kova"), "KovaTV");
  EXPECT_EQ(screen->cellForKey("log_out")->type(), "KVButtonSpecifier");
  EXPECT_TRUE(findByName<QLabel>("settingsCredits", screen));
  // The unknown kind is left out rather than shown half-working.
  for (auto* cell : screen->findChildren<SettingsCell*>()) EXPECT_NE(cell->titleLabel()->text(), "Unknown kind");

  // After credits are turned off, findByName no longer finds the credits label on the built
  // screen.
  screen->setShowCreditsFooter(false);
  EXPECT_FALSE(findByName<QLabel>("settingsCredits", screen));
}

TEST_F(SettingsScreenTest, ControlsStoreTheirValuesInTheUserDefaults) {
  auto* screen = new SettingsScreen(listPath());
  top = screen;
  screen->show();
  QStringList changed;
  // Collects each key valueChanged reports, so the end of the test can check that each control
  // reported once, in the order used.
  QObject::connect(screen, &SettingsScreen::valueChanged, [&](const QString& k) { changed << k; });

  auto* sw = findByName<QAbstractButton>("settingsControl:mic_on", screen);
  ASSERT_TRUE(sw);
  EXPECT_TRUE(sw->isChecked());  // the default
  // The switch starts checked from its true default; one click stores false as a JSON boolean.
  sw->click();
  EXPECT_EQ(defaults()->objectForKey("mic_on"), json(false));

  auto* edit = findByName<QLineEdit>("settingsControl:title_text", screen);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->text(), "My cast");
  edit->setFocus();
  edit->selectAll();
  // selectAll makes the typed text replace My cast; the stored value is checked after Return is
  // pressed.
  QTest::keyClicks(edit, "Friday stream");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(defaults()->objectForKey("title_text"), json("Friday stream"));

  auto* slider = findByName<QSlider>("settingsControl:volume", screen);
  ASSERT_TRUE(slider);
  // The slider's integer position starts at half its maximum for the default 5 of the 0 to 10
  // range. Moving it to the maximum stores 10.0, whatever integer scale the slider uses.
  EXPECT_EQ(slider->value(), slider->maximum() / 2);
  slider->setValue(slider->maximum());
  EXPECT_DOUBLE_EQ(defaults()->doubleForKey("volume"), 10.0);
  EXPECT_EQ(changed, QStringList({"mic_on", "title_text", "volume"}));

  // A rebuilt screen shows what was stored.
  SettingsScreen again(listPath());
  EXPECT_FALSE(findByName<QAbstractButton>("settingsControl:mic_on", &again)->isChecked());
  EXPECT_EQ(findByName<QLineEdit>("settingsControl:title_text", &again)->text(), "Friday stream");
}

TEST_F(SettingsScreenTest, DelegateGetsButtonsStylingValueListLookAndDone) {
  auto* nav = new NavigationStack;
  top = nav;
  nav->resize(375, 667);
  RecordingDelegate delegate;
  auto* screen = new SettingsScreen(listPath());
  screen->setDelegate(&delegate);
  nav->push(screen, "Broadcast");
  nav->show();

  // Eight calls, in list order, one per row with a Key. Group specifiers and the unknown kind
  // never reach styleCell.
  EXPECT_EQ(delegate.styled, QStringList({"PSMultiValueSpecifier", "PSMultiValueSpecifier", "PSToggleSwitchSpecifier",
                                          "PSTextFieldSpecifier", "PSSliderSpecifier", "PSTitleValueSpecifier",
                                          "KVOpenURLSpecifier", "KVButtonSpecifier"}));
  EXPECT_EQ(screen->cellForKey("download_viewer_kova")->accessory(), SettingsCell::Accessory::DisclosureIndicator);

  // The button row reports its key to the delegate.
  QTest::mouseClick(screen->cellForKey("log_out"), Qt::LeftButton);
  EXPECT_EQ(delegate.buttons, QStringList({"log_out"}));

  // The open-URL row hands its File address to the shared opener, here the scripted one from
  // SetUp, which records it.
  QTest::mouseClick(screen->cellForKey("download_viewer_kova"), Qt::LeftButton);
  ASSERT_EQ(opener->opened().size(), 1u);
  EXPECT_EQ(opener->opened()[0], QUrl("https://example.org/viewer"));

  // The Done button sits in the header's right slot.
  auto* done = qobject_cast<QToolButton*>(nav->rightItem(screen));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->objectName(), "settingsDone");
  // Done is reported to the delegate once. The stack still holds only the settings screen, as the
  // count of 2 after the next push shows.
  done->click();
  EXPECT_EQ(delegate.ended, 1);

  // The value list is pushed, styled by the delegate, and a choice is stored
  // and shown back on the screen's row.
  QTest::mouseClick(screen->cellForKey("broadcast_video_resolution"), Qt::LeftButton);
  ASSERT_EQ(nav->count(), 2);
  QWidget* list = nav->topScreen();
  EXPECT_EQ(list->objectName(), "settingsValueList:broadcast_video_resolution");
  EXPECT_EQ(nav->title(list), "Resolution");
  auto* first = findByName<SettingsCell>("settingsValue0", list);
  auto* second = findByName<SettingsCell>("settingsValue1", list);
  ASSERT_TRUE(first && second);
  // Nothing is stored for this key, so the check mark follows the default 720, the second of the
  // three Values.
  EXPECT_EQ(second->accessory(), SettingsCell::Accessory::Checkmark);  // 720, the default
  EXPECT_EQ(first->titleLabel()->font().pixelSize(), 15);
  EXPECT_TRUE(first->titleLabel()->font().bold());
  EXPECT_EQ(first->titleLabel()->palette().color(QPalette::WindowText), QColor(47, 47, 47));
  // Clicking the first row stores its Value, 480, and moves the check mark at once, while the list
  // is still shown.
  QTest::mouseClick(first, Qt::LeftButton);
  EXPECT_EQ(defaults()->objectForKey("broadcast_video_resolution"), json(480));
  EXPECT_EQ(first->accessory(), SettingsCell::Accessory::Checkmark);
  EXPECT_EQ(second->accessory(), SettingsCell::Accessory::None);
  nav->pop();
  // After the pop the settings row shows the title matching the stored value.
  EXPECT_EQ(detail(screen, "broadcast_video_resolution"), "480p");
}

// Pixels of the focus ring (the accent colour) along a row's top inner edge.
int ringPixels(QWidget* row) {
  // Grabs the row and counts pixels along y = 2 that exactly match the focus colour. A count above
  // half the width means the ring is drawn; zero means it is not.
  const QImage image = row->grab().toImage();
  int n = 0;
  for (int x = 0; x < image.width(); ++x)
    if (QColor(image.pixel(x, 2)) == QColor(36, 159, 255)) ++n;
  return n;
}

TEST_F(SettingsScreenTest, ArrowKeysMoveBetweenRowsAndTheFocusedRowIsAlwaysMarked) {
  auto* nav = new NavigationStack;
  top = nav;
  nav->resize(375, 667);
  auto* root = new QWidget;
  nav->push(root, "Home");
  auto* opener = new QPushButton("Settings", root);
  opener->setObjectName("opener");
  nav->show();
  nav->activateWindow();
  ASSERT_TRUE(qtWaitUntil([&] { return nav->isActiveWindow(); }));
  // Focus is given with a Tab reason, which the pushed screen is expected to carry over. Its first
  // row then gets focus and shows the ring without a Tab press.
  opener->setFocus(Qt::TabFocusReason);

  // Pushed from the keyboard: the first row has the keyboard, and shows it
  // without a Tab first.
  auto* screen = new SettingsScreen(listPath());
  screen->setShowDoneButton(false);
  nav->push(screen, "Broadcast");
  auto* server = screen->cellForKey("broadcast_server");
  auto* resolution = screen->cellForKey("broadcast_video_resolution");
  ASSERT_TRUE(server && resolution);
  // The first row gets focus through the event loop, so the test waits for it. The 300 ms pump
  // lets the slide end before pixels are read.
  ASSERT_TRUE(qtWaitUntil([&] { return server->hasFocus(); }));
  qtPump(300ms);  // the slide
  EXPECT_GT(ringPixels(server), server->width() / 2);
  kv::test::saveShot(nav, "settings_keyboard_first_row");

  // Down and Up go row by row, through a row's control (the switch, the
  // text field) as well; a slider keeps the arrows for its value.
  struct Step {
    Qt::Key key;
    const char* focused;  // object name of the widget with the keyboard after the key
  };
  // From the server row, Down goes to resolution, then into the mic switch, then the text field.
  // Up retraces these steps, and a further Up on the first row keeps focus there. These steps
  // never enter the slider.
  const Step steps[] = {
      {Qt::Key_Down, "settingsItem:broadcast_video_resolution"},
      {Qt::Key_Down, "settingsControl:mic_on"},
      {Qt::Key_Down, "settingsControl:title_text"},
      {Qt::Key_Up, "settingsControl:mic_on"},
      {Qt::Key_Up, "settingsItem:broadcast_video_resolution"},
      {Qt::Key_Up, "settingsItem:broadcast_server"},
      {Qt::Key_Up, "settingsItem:broadcast_server"},  // the first row stays
      {Qt::Key_Down, "settingsItem:broadcast_video_resolution"},
  };
  for (const Step& step : steps) {
    // Each key goes to whichever widget holds focus at that moment, so the sequence follows focus
    // as it moves.
    QTest::keyClick(QApplication::focusWidget(), step.key);
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), step.focused);
    // The switch draws its own ring, checked along y = 1 of its grab rather than y = 2.
    if (auto* sw = qobject_cast<QAbstractButton*>(QApplication::focusWidget())) {
      // The switch shows it has the keyboard too.
      const QImage image = sw->grab().toImage();
      int ring = 0;
      for (int x = 0; x < image.width(); ++x) ring += QColor(image.pixel(x, 1)) == QColor(36, 159, 255);
      EXPECT_GT(ring, image.width() / 2);
    }
  }
  // The steps end on resolution: its ring shows and the server row has none, so only the focused
  // row is marked.
  EXPECT_GT(ringPixels(resolution), resolution->width() / 2);
  EXPECT_EQ(ringPixels(server), 0);

  // Return opens the value list with the keyboard on the value in use.
  QTest::keyClick(resolution, Qt::Key_Return);
  ASSERT_EQ(nav->count(), 3);
  QWidget* list = nav->topScreen();
  auto* v480 = findByName<SettingsCell>("settingsValue0", list);
  auto* v720 = findByName<SettingsCell>("settingsValue1", list);
  auto* v1080 = findByName<SettingsCell>("settingsValue2", list);
  ASSERT_TRUE(v480 && v720 && v1080);
  EXPECT_TRUE(v720->hasFocus());
  QTest::keyClick(v720, Qt::Key_Down);
  EXPECT_TRUE(v1080->hasFocus());
  QTest::keyClick(v1080, Qt::Key_Down);
  // Down on the last value keeps focus there, like Up on the settings screen's first row.
  EXPECT_TRUE(v1080->hasFocus());  // the last row stays
  QTest::keyClick(v1080, Qt::Key_Up);
  QTest::keyClick(v720, Qt::Key_Up);
  ASSERT_TRUE(v480->hasFocus());
  qtPump(300ms);  // the slide
  EXPECT_GT(ringPixels(v480), v480->width() / 2);
  EXPECT_EQ(ringPixels(v720), 0);
  kv::test::saveShot(nav, "settings_keyboard_value_list");
  // The chosen row keeps the keyboard and the mark.
  QTest::keyClick(v480, Qt::Key_Return);
  EXPECT_EQ(defaults()->objectForKey("broadcast_video_resolution"), json(480));
  EXPECT_EQ(v480->accessory(), SettingsCell::Accessory::Checkmark);
  EXPECT_TRUE(v480->hasFocus());
  // Escape goes back to the row the list was opened from.
  QTest::keyClick(v480, Qt::Key_Escape);
  ASSERT_EQ(nav->count(), 2);
  EXPECT_TRUE(resolution->hasFocus());
  EXPECT_EQ(detail(screen, "broadcast_video_resolution"), "480p");
}

// Turning Done off leaves the right slot empty. setShowRightItem(false) removes even a button the
// test put there itself.
TEST_F(SettingsScreenTest, RightSlotOptionsAndAGoneDelegate) {
  auto* nav = new NavigationStack;
  top = nav;
  auto* plain = new SettingsScreen(listPath());
  plain->setShowDoneButton(false);
  nav->push(plain, "Record");
  nav->show();
  EXPECT_EQ(nav->rightItem(plain), nullptr);

  auto* other = new SettingsScreen(listPath());
  nav->push(other, "Other");
  auto* share = new QToolButton;
  nav->setRightItem(other, share);
  other->setShowRightItem(false);
  EXPECT_EQ(nav->rightItem(other), nullptr);

  auto* delegate = new RecordingDelegate;
  other->setDelegate(delegate);
  // Once the delegate is deleted, the screen reports none. The tap on the button row must then go
  // nowhere instead of reaching the freed object.
  delete delegate;
  EXPECT_EQ(other->delegate(), nullptr);
  QTest::mouseClick(other->cellForKey("log_out"), Qt::LeftButton);  // no one to tell, no crash
}

TEST_F(SettingsScreenTest, MissingOrBrokenListsGiveAnEmptyScreen) {
  // Broken.plist stops in the middle of an element; Wrong.plist has an array at the root where a
  // dictionary is expected.
  write("Broken.plist", "<plist><dict><key>PreferenceSpecifiers</key><array><dict>");
  write("Wrong.plist", "<plist version=\"1.0\"><array><string>x</string></array></plist>");
  // Each of a missing, a malformed and a wrong-shaped file gives no specifiers and no cells.
  for (const char* name : {"Missing.plist", "Broken.plist", "Wrong.plist"}) {
    SCOPED_TRACE(name);
    SettingsScreen screen(QString::fromStdString((dir / name).string()));
    EXPECT_TRUE(screen.specifiers().empty());
    EXPECT_TRUE(screen.findChildren<SettingsCell*>().isEmpty());
  }
  // A strings table naming another folder is not followed.
  write("Escape.plist",
        "<plist version=\"1.0\"><dict><key>StringsTable</key><string>../Broadcast.bundle/Root</string>"
        "<key>PreferenceSpecifiers</key><array><dict><key>Type</key><string>PSTitleValueSpecifier</string>"
        "<key>Key</key><string>v</string><key>Title</key><string>VIDEO</string></dict></array></dict></plist>");
  // The StringsTable path leaves the bundle folder and comes back into it, to this same
  // Root.strings that would translate VIDEO. It is still not followed, so the title stays the raw
  // key.
  SettingsScreen escape(QString::fromStdString((dir / "Escape.plist").string()));
  EXPECT_EQ(escape.cellForKey("v")->titleLabel()->text(), "VIDEO");
}

TEST_F(SettingsScreenTest, ReadPlistGivesDataAsBase64TextAndDatesAsSeconds) {
  write("Values.plist",
        "<plist version=\"1.0\"><dict><key>Bytes</key><data>AAEC/w==</data>"
        "<key>When</key><date>2001-01-01T00:00:00Z</date></dict></plist>");
  const auto path = [&](const char* name) { return QString::fromStdString((dir / name).string()); };
  // data comes back as its base64 text unchanged, and date as a double count of seconds.
  EXPECT_EQ(kv::qt::settings::readPlist(path("Values.plist")), (json{{"Bytes", "AAEC/w=="}, {"When", 978307200.0}}));
  // A missing file gives JSON null, not an empty object.
  EXPECT_TRUE(kv::qt::settings::readPlist(path("Missing.plist")).is_null());
}

}  // namespace
