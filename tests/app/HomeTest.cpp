// The home screen: its reaction to every recorder report, the recorder's
// configuration, server selection against the stand-in service (and against
// a scripted one that names a local path or a plain web address), real
// local recordings on the synthetic display and tone that end in Documents,
// also after an interruption, and sign-out in every state.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "NLUtility/Store/NLCache.h"
#include "ScopedTranslation.h"
#include "ScriptedUrlOpener.h"
#include "app/Config.h"
#include "app/I18N.h"
#include "app/KVAppDelegate.h"
#include "app/KVBox.h"
#include "app/KVWindow.h"
#include "app/LSLogin/SignInController.h"
#include "app/LSLogin/SignUpController.h"
#include "platform/foundation/KeyValueCache.h"
#include "platform/testing/FakeMediaClock.h"
#include "recording_kit/KVScreenCapture.h"
#include "tests/app/HomeFixture.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/TestCA.h"

using namespace std::chrono_literals;

namespace kv::test {
namespace {

using State = KVHomeActionState;
constexpr State I = KVHomeActionStateIdle, A = KVHomeActionStateActive, D = KVHomeActionStateDisabled;

class HomeTest : public HomeFixture {};

// A table that translates the failure toasts' words: the toasts show them
// as given all the same.
std::unique_ptr<ScopedTranslation> translatedToastWords() {
  auto table = std::make_unique<ScopedTranslation>(std::map<std::string, QString>{
      {"Can't find live server!", "Kein Live-Server gefunden!"},
      {"Can't connect to server!", "Keine Verbindung zum Server!"},
      {"Error! Please try again.", "Fehler! Bitte erneut versuchen."},
  });
  EXPECT_EQ(localizedString("Can't connect to server!"), "Keine Verbindung zum Server!");
  return table;
}

// ---------------------------------------------------------------------------
// Reports

struct ReportCase {
  const char* name;
  bool live;
  std::vector<int32_t> before;  // reports that bring the screen to its state
  int32_t report;
  State row0, row1;
  bool row2Shown, shareShown, footerShown, timerRunning, indicator, reporterResumed;
  const char* toast;  // "" for none
};

TEST_F(HomeTest, EveryRecorderReportSetsTheRowsAsTheStateTableSays) {
  // clang-format off
  const std::vector<ReportCase> table = {
      // name                     live  before        report   rows   row2  share footer timer  hud  resumed toast
      {"live idle",               true,  {},           0x1,    I, I, false, false, false, false, false, false, ""},
      {"live starting",           true,  {},           0x2,    D, D, true,  false, false, false, true,  false, ""},
      {"live recording",          true,  {2},          0x4,    A, D, true,  true,  true,  true,  false, true,  ""},
      {"live stopping",           true,  {2, 4},       0x8,    D, D, true,  true,  false, false, true,  true,  ""},
      {"live stopped",            true,  {2, 4, 8},    0x10,   I, I, false, false, false, false, false, false, ""},
      {"live interrupted",        true,  {2, 4},       0x40,   I, I, false, false, false, false, false, false,
       "Error! Please try again."},
      {"live failed",             true,  {2},          0x8000, I, I, false, false, false, false, false, false,
       "Can't connect to server!"},
      {"live resuming",           true,  {2, 4},       0x80,   A, D, true,  true,  true,  true,  false, true,  ""},
      {"live zero",               true,  {2, 4},       0,      A, D, true,  true,  true,  true,  false, true,  ""},
      {"live three",              true,  {2, 4},       3,      A, D, true,  true,  true,  true,  false, true,  ""},
      {"live 0x20",               true,  {2, 4},       0x20,   A, D, true,  true,  true,  true,  false, true,  ""},
      {"local starting",          false, {},           0x2,    D, D, false, false, false, false, true,  false, ""},
      {"local recording",         false, {2},          0x4,    D, A, false, false, false, true,  false, true,  ""},
      {"local stopping",          false, {2, 4},       0x8,    D, D, false, false, false, false, true,  true,  ""},
      {"local stopped",           false, {2, 4, 8},    0x10,   I, I, false, false, false, false, false, false, ""},
      {"local interrupted",       false, {2, 4},       0x40,   I, I, false, false, false, false, false, false,
       "Error! Please try again."},
      {"local failed",            false, {2},          0x8000, I, I, false, false, false, false, false, false,
       "Can't connect to server!"},
      {"local resuming",          false, {2, 4},       0x80,   D, A, false, false, false, true,  false, true,  ""},
  };
  // clang-format on
  const auto translated = translatedToastWords();
  auto idle = KVRecorder::recorderWithOutURL("/dev/null");  // reports only; never started
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    makeHome();
    reports.clear();
    home->setLive(c.live);
    for (int32_t s : c.before) home->recorder(*idle, s);
    home->recorder(*idle, c.report);
    qtPump(20ms);

    EXPECT_EQ(home->actionState(0), c.row0);
    EXPECT_EQ(home->actionState(1), c.row1);
    EXPECT_EQ(home->actionState(2), I);
    EXPECT_EQ(home->cell(2)->isVisible(), c.row2Shown);
    EXPECT_EQ(home->shareButton() && nav->rightItem(home) == static_cast<QAbstractButton*>(home->shareButton()),
              c.shareShown);
    EXPECT_EQ(home->footerTitle(0).startsWith("View at https://127.0.0.1/users/demo"), c.footerShown);
    EXPECT_EQ(home->isTimerRunning(), c.timerRunning);
    EXPECT_EQ(hasIndicator(), c.indicator);
    EXPECT_EQ(!reporter->isPaused(), c.reporterResumed);
    const auto shown = toasts();
    if (*c.toast) EXPECT_EQ(shown, std::vector<std::string>{c.toast});
    else EXPECT_TRUE(shown.empty());

    // Every row looks as its state says.
    for (int s = 0; s < 2; ++s) {
      const auto* cell = home->cell(s);
      const State a = home->actionState(s);
      const char* titles[2][3] = {{"Start Broadcasting", "Stop Broadcasting", "Start Broadcasting"},
                                  {"Start Recording", "Stop Recording", "Start Recording"}};
      EXPECT_EQ(cell->title().toStdString(), titles[s][a]);
      EXPECT_EQ(cell->titleColor(), a == D ? QColor(150, 150, 150) : QColor(17, 17, 17));
      EXPECT_DOUBLE_EQ(cell->imageAlpha(), a == D ? 0.5 : 1.0);
      EXPECT_EQ(cell->accessory(),
                a == I ? KVHomeCell::Accessory::DetailDisclosure : KVHomeCell::Accessory::DisclosureIndicator);
      EXPECT_EQ(cell->isSelectable(), a != D);
    }
    if (c.report == 4 && c.live) saveShot(nav, "home_broadcasting");
    if (c.report == 4 && !c.live) saveShot(nav, "home_recording");
  }
}

// The reporter is shared by every home screen: a screen replaced after a
// sign-out and deleted only later must not pause the reports of the screen
// that went live meanwhile.
TEST_F(HomeTest, AReplacedHomeScreenDeletedLateLeavesTheLiveScreensReportsRunning) {
  auto* replaced = new KVHomeController(actions);
  replaced->setCastAnalysis(reporter.get());
  auto idle = KVRecorder::recorderWithOutURL("/dev/null");  // reports only; never started
  home->setLive(true);
  home->recorder(*idle, 0x2);
  home->recorder(*idle, 0x4);
  ASSERT_FALSE(reporter->isPaused());

  delete replaced;
  EXPECT_FALSE(reporter->isPaused());

  home->recorder(*idle, 0x8);
  home->recorder(*idle, 0x10);
  EXPECT_TRUE(reporter->isPaused());
}

TEST_F(HomeTest, TheElapsedTimeCountsFromTheRecordersStartIntoTheRunningRow) {
  kv::media::FakeMediaClock clock(500.0);
  auto idle = KVRecorder::recorderWithOutURL("/dev/null");
  for (bool live : {true, false}) {
    SCOPED_TRACE(live);
    makeHome();
    home->setLive(live);
    home->recorder(*idle, 2);
    home->recorder(*idle, 4);  // an idle recorder's start time is 0
    clock.set(3725.4);
    home->syncTimeLabel();
    EXPECT_EQ(home->cell(live ? 0 : 1)->detail().toStdString(), "01:02:05");
    EXPECT_EQ(home->cell(live ? 1 : 0)->detail().toStdString(), " ");
    home->recorder(*idle, 0x10);
    EXPECT_FALSE(home->isTimerRunning());
  }
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(HomeTest, TheRecorderIsConfiguredFromThePreference) {
  // The rotation the kit derives from "video_orientation" for a local file.
  constexpr int32_t kTurned = -1;
  struct Case {
    const char* name;
    nlohmann::json preference;
    int32_t width, bitRate, format, orientation, rotation;
    // clang-format off
  } table[] = {
      {"live", {{"video_resolution", 720}, {"video_bitrate", 2000}, {"video_orientation", 1},
                {"video_format", KVMuxerFormatMP4}, {"isLive", true}, {"headers", "H: 1\r\n"}},
       720, 2000000, KVMuxerFormatMPEGTS, 1, 0},
      {"local MP4", {{"video_resolution", 360}, {"video_bitrate", 800}, {"video_orientation", 2},
                     {"video_format", KVMuxerFormatMP4}, {"isLive", false}},
       360, 800000, KVMuxerFormatMP4, 0, kTurned},
      {"local MOV", {{"video_format", KVMuxerFormatMOV}, {"video_orientation", 4}, {"isLive", false}},
       0, 0, KVMuxerFormatMOV, 0, kTurned},
      {"missing keys", nlohmann::json::object(), 0, 0, 0, 0, 0},
      {"bit rate beyond 32 bits", {{"video_bitrate", 3000000}, {"isLive", true}}, 0, 0, 0, 0, 0},
      {"largest bit rate that fits", {{"video_bitrate", 2147483}, {"isLive", true}}, 0, 2147483000, 0, 0, 0},
      {"negative values", {{"video_bitrate", -5}, {"video_resolution", -720}, {"isLive", true}}, 0, 0, 0, 0, 0},
      {"numbers as text", {{"video_bitrate", "1500"}, {"video_resolution", "480"}, {"isLive", true}},
       480, 1500000, 0, 0, 0},
  };
  // clang-format on
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto recorder = KVRecorder::recorderWithOutURL("/dev/null");
    auto delegate = std::make_shared<KVRecorderDelegate>();
    KVHomeController::configRecorder(*recorder, c.preference, delegate);
    EXPECT_EQ(recorder->delegate(), delegate);
    EXPECT_EQ(recorder->width(), c.width);
    EXPECT_EQ(recorder->height(), c.width);
    EXPECT_EQ(recorder->averageBitRate(), c.bitRate);
    EXPECT_EQ(recorder->muxerFormat(), c.format);
    EXPECT_EQ(recorder->orientation(), c.orientation);
    EXPECT_EQ(recorder->rotation(), c.rotation == kTurned ? KVScreenCapture::calcRotaionByOrientaion(
                                                                c.preference.value("video_orientation", 0))
                                                          : c.rotation);
    EXPECT_EQ(recorder->headers(), c.preference.value("headers", std::string()));
  }
}

TEST_F(HomeTest, ThePreferenceTakesTheSettingsThenTheOutputHeadersAndKind) {
  const auto preference = KVHomeController::getPreferenceByOutURL(
      "kvwp://x/live?a=1&d=2", {{"video_bitrate", 900}, {"url", "old"}, {"isLive", false}}, true);
  EXPECT_EQ(preference["video_bitrate"], 900);
  EXPECT_EQ(preference["url"], "kvwp://x/live?a=1&d=2");
  EXPECT_EQ(preference["isLive"], true);
  EXPECT_EQ(preference["headers"],
            "User-Agent: TamoTV/Client/Recorder/\r\nAccept: application/vnd.kovatv+json; version=1\r\n"
            "X-Kova-API-Key: 0123456789abcdef0123456789abcdef\r\nX-Kova-API-Secret: "
            "fedcba9876543210fedcba9876543210\r\nX-Kova-User-ID: demo\r\nX-Kova-User-Token: tok-demo-5f2c\r\n");
  storeAccount("demo", "t\r\nX-Extra: 1");
  EXPECT_TRUE(KVHomeController::getPreferenceByOutURL("kvwp://x/live", {}, true)["headers"].is_null());
}

// ---------------------------------------------------------------------------
// Server selection

TEST_F(HomeTest, ABroadcastStartsOnTheServerOfTheChosenRegion) {
  refuseOutputs();
  const auto servers = service->state().servers();
  struct Case {
    const char* name;
    std::optional<std::string> region;
    std::string server;  // "" when none is found
  } table[] = {
      {"no region stored: the closest", std::nullopt, "lo"},
      {"a stored region", "eu", "eu"},
      {"a region with no server", "mars", ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    makeHome();
    opened->outputs.clear();
    auto defaults = kv::foundation::UserDefaults::standard();
    if (c.region) defaults->setObject(*c.region, "broadcast_server");
    else defaults->removeObjectForKey("broadcast_server");

    ASSERT_TRUE(clickRow(0));
    EXPECT_TRUE(home->isSelectingServer());
    EXPECT_TRUE(hasIndicator());
    ASSERT_TRUE(clickRow(0));  // a second click while the server is chosen
    if (c.server.empty()) {
      ASSERT_TRUE(qtWaitUntil([&] { return !toasts().empty(); }));
      EXPECT_EQ(toasts(), std::vector<std::string>{"Can't find live server!"});
      EXPECT_EQ(home->heldRecorder(), nullptr);
      EXPECT_FALSE(hasIndicator());
      EXPECT_EQ(home->actionState(0), I);
      continue;
    }
    ASSERT_TRUE(qtWaitUntil([&] { return opened->count() > 0; }))
        << ::testing::PrintToString(toasts()) << home->isSelectingServer() << (home->heldRecorder() != nullptr)
        << home->actionState(0);
    ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(0) == I && actions->empty(); }));
    ASSERT_EQ(opened->count(), 1u);
    const auto& [url, headers] = opened->outputs[0];
    std::string address;
    for (const auto& s : servers)
      if (s.id == c.server) address = service->state().ingestAddress(s);
    EXPECT_EQ(url, address + "&" + KTDevice::currentDevice()->toURLParameterString());
    EXPECT_NE(headers.find("\r\nX-Kova-User-ID: demo\r\nX-Kova-User-Token: tok-demo-5f2c\r\n"), std::string::npos);
    EXPECT_EQ(toasts(), std::vector<std::string>{"Can't connect to server!"});
  }
}

// A service that names a local file or a web address as the live server:
// nothing is opened or written.
TEST_F(HomeTest, AServerAddressThatIsNoLiveServerStartsNothing) {
  refuseOutputs();
  HttpsServer scripted;
  std::string address;
  scripted.server().Get(R"(/servers/select/(.*))", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(nlohmann::json{{"id", "x"}, {"label", "X"}, {"region", "closest"}, {"address", address}}.dump(),
                    "application/json");
  });
  scripted.start();
  KTRestfulKova::resetDefForTesting();
  KTRestfulBase::resetAPIKeyForTesting();
  kv::net::HttpClient::setCAFile(TestCA::shared().caFile());
  KTRestfulBase::setupAPIKey(kHomeApiKey, kHomeApiSecret, scripted.url(), "application/vnd.kovatv+json; version=1",
                             "TamoTV/Client/Recorder/");
  const std::string target = (root().path() / "overwritten.ts").string();
  const auto translated = translatedToastWords();
  for (const std::string a : {"file://" + target, target, std::string("https://127.0.0.1:9/live?x=1")}) {
    SCOPED_TRACE(a);
    address = a;
    makeHome();
    ASSERT_TRUE(clickRow(0));
    ASSERT_TRUE(qtWaitUntil([&] { return !toasts().empty(); }));
    EXPECT_EQ(toasts(), std::vector<std::string>{"Can't find live server!"});
    EXPECT_EQ(home->heldRecorder(), nullptr);
    EXPECT_FALSE(home->isSelectingServer());
    EXPECT_EQ(opened->count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  qtPump(400ms);  // the toast's fade-in
  saveShot(nav, "home_server_failure_toast");
  scripted.stop();
}

TEST_F(HomeTest, AHeaderValueWithALineBreakFailsTheStart) {
  refuseOutputs();
  storeAccount("demo", "t\r\nX-Extra: 1");
  home->startActionWithURL("kvwp://127.0.0.1:9/live?x=1", nlohmann::json::object(), true);
  EXPECT_EQ(toasts(), std::vector<std::string>{"Can't connect to server!"});
  EXPECT_EQ(home->heldRecorder(), nullptr);
  EXPECT_TRUE(actions->empty());
  qtPump(50ms);
  EXPECT_EQ(opened->count(), 0u);
}

// The answer to a selection arrives after the user signed out (or the screen
// went): it starts nothing.
TEST_F(HomeTest, ALateServerAnswerStartsNothing) {
  refuseOutputs();
  ASSERT_TRUE(clickRow(0));
  ASSERT_TRUE(home->isSelectingServer());
  home->stopEverything();
  EXPECT_FALSE(hasIndicator());
  qtPump(300ms);
  EXPECT_EQ(home->heldRecorder(), nullptr);

  // Another account by the time the answer comes.
  makeHome();
  ASSERT_TRUE(clickRow(0));
  storeAccount("someone-else", "tok-2");
  ASSERT_TRUE(qtWaitUntil([&] { return !home->isSelectingServer(); }));
  qtPump(50ms);
  EXPECT_EQ(home->heldRecorder(), nullptr);
  EXPECT_EQ(opened->count(), 0u);
  EXPECT_FALSE(hasIndicator());

  // The screen is gone.
  storeAccount("demo", kHomeToken);
  makeHome();
  ASSERT_TRUE(clickRow(0));
  delete nav;
  nav = nullptr;
  home = nullptr;
  qtPump(500ms);
  EXPECT_EQ(opened->count(), 0u);
  EXPECT_TRUE(actions->empty());
  makeHome();
}

// A service that takes the request and answers only when the test lets it:
// the wait has Cancel (its button, or Escape), which the user chose and so
// shows no failure: the rows are usable again and the answers that come
// afterwards start nothing and show nothing. A service that fails while the
// wait shows still says so, and a selection left alone still starts.
TEST_F(HomeTest, TheServerWaitCanBeCancelledByButtonOrEscapeWithoutAFailureAndItsLateAnswerStartsNothing) {
  refuseOutputs();
  std::mutex mutex;
  std::condition_variable released;
  bool answer = false;  // the requests held so far answer with a server
  int refused = 0;      // the request (counted from 1) that answers with a failure
  std::atomic<int> asked{0}, answered{0};
  HttpsServer slow;
  slow.server().Get(R"(/servers/select/(.*))", [&](const httplib::Request&, httplib::Response& res) {
    const int n = ++asked;
    bool fail = false;
    {
      std::unique_lock lock(mutex);
      released.wait_for(lock, 60s, [&] { return answer || refused == n; });
      fail = refused == n;
    }
    if (fail) {
      res.status = 404;
      res.set_content(R"({"error":"No streaming server"})", "application/json");
    } else {
      res.set_content(nlohmann::json{{"id", "lo"},
                                     {"label", "Loopback"},
                                     {"region", "closest"},
                                     {"address", "kvwp://127.0.0.1:9/live?x=1"}}
                          .dump(),
                      "application/json");
    }
    ++answered;
  });
  slow.start();
  auto release = [&] {
    {
      std::lock_guard lock(mutex);
      answer = true;
    }
    released.notify_all();
  };
  struct Releaser {
    std::function<void()> release;
    ~Releaser() { release(); }
  } releaser{release};  // also when an assertion ends the test early
  KTRestfulKova::resetDefForTesting();
  KTRestfulBase::resetAPIKeyForTesting();
  kv::net::HttpClient::setCAFile(TestCA::shared().caFile());
  KTRestfulBase::setupAPIKey(kHomeApiKey, kHomeApiSecret, slow.url(), "application/vnd.kovatv+json; version=1",
                             "TamoTV/Client/Recorder/");
  nav->activateWindow();

  enum class End { CancelButton, Escape, ServiceFails };
  const struct Case {
    const char* name;
    End end;
    std::vector<std::string> toasts;
  } cases[] = {
      {"a click on the row, the Cancel button", End::CancelButton, {}},
      {"Return on the row, Escape", End::Escape, {}},
      {"a click on the row, the service fails", End::ServiceFails, {"Can't find live server!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A person starts once the last toast and indicator have gone.
    ASSERT_TRUE(qtWaitUntil([&] { return toasts().empty() && home->findChildren<kv::qt::ProgressHUD*>().isEmpty(); }));
    const int request = asked + 1;
    if (c.end == End::Escape) {
      ASSERT_EQ(QApplication::focusWidget(), home->cell(0));
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    } else {
      ASSERT_TRUE(clickRow(0));
    }
    QPushButton* cancel = nullptr;
    ASSERT_TRUE(qtWaitUntil([&] {
      cancel = findByName<QPushButton>("progressHUDCancel", home);
      return cancel && cancel->isVisible();
    }));
    EXPECT_EQ(cancel->text(), "Cancel");
    ASSERT_TRUE(qtWaitUntil([&] { return asked == request; }));
    qtPump(300ms);  // the indicator's fade-in; the service says nothing
    EXPECT_TRUE(home->isSelectingServer());
    EXPECT_TRUE(hasIndicator());
    if (c.end == End::CancelButton) saveShot(nav, "home_server_wait_cancel");

    switch (c.end) {
      case End::CancelButton: ASSERT_TRUE(clickAt(cancel)); break;
      case End::Escape: QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); break;
      case End::ServiceFails: {
        std::lock_guard lock(mutex);
        refused = request;
        released.notify_all();
        break;
      }
    }
    // At once for a Cancel; with the service's answer for its failure.
    ASSERT_TRUE(qtWaitUntil([&] { return !home->isSelectingServer(); }, 10s));
    EXPECT_EQ(toasts(), c.toasts);
    EXPECT_FALSE(hasIndicator());
    EXPECT_EQ(home->actionState(0), I);
    EXPECT_EQ(home->actionState(1), I);
    EXPECT_EQ(rowTitle(0), "Start Broadcasting");
    // The keys are back on the row that was chosen.
    ASSERT_TRUE(qtWaitUntil([&] { return home->findChildren<kv::qt::ProgressHUD*>().isEmpty(); }));
    EXPECT_EQ(QApplication::focusWidget(), home->cell(0));
    EXPECT_EQ(toasts(), c.toasts);
    if (c.end == End::CancelButton) saveShot(nav, "home_after_server_wait_cancel");
  }

  // The two held answers come now, to a screen that gave up on them.
  ASSERT_TRUE(qtWaitUntil([&] { return toasts().empty(); }));
  release();
  ASSERT_TRUE(qtWaitUntil([&] { return answered == 3; }));
  qtPump(1s);
  EXPECT_TRUE(toasts().empty());
  EXPECT_EQ(home->heldRecorder(), nullptr);
  EXPECT_EQ(opened->count(), 0u);
  EXPECT_TRUE(actions->empty());
  EXPECT_FALSE(hasIndicator());
  EXPECT_EQ(home->actionState(0), I);

  // A selection left alone starts the broadcast (refused by the muxer here).
  ASSERT_TRUE(qtWaitUntil([&] { return toasts().empty(); }));
  ASSERT_TRUE(clickRow(0));
  ASSERT_TRUE(qtWaitUntil([&] { return opened->count() == 1; }));
  ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(0) == I && actions->empty(); }));
  EXPECT_EQ(toasts(), std::vector<std::string>{"Can't connect to server!"});
  EXPECT_EQ(asked, 4);
}

// ---------------------------------------------------------------------------
// Real local recordings

class HomeRecordingTest : public HomeFixture {
 protected:
  // Starts a local recording from the row and waits until it records.
  void startRecording() {
    useSyntheticSources();
    // A person clicks once the last indicator has gone (it takes clicks while it fades).
    ASSERT_TRUE(qtWaitUntil([&] { return home->findChildren<kv::qt::ProgressHUD*>().isEmpty(); }));
    ASSERT_TRUE(clickRow(1));
    ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(1) == A; }, 60s)) << rowTitle(1);
    EXPECT_EQ(rowTitle(1), "Stop Recording");
    EXPECT_EQ(home->actionState(0), D);
    EXPECT_FALSE(reporter->isPaused());
    recorded = home->heldRecorder()->outURL();
    EXPECT_EQ(std::filesystem::path(recorded).parent_path(), kv::foundation::AppPaths::documentsDir() / "Recordings");
  }
  // The one finished recording: moved to the top of Documents and playable.
  void expectPlayableInDocuments() {
    const auto docs = kv::foundation::AppPaths::documentsDir();
    EXPECT_TRUE(filesIn(docs / "Recordings").empty());
    const auto moved = docs / std::filesystem::path(recorded).filename();
    ASSERT_TRUE(std::filesystem::exists(moved));
    const auto probe = probeMediaFile(moved.string());
    const ProbedStream* video = nullptr;
    ASSERT_TRUE(hasH264AndAac(probe, &video));
    EXPECT_EQ(std::min(video->width, video->height), 360);
    EXPECT_GT(video->durationSeconds, 0.5);
  }
  std::string recorded;
};

TEST_F(HomeRecordingTest, ALocalRecordingEndsAsAPlayableFileInDocuments) {
  startRecording();
  qtPump(1500ms);
  EXPECT_NE(home->cell(1)->detail().toStdString(), " ");
  ASSERT_TRUE(clickRow(1));
  EXPECT_EQ(home->heldRecorder(), nullptr);
  ASSERT_TRUE(waitActionsDone());
  ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(1) == I; }));
  EXPECT_TRUE(reporter->isPaused());
  expectPlayableInDocuments();
}

// Characters a file URL gives a meaning ('#', '?', '%') and blanks in the
// data folder's path: the recording still reaches Documents, and a folder
// whose name is the path cut at '#' is left alone.
TEST_F(HomeRecordingTest, ADataFolderWithURLCharactersInItsNameStillGetsTheRecording) {
  const auto unrelated = root().path() / "data ";
  std::filesystem::create_directories(unrelated);
  writeFile(unrelated / "keep.txt", "mine");
  kv::foundation::AppPaths::setRoot(root().path() / "data #1 ?x=%41 b");
  startRecording();
  qtPump(1500ms);
  home->tableView(1);
  ASSERT_TRUE(waitActionsDone());
  expectPlayableInDocuments();
  EXPECT_EQ(readFile(unrelated / "keep.txt"), "mine");
}

// The file mover moves the recording's own file: a file put in its place
// under the same name (another instance's) stays where it is.
TEST_F(HomeRecordingTest, OnlyTheRecordingsOwnFileIsMoved) {
  startRecording();
  qtPump(1000ms);
  // The name is taken over while the recording runs: its file is unlinked
  // (it keeps writing into it) and another file takes the name.
  std::filesystem::remove(recorded);
  writeFile(recorded, "another instance's recording");
  home->tableView(1);
  ASSERT_TRUE(waitActionsDone());
  EXPECT_EQ(readFile(recorded), "another instance's recording");
  EXPECT_FALSE(
      std::filesystem::exists(kv::foundation::AppPaths::documentsDir() / std::filesystem::path(recorded).filename()));
}

TEST_F(HomeRecordingTest, AnInterruptedRecordingStillEndsInDocuments) {
  startRecording();
  qtPump(1500ms);
  surface->setFailing(true);
  ASSERT_TRUE(qtWaitUntil([&] { return !toasts().empty(); }, 60s));
  EXPECT_EQ(toasts(), std::vector<std::string>{"Error! Please try again."});
  ASSERT_TRUE(waitActionsDone());
  ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(1) == I && home->actionState(0) == I; }));
  expectPlayableInDocuments();
}

// ---------------------------------------------------------------------------
// Rows, menus and keys as a person uses them

class HomeRowsTest : public HomeRecordingTest {
 protected:
  void SetUp() override {
    // The settings bundles of the build (the rows' settings screens).
    if (const char* build = std::getenv("KV_BUILD_DIR"))
      setenv("KOVA_BUNDLE_DIR", (std::filesystem::path(build) / "app" / "Resources").c_str(), 1);
    HomeRecordingTest::SetUp();
    opener = std::make_shared<kv::qt::ScriptedUrlOpener>(
        QStringList{"http", "https", QString::fromStdString(Config::def()->schemeViewerKova()),
                    QString::fromStdString(Config::def()->schemeViewerTamo())});
    useOpener.emplace(kv::qt::UrlOpener::sharedSlot(), opener);
  }
  void TearDown() override {
    useOpener.reset();
    HomeRecordingTest::TearDown();
  }
  // The screen as a live broadcast that records (the recorder's reports).
  void showLive() {
    idle = KVRecorder::recorderWithOutURL("/dev/null");
    home->setLive(true);
    for (int32_t state : {2, 4}) home->recorder(*idle, state);
    // The start's indicator fades out; until it has gone it takes the clicks.
    ASSERT_TRUE(qtWaitUntil([&] { return home->findChildren<kv::qt::ProgressHUD*>().isEmpty(); }));
  }
  QMenu* openShareMenu() {
    if (!clickAt(home->shareButton())) return nullptr;
    QMenu* menu = nullptr;
    qtWaitUntil([&] { return (menu = findByName<QMenu>("shareMenu")) && menu->isVisible(); }, 5s);
    return menu;
  }
  std::shared_ptr<kv::qt::ScriptedUrlOpener> opener;
  std::optional<kv::foundation::Backends::Override<std::shared_ptr<kv::qt::UrlOpener>>> useOpener;
  std::shared_ptr<KVRecorder> idle;
};

TEST_F(HomeRowsTest, TheShareMenuCopiesTheLinkAndOpensItInTheBrowser) {
  showLive();
  const auto account = KTAccount::loadMemo();
  ASSERT_TRUE(account && account->webUrl());
  const QString link = QString::fromStdString(*account->webUrl());
  ASSERT_TRUE(link.startsWith("https://127.0.0.1/users/demo"));

  QApplication::clipboard()->clear();
  QMenu* menu = openShareMenu();
  ASSERT_TRUE(menu);
  saveShot(menu, "home_share_menu");
  ASSERT_TRUE(clickMenuAction(menu, "shareCopyLink"));
  ASSERT_TRUE(qtWaitUntil([&] { return QApplication::clipboard()->text() == link; }, 5s));
  EXPECT_TRUE(opener->opened().empty());

  menu = openShareMenu();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(clickMenuAction(menu, "shareOpenInBrowser"));
  ASSERT_TRUE(qtWaitUntil([&] { return !opener->opened().empty(); }, 5s));
  EXPECT_EQ(opener->opened(), std::vector<QUrl>{QUrl(link)});
}

TEST_F(HomeRowsTest, WatchMyLiveStreamOpensTheViewerOnTheAccount) {
  showLive();
  ASSERT_TRUE(home->cell(2)->isVisible());
  EXPECT_EQ(rowTitle(2), "Watch my live stream");
  ASSERT_TRUE(clickRow(2));
  ASSERT_TRUE(qtWaitUntil([&] { return !opener->opened().empty(); }, 5s));
  const QUrl opened = opener->opened().front();
  const Config* config = Config::def();
  EXPECT_EQ(opened.scheme().toStdString(), config->isTamo() ? config->schemeViewerTamo() : config->schemeViewerKova());
  EXPECT_TRUE(opened.toString().contains("demo")) << opened.toString().toStdString();
}

// Copy Link says that it copied; when nothing on the desktop opens the
// link or the viewer, a toast says so.
TEST_F(HomeRowsTest, CopyLinkSaysItCopiedAndTheShareAndViewerRowsSayWhenNothingOpens) {
  showLive();
  const QString link = QString::fromStdString(KTAccount::loadMemo()->webUrl().value_or(""));
  QApplication::clipboard()->clear();
  QMenu* menu = openShareMenu();
  ASSERT_TRUE(menu);
  ASSERT_TRUE(clickMenuAction(menu, "shareCopyLink"));
  ASSERT_TRUE(qtWaitUntil([&] { return !toasts().empty(); }, 5s));
  EXPECT_EQ(toasts(), std::vector<std::string>{"Link copied"});
  EXPECT_EQ(QApplication::clipboard()->text(), link);
  qtPump(300ms);
  saveShot(nav, "home_link_copied");

  opener->setFailOpen(true);
  const struct Case {
    const char* name;
    std::function<bool()> act;
  } cases[] = {
      {"share, open in browser",
       [&] {
         QMenu* m = openShareMenu();
         return m && clickMenuAction(m, "shareOpenInBrowser");
       }},
      {"watch my live stream", [&] { return clickRow(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(qtWaitUntil([&] { return toasts().empty(); }, 5s));
    ASSERT_TRUE(c.act());
    ASSERT_TRUE(qtWaitUntil([&] { return !toasts().empty(); }, 5s));
    EXPECT_EQ(toasts(), std::vector<std::string>{"No application could open this link."});
  }
  qtPump(300ms);
  saveShot(nav, "home_nothing_opens");
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(HomeRowsTest, EachRowsSettingsScreenOpensAndTheKeysGoBack) {
  KVBox::setupBroadcastSettingsByServers(std::nullopt);
  const struct Case {
    int section;
    const char* title;
    const char* screen;
    Qt::Key back;  // 0: the back button
  } cases[] = {
      {0, "Broadcast Settings", "broadcastSettings", Qt::Key_Escape},
      {1, "Record Settings", "recordSettings", Qt::Key(0)},
  };
  nav->activateWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(clickAt(home->cell(c.section)->accessoryButton()));
    ASSERT_TRUE(qtWaitUntil([&] { return nav->count() == 2; }, 5s));
    QWidget* screen = nav->topScreen();
    EXPECT_EQ(screen->objectName(), c.screen);
    EXPECT_EQ(findByName<QLabel>("navTitle", nav)->text(), c.title);
    auto* back = findByName<QToolButton>("navBack", nav);
    EXPECT_EQ(back->text(), QString::fromUtf8("\u2039 Back"));
    qtPump(300ms);  // the slide
    saveShot(nav, std::string("home_settings_") + c.screen);
    if (c.back) QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : nav, c.back);
    else ASSERT_TRUE(clickAt(back));
    ASSERT_TRUE(qtWaitUntil([&] { return nav->count() == 1; }, 5s));
    EXPECT_EQ(nav->topScreen(), home);
  }
  // The third row has no settings: its mark is only a sign.
  EXPECT_EQ(home->cell(2)->accessory(), KVHomeCell::Accessory::DisclosureIndicator);
}

TEST_F(HomeRowsTest, TheKeyboardMovesBetweenRowsShowsWhereItIsAndChooses) {
  refuseOutputs();
  nav->activateWindow();
  ASSERT_TRUE(qtWaitUntil([&] { return nav->isActiveWindow(); }));
  // Tab reaches the first row.
  for (int i = 0; i < 8 && !home->cell(0)->hasFocus(); ++i)
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : nav, Qt::Key_Tab);
  ASSERT_TRUE(home->cell(0)->hasFocus());
  QTest::keyClick(home->cell(0), Qt::Key_Down);
  EXPECT_TRUE(home->cell(1)->hasFocus());
  qtPump(50ms);
  saveShot(nav, "home_keyboard_focus");
  // The ring is drawn in the accent colour on the focused row only.
  auto ringPixels = [](QWidget* row) {
    const QImage image = row->grab().toImage();
    int n = 0;
    for (int x = 0; x < image.width(); ++x)
      if (QColor(image.pixel(x, 2)) == QColor(36, 159, 255)) ++n;
    return n;
  };
  EXPECT_GT(ringPixels(home->cell(1)), home->cell(1)->width() / 2);
  EXPECT_EQ(ringPixels(home->cell(0)), 0);
  QTest::keyClick(home->cell(1), Qt::Key_Up);
  EXPECT_TRUE(home->cell(0)->hasFocus());
  // Return chooses the row: the broadcast asks the service for its server.
  QTest::keyClick(home->cell(0), Qt::Key_Return);
  EXPECT_TRUE(home->isSelectingServer());
  ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(0) == I && actions->empty() && !hasIndicator(); }));
}

// Return on the record row starts the recording and the same Return stops
// it: the indicator that holds the keyboard while the recorder starts and
// stops gives it back to the row, and the row shows it has it.
TEST_F(HomeRowsTest, ReturnOnTheRecordRowStartsThenStopsAndTheRowKeepsTheKeyboard) {
  useSyntheticSources();
  nav->activateWindow();
  ASSERT_TRUE(qtWaitUntil([&] { return nav->isActiveWindow(); }));
  ASSERT_TRUE(qtWaitUntil([&] { return home->findChildren<kv::qt::ProgressHUD*>().isEmpty(); }));
  for (int i = 0; i < 8 && !home->cell(0)->hasFocus(); ++i)
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : nav, Qt::Key_Tab);
  ASSERT_TRUE(home->cell(0)->hasFocus());
  QTest::keyClick(home->cell(0), Qt::Key_Down);
  ASSERT_TRUE(home->cell(1)->hasFocus());
  auto settled = [&] { return home->findChildren<kv::qt::ProgressHUD*>().isEmpty(); };

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(1) == A; }, 60s)) << rowTitle(1);
  recorded = home->heldRecorder()->outURL();
  ASSERT_TRUE(qtWaitUntil(settled));
  ASSERT_TRUE(qtWaitUntil([&] { return home->cell(1)->hasFocus(); }))
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  saveShot(nav, "home_keyboard_recording");
  qtPump(1000ms);

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  ASSERT_TRUE(waitActionsDone());
  ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(1) == I && settled(); }));
  EXPECT_EQ(rowTitle(1), "Start Recording");
  EXPECT_EQ(home->actionState(0), I);  // the other row was never chosen
  ASSERT_TRUE(qtWaitUntil([&] { return home->cell(1)->hasFocus(); }));
  expectPlayableInDocuments();
}

// The (i) buttons take Tab and show it with a ring in the accent colour.
TEST_F(HomeRowsTest, TheSettingsButtonsShowWhenTheyHaveTheKeyboard) {
  KVBox::setupBroadcastSettingsByServers(std::nullopt);
  nav->activateWindow();
  ASSERT_TRUE(qtWaitUntil([&] { return nav->isActiveWindow(); }));
  QAbstractButton* info = home->cell(0)->accessoryButton();
  for (int i = 0; i < 12 && !info->hasFocus(); ++i)
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : nav, Qt::Key_Tab);
  ASSERT_TRUE(info->hasFocus());
  qtPump(50ms);
  // Accent pixels near the button's edge, away from the (i) mark itself.
  auto ringPixels = [](QWidget* button) {
    const QImage image = button->grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const bool edge = x < 4 || y < 4 || x >= image.width() - 4 || y >= image.height() - 4;
        if (edge && QColor(image.pixel(x, y)) == QColor(36, 159, 255)) ++n;
      }
    return n;
  };
  EXPECT_GT(ringPixels(info), info->width() * 2);
  EXPECT_EQ(ringPixels(home->cell(1)->accessoryButton()), 0);
  saveShot(nav, "home_keyboard_settings_button");
  // Return opens the row's settings.
  QTest::keyClick(info, Qt::Key_Return);
  ASSERT_TRUE(qtWaitUntil([&] { return nav->count() == 2; }, 5s));
}

TEST_F(HomeRowsTest, TheHintComesAfterAStartAndReturnTakesOK) {
  kv::foundation::KeyValueCache::shared()->removeObjectForKey(KVBox::kDontHintKey);
  for (bool forGood : {false, true}) {
    SCOPED_TRACE(forGood ? "don't hint again" : "OK");
    startRecording();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(qtWaitUntil([&] { return (box = findByName<QMessageBox>("alertView")) && box->isVisible(); }, 10s));
    EXPECT_EQ(box->text(), "Note");
    if (forGood) {
      ASSERT_TRUE(clickAt(findByName<QAbstractButton>("alertButton1", box)));
    } else {
      // The window manager gives a new dialog the keyboard. Return takes
      // "OK", never the irreversible "Don't hint again".
      box->activateWindow();
      ASSERT_TRUE(qtWaitUntil([&] { return box->isAncestorOf(QApplication::focusWidget()); }));
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }
    ASSERT_TRUE(qtWaitUntil([] { return !findByName<QMessageBox>("alertView"); }));
    EXPECT_EQ(NLCache::objectForKey(KVBox::kDontHintKey).has_value(), forGood);
    // The start's indicator fades out; until it has gone it takes the clicks.
    ASSERT_TRUE(qtWaitUntil([&] { return home->findChildren<kv::qt::ProgressHUD*>().isEmpty(); }));
    ASSERT_TRUE(clickRow(1));
    ASSERT_TRUE(waitActionsDone());
    ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(1) == I; }));
  }
}

// ---------------------------------------------------------------------------
// Sign-out

class SignOutTest : public HomeRecordingTest {
 protected:
  void SetUp() override {
    // The settings bundle of the build, for the Settings tab's "Log Out".
    if (const char* build = std::getenv("KV_BUILD_DIR"))
      setenv("KOVA_BUNDLE_DIR", (std::filesystem::path(build) / "app" / "Resources").c_str(), 1);
    HomeRecordingTest::SetUp();
    delete nav;
    nav = nullptr;
    home = nullptr;
    actions = KVHomeActions::shared();
    window = std::make_unique<KVWindow>();
    delegate = std::make_unique<KVAppDelegate>(window.get());
    delegate->setupAppearance();
    delegate->switchToRootController();
    window->show();
    home = delegate->home();
    ASSERT_NE(home, nullptr);
    home->setCastAnalysis(reporter.get());
    nav = nullptr;
  }
  void TearDown() override {
    qApp->setStyleSheet({});
    delegate.reset();
    window.reset();
    home = nullptr;
    HomeRecordingTest::TearDown();
  }
  // Opens the Settings tab and clicks its "Log Out" item; answers the alert.
  QMessageBox* openSignOutAlert() {
    // The current main interface (an earlier one may still wait for deletion).
    QPointer<QTabWidget> tabs = qobject_cast<QTabWidget*>(window->rootController());
    if (!tabs) return nullptr;
    const int last = tabs->count() - 1;
    clickAt(tabs->tabBar(), tabs->tabBar()->tabRect(last).center());
    if (!qtWaitUntil([&] { return tabs->currentIndex() == last; })) return nullptr;
    QWidget* item = nullptr;
    if (!qtWaitUntil(
            [&] { return (item = findByName<QWidget>("settingsItem:log_out", window.get())) && item->isVisible(); }))
      return nullptr;
    clickAt(item);
    QMessageBox* box = nullptr;
    qtWaitUntil([&] { return (box = findByName<QMessageBox>("alertView")) && box->isVisible(); }, 5s);
    return box;
  }
  // Clicks "Log Out" (or "Cancel") in the settings' alert.
  void logOut(bool confirm) {
    auto* box = openSignOutAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "Are you sure?");
    auto* button = findByName<QAbstractButton>(confirm ? "alertButton1" : "alertButton0", box);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(clickAt(button));
    qtPump(20ms);
  }
  std::unique_ptr<KVWindow> window;
  std::unique_ptr<KVAppDelegate> delegate;
};

TEST_F(SignOutTest, CancelChangesNothing) {
  qtPump(300ms);
  saveShot(window.get(), "main_idle");
  logOut(false);
  EXPECT_EQ(delegate->home(), home);
  EXPECT_NE(KTAccount::loadMemo(), nullptr);
}

TEST_F(SignOutTest, ReturnAndEscapeOnTheAlertKeepTheAccount) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Escape");
    QPointer<QMessageBox> box = openSignOutAlert();
    ASSERT_TRUE(box);
    if (key == Qt::Key_Return) {
      // The default button is the safe one.
      auto* cancel = findByName<QPushButton>("alertButton0", box);
      ASSERT_TRUE(cancel);
      EXPECT_EQ(cancel->text(), "Cancel");
      EXPECT_TRUE(cancel->isDefault());
      saveShot(box, "sign_out_alert");
    }
    // As the window manager does, the new dialog gets the keyboard.
    box->activateWindow();
    ASSERT_TRUE(qtWaitUntil([&] { return box->isAncestorOf(QApplication::focusWidget()); }));
    QTest::keyClick(QApplication::focusWidget(), key);
    ASSERT_TRUE(qtWaitUntil([&] { return box.isNull(); }));
    qtPump(50ms);
    EXPECT_EQ(delegate->home(), home);
    EXPECT_EQ(delegate->signIn(), nullptr);
    EXPECT_NE(KTAccount::loadMemo(), nullptr);
  }
}

// The settings' row that opens the viewer's page says so when nothing
// opens it.
TEST_F(SignOutTest, TheSettingsViewerRowSaysWhenNothingOpensIt) {
  auto opener = std::make_shared<kv::qt::ScriptedUrlOpener>();
  opener->setFailOpen(true);
  kv::foundation::Backends::Override<std::shared_ptr<kv::qt::UrlOpener>> useOpener(kv::qt::UrlOpener::sharedSlot(),
                                                                                   opener);
  QPointer<QTabWidget> tabs = qobject_cast<QTabWidget*>(window->rootController());
  ASSERT_TRUE(tabs);
  const int last = tabs->count() - 1;
  ASSERT_TRUE(clickAt(tabs->tabBar(), tabs->tabBar()->tabRect(last).center()));
  ASSERT_TRUE(qtWaitUntil([&] { return tabs->currentIndex() == last; }));
  const QString key = Config::def()->isKova() ? "download_viewer_kova" : "download_viewer_tamo";
  QWidget* item = nullptr;
  ASSERT_TRUE(qtWaitUntil(
      [&] { return (item = findByName<QWidget>("settingsItem:" + key, window.get())) && item->isVisible(); }));
  ASSERT_TRUE(clickAt(item));
  QStringList shown;
  ASSERT_TRUE(qtWaitUntil(
      [&] {
        shown.clear();
        for (auto* hud : window->findChildren<kv::qt::ProgressHUD*>("toast"))
          if (!hud->isHiding()) shown << hud->labelText();
        return !shown.isEmpty();
      },
      5s));
  EXPECT_EQ(shown, QStringList{"No application could open this link."});
  qtPump(300ms);
  saveShot(window.get(), "settings_viewer_not_opened");
}

TEST_F(SignOutTest, SigningOutStopsWhatRunsThenShowsTheSignInScreen) {
  enum Running { kIdle, kRecording, kSelecting, kStarting };
  const struct Case {
    const char* name;
    Running running;
  } table[] = {
      {"idle", kIdle}, {"recording locally", kRecording}, {"selecting a server", kSelecting}, {"starting", kStarting}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    std::optional<kv::foundation::Backends::Override<KVRecorder::MuxerFactory>> slowOutputs;
    storeAccount("demo", kHomeToken);
    delegate->switchToRootController();
    home = delegate->home();
    home->setCastAnalysis(reporter.get());
    if (c.running == kRecording) {
      startRecording();
      qtPump(1500ms);
    }
    if (c.running == kSelecting) clickRow(0);
    if (c.running == kStarting) {
      // The start blocks until the sign-out has asked the recorder to stop.
      auto gate = std::make_shared<std::atomic<bool>>(false);
      slowOutputs.emplace(KVRecorder::muxerFactorySlot(),
                          [gate](int32_t, int32_t, const std::string&, const std::string&,
                                 std::function<void()>) -> std::shared_ptr<KVMuxer> {
                            while (!gate->load()) std::this_thread::sleep_for(5ms);
                            return nullptr;
                          });
      home->startActionWithURL("kvwp://127.0.0.1:9/live?x=1", nlohmann::json::object(), true);
      ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(0) == D; }));
      QTimer::singleShot(200, [gate] { gate->store(true); });
    }
    std::weak_ptr<KVRecorder> held = home->heldRecorder();
    logOut(true);
    // The recorder was asked to stop before the switch, and the account is gone.
    if (auto r = held.lock()) EXPECT_FALSE(r->state() & (KVRecorderStateRecording | KVRecorderStateStarting));
    EXPECT_NE(delegate->signIn(), nullptr);
    EXPECT_EQ(KTAccount::loadMemo(), nullptr);
    ASSERT_TRUE(waitActionsDone());
    ASSERT_TRUE(qtWaitUntil([&] { return held.expired(); }));
    if (c.running == kRecording) expectPlayableInDocuments();
    slowOutputs.reset();
  }
  saveShot(window.get(), "signin_after_sign_out");
}

}  // namespace
}  // namespace kv::test
