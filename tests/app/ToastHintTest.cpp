// Toasts, the capture hint, opening the viewer, the banner, the pulse and the
// application's log shortcuts, on Qt's offscreen platform.
#include "app/KVUtility.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QTest>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "NLUtility/Store/NLCache.h"
#include "ScriptedUrlOpener.h"
#include "app/Config.h"
#include "app/I18N.h"
#include "app/KVBox.h"
#include "app/KovaLog.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/KeyValueCache.h"
#include "platform/qt/ProgressHUD.h"
#include "platform/qt/UrlOpener.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/qt/GuiTest.h"

namespace {

using kv::qt::ProgressHUD;
using kv::test::findByName;
using kv::test::qtPump;
using kv::test::qtWaitUntil;
using namespace std::chrono_literals;

// The Qt main queue, with the delays asked of it written down.
class RecordingQueue : public kv::dispatch::MainQueue {
 public:
  explicit RecordingQueue(std::shared_ptr<MainQueue> inner) : inner_(std::move(inner)) {}
  void post(kv::dispatch::Task task) override { inner_->post(std::move(task)); }
  void postDelayed(std::chrono::milliseconds delay, kv::dispatch::Task task) override {
    // The delay is recorded before the task is handed on, so the order of delays matches the order
    // of requests. Showing an error toast and then an info toast yields {2500ms, 1500ms}.
    delays.push_back(delay);
    inner_->postDelayed(delay, std::move(task));
  }
  bool isMainThread() const override { return inner_->isMainThread(); }
  // Never cleared. Each test gets a fresh recorder from SetUp, so the vector holds only that
  // test's requests.
  std::vector<std::chrono::milliseconds> delays;

 private:
  std::shared_ptr<MainQueue> inner_;
};

class ToastHintTest : public kv::test::GuiTest {
 protected:
  // The shared queue is saved before the recorder wraps it, so TearDown can reinstall it;
  // otherwise later tests would keep this test's recorder as the shared queue.
  void SetUp() override {
    GuiTest::SetUp();
    qtQueue_ = kv::dispatch::MainQueue::shared();
    queue_ = std::make_shared<RecordingQueue>(qtQueue_);
    kv::dispatch::MainQueue::install(queue_);
    window_ = new QMainWindow();
    window_->setObjectName("toastWindow");
    window_->setWindowTitle("Kova Recorder");
    auto* list = new QListWidget();
    list->addItems({"Start Broadcasting", "Start Recording"});
    list->setStyleSheet("QListWidget { font-size: 16px; } QListWidget::item { padding: 14px; }");
    window_->setCentralWidget(list);
    window_->resize(420, 320);
    window_->show();
  }
  void TearDown() override {
    kv::dispatch::MainQueue::install(qtQueue_);
    GuiTest::TearDown();
  }
  // The list widget is what toasts, banners and the pulse attach to.
  QWidget* view() const { return window_->centralWidget(); }

  std::shared_ptr<kv::dispatch::MainQueue> qtQueue_;
  std::shared_ptr<RecordingQueue> queue_;
  QPointer<QMainWindow> window_;
};

TEST_F(ToastHintTest, ToastsLastTheirTimeStackAndRunTheCompletionOnceAfterTheyHaveGone) {
  KVUtility::showErrorToast("Can't find live server!", view());
  int completions = 0;
  bool goneAtCompletion = false;
  KVUtility::showInfoToast("No Internet Connection.", view(), [&] {
    ++completions;
    auto huds = ProgressHUD::allHUDsForView(view());
    // Runs inside the completion, so it checks whether the info toast is still visible at the
    // moment its completion fires.
    goneAtCompletion = std::none_of(huds.begin(), huds.end(), [](ProgressHUD* h) {
      return h->labelText() == "No Internet Connection." && h->isVisible();
    });
  });
  // Both delays are already requested when the show calls return.
  ASSERT_EQ(queue_->delays, (std::vector<std::chrono::milliseconds>{2500ms, 1500ms}));
  auto huds = ProgressHUD::allHUDsForView(view());
  ASSERT_EQ(huds.size(), 2) << "two toasts stack";
  EXPECT_EQ(huds[0]->labelText(), "Can't find live server!");
  EXPECT_EQ(huds[1]->labelText(), "No Internet Connection.");
  EXPECT_FALSE(huds[0]->blocksInput()) << "a toast lets the user go on working";
  // Waits on the real Qt queue, since the recorder forwards every task.
  ASSERT_TRUE(qtWaitUntil([&] { return completions == 1; }));
  EXPECT_TRUE(goneAtCompletion);
  ASSERT_TRUE(qtWaitUntil([&] { return ProgressHUD::allHUDsForView(view()).isEmpty(); }));
  // The extra pump after the toasts are gone would reveal a second run of the completion, for
  // example one on hide and one on destruction.
  kv::test::qtPump(50ms);
  EXPECT_EQ(completions, 1);
}

TEST_F(ToastHintTest, CompletionRunsEvenWhenTheToastOrItsViewWentFirst) {
  int cleared = 0, destroyed = 0, noView = 0;
  KVUtility::showInfoToast("Save Successfully!", view(), [&] { ++cleared; });
  // Returns the number of toasts hidden: 1, since only the info toast exists. Hiding it early must
  // still run its completion.
  EXPECT_EQ(ProgressHUD::hideAllHUDsForView(view(), false), 1);
  auto* doomed = new QLabel("doomed", view());
  KVUtility::showToastWithMessage("Save failed!", QPixmap(), 0.2, doomed, [&] { ++destroyed; });
  // Deleting the toast's view before its 0.2 timer fires must not lose the completion.
  delete doomed;
  // A null view is accepted and its completion still runs.
  KVUtility::showToastWithMessage("nowhere", QPixmap(), 0.1, nullptr, [&] { ++noView; });
  KVUtility::showToastWithMessage("no completion", QPixmap(), 0.1, view());
  ASSERT_TRUE(qtWaitUntil([&] { return cleared == 1 && destroyed == 1 && noView == 1; }));
  ASSERT_TRUE(qtWaitUntil([&] { return ProgressHUD::allHUDsForView(view()).isEmpty(); }));
  kv::test::qtPump(50ms);
  // A total of 3 after the extra pump shows that no completion ran twice.
  EXPECT_EQ(cleared + destroyed + noView, 3);
}

TEST_F(ToastHintTest, ToastWithALogoShowsItAboveTheText) {
  KVUtility::showErrorToast("Can't connect to server!", view());
  kv::test::qtPump(300ms);  // let the fade-in end before the picture
  kv::test::saveShot(window_, "app_error_toast");
  ProgressHUD::hideAllHUDsForView(view(), false);
  kv::test::qtPump(50ms);

  // A ":/" path loads from Qt's compiled-in resources.
  QPixmap logo(":/images/Icon-152.png");
  ASSERT_FALSE(logo.isNull()) << "images are built in";
  KVUtility::showToastWithMessage("Save Successfully!",
                                  logo.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation), 1.0, view());
  auto* shown = findByName<QLabel>("toastLogo", view());
  ASSERT_TRUE(shown);
  // The label named "toastLogo" keeps the pixmap at the 48x48 it was given.
  EXPECT_EQ(shown->pixmap().size(), QSize(48, 48));
  kv::test::qtPump(300ms);
  kv::test::saveShot(window_, "app_toast_logo");
}

// Polls for the box named "alertView" for up to 5s. It returns whatever the last poll found, which
// can be null or a hidden box; callers only check for null.
QMessageBox* waitForAlert() {
  QMessageBox* box = nullptr;
  qtWaitUntil([&] { return (box = findByName<QMessageBox>("alertView")) && box->isVisible(); }, 5s);
  return box;
}

TEST_F(ToastHintTest, HintComesAtEveryStartUntilDismissedForGoodAlsoAfterARestart) {
  // "OK": shown again next time.
  KVBox::showHintIfNeedAssistiveTouch(window_);
  QMessageBox* box = waitForAlert();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "Note");
  EXPECT_EQ(box->informativeText(), "To record most games, play them in a window or in borderless full-screen mode.");
  auto* ok = findByName<QAbstractButton>("alertButton0", box);
  auto* never = findByName<QAbstractButton>("alertButton1", box);
  ASSERT_TRUE(ok && never);
  EXPECT_EQ(ok->text(), "OK");
  EXPECT_EQ(never->text(), "Don't hint again");
  kv::test::saveShot(box, "app_capture_hint");
  QTest::mouseClick(ok, Qt::LeftButton);
  ASSERT_TRUE(qtWaitUntil([] { return !findByName<QMessageBox>("alertView"); }));
  // "OK" stores nothing under the key, so the next call shows the hint again.
  EXPECT_FALSE(NLCache::objectForKey(KVBox::kDontHintKey));

  // "Don't hint again": stored on the cache's disk level.
  KVBox::showHintIfNeedAssistiveTouch(window_);
  box = waitForAlert();
  ASSERT_TRUE(box);
  QTest::mouseClick(findByName<QAbstractButton>("alertButton1", box), Qt::LeftButton);
  ASSERT_TRUE(qtWaitUntil([] { return !findByName<QMessageBox>("alertView"); }));
  // "Don't hint again" stores true under the key.
  EXPECT_EQ(NLCache::objectForKey(KVBox::kDontHintKey), nlohmann::json(true));
  // Dropping the memory level forces the next lookup to read the disk level, as after a restart.
  kv::foundation::KeyValueCache::shared()->removeAllMemoryObjects();
  KVBox::showHintIfNeedAssistiveTouch(window_);
  // The check runs after a short pump so that a late alert would have appeared.
  kv::test::qtPump(100ms);
  EXPECT_FALSE(findByName<QMessageBox>("alertView"));
}

TEST_F(ToastHintTest, ViewerOpensTheGivenAddressOrElseTheBrandsViewerPage) {
  // This test's edition file (KOVA_EDITION_FILE) names the viewer pages.
  const QUrl page("https://tamo.example/viewer-test");
  ASSERT_EQ(Config::def()->viewerPageTamo(), page.toString().toStdString());
  // The schemes passed in are the ones this opener accepts. The third case uses a scheme that is
  // not listed, so it falls back to the page.
  auto opener = std::make_shared<kv::qt::ScriptedUrlOpener>(QStringList{"https", "tvkova.viewer-me-tamo"});
  // The scripted opener replaces the shared one for as long as useOpener lives.
  kv::foundation::Backends::Override<std::shared_ptr<kv::qt::UrlOpener>> useOpener(kv::qt::UrlOpener::sharedSlot(),
                                                                                   opener);
  struct Case {
    std::optional<QString> text;
    QUrl expected;
  };
  const QString viewer = "tvkova.viewer-me-tamo://open?user_id=u%201&goto=me_page";
  // A missing, unparsable or unaccepted address each yields the brand page. Only the accepted
  // viewer scheme opens as given, with its %20 kept encoded.
  const Case cases[] = {
      {std::nullopt, page},
      {QString("not a url"), page},
      {QString("tvkova.viewer-me://open?user_id=1"), page},  // no application for the scheme
      {viewer, QUrl(viewer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)").toStdString());
    // Cleared per case so that opened() holds only this case's addresses.
    opener->clear();
    KVBox::openViewerWithURLString(c.text);
    ASSERT_TRUE(qtWaitUntil([&] { return !opener->opened().empty(); }, 5s));
    // The pump lets a second open, such as the fallback after the viewer, show up before the exact
    // one-element comparison.
    qtPump(50ms);
    EXPECT_EQ(opener->opened(), std::vector<QUrl>{c.expected});
  }
}

// The desktop's own opener on a desktop whose xdg-open runs the handler in
// the foreground: a handler still running after the settle time has opened
// the link, whatever its end; only one that fails as it starts gives the
// viewer's web page or the error toast.
TEST_F(ToastHintTest, AHandlerThatRunsOnHasOpenedTheLinkWhateverItsEnd) {
  const std::filesystem::path bin = root().path() / "bin", d = root().path();
  std::filesystem::create_directories(bin);
  const std::string page = Config::def()->isTamo() ? Config::def()->viewerPageTamo() : Config::def()->viewerPageKova();
  ASSERT_FALSE(page.empty());
  // Writes each address it is given; the viewer's web page opens at once,
  // anything else as the test's "mode" file says.
  kv::test::writeFile(bin / "xdg-open",
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$1\" >> '" +
                          (d / "opened").string() +
                          "'\n"
                          "[ \"$1\" = '" +
                          page +
                          "' ] && exit 0\n"
                          "mode=$(cat '" +
                          (d / "mode").string() +
                          "')\n"
                          "[ \"$mode\" = fail ] && exit 4\n"
                          "i=0; while [ ! -e '" +
                          (d / "go").string() +
                          "' ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\n"
                          ": > '" +
                          (d / "ended").string() +
                          "'\n"
                          "[ \"$mode\" = killed ] && kill -KILL $$\n"
                          "exit 4\n");
  kv::test::writeFile(bin / "xdg-mime", "#!/bin/sh\necho viewer.desktop\n");
  // The scripts must be executable to be found and run through PATH.
  for (const char* tool : {"xdg-open", "xdg-mime"}) ::chmod((bin / tool).c_str(), 0755);
  // The stand-ins first on PATH for this test only, whatever ends it.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const kv::test::ScopedEnv standIns("PATH", bin.string() + ":" + path);

  const QString viewer = "tvkova.viewer-me-tamo://open?user_id=7&goto=me_page";
  const QString link = "https://127.0.0.1/users/demo";
  const struct Case {
    const char* name;
    QString url;
    bool viewer;         // through openViewerWithURLString, else openURL
    const char* mode;    // of the handler: "fail" at once, or run on, then "exit" 4 or get "killed"
    QStringList opened;  // the addresses handed to xdg-open
    bool toast;
    bool screenClosed = false;  // the screen that asked is gone before the answer
  } cases[] = {
      {"viewer runs on, then fails", viewer, true, "exit", {viewer}, false},
      {"viewer fails at once: its web page", viewer, true, "fail", {viewer, QString::fromStdString(page)}, false},
      {"link runs on, then is killed", link, false, "killed", {link}, false},
      {"link fails at once", link, false, "fail", {link}, true},
      {"link fails at once, its screen closed", link, false, "fail", {link}, false, true},
      {"viewer fails at once, its screen closed: its web page",
       viewer,
       true,
       "fail",
       {viewer, QString::fromStdString(page)},
       false,
       true},
  };
  auto handedOver = [&] {
    return QString::fromStdString(kv::test::readFile(d / "opened")).split('\n', Qt::SkipEmptyParts);
  };
  // Toasts already fading out are skipped, so one leaving from an earlier step is not counted.
  auto shownToasts = [&] {
    QStringList shown;
    for (auto* hud : view()->findChildren<ProgressHUD*>("toast"))
      if (!hud->isHiding()) shown << hud->labelText();
    return shown;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts only after the previous case's toast is gone; otherwise that toast would be
    // counted against this case.
    ASSERT_TRUE(qtWaitUntil([&] { return shownToasts().isEmpty(); }, 10s));
    // Removing the marker files resets the script's state. "mode" is rewritten just below.
    for (const char* name : {"opened", "go", "ended"}) std::filesystem::remove(d / name);
    kv::test::writeFile(d / "mode", c.mode);
    // A temporary child widget is deleted right after the call, before the handler's answer
    // arrives.
    auto* screen = c.screenClosed ? new QWidget(view()) : view();
    if (c.viewer) KVBox::openViewerWithURLString(c.url, screen);
    else KVBox::openURL(QUrl(c.url), screen);
    if (c.screenClosed) delete screen;
    if (std::string(c.mode) == "fail") {
      // Waits for 2 addresses when the viewer falls back to its page and 1 for a link.
      ASSERT_TRUE(qtWaitUntil([&] { return handedOver().size() == c.opened.size(); }, 10s));
      if (c.toast) ASSERT_TRUE(qtWaitUntil([&] { return !shownToasts().isEmpty(); }, 10s));
    } else {
      // Past the settle time the handler still runs; then it ends badly.
      qtPump(kv::qt::UrlOpener::kOpenSettleTime + 500ms);
      EXPECT_FALSE(std::filesystem::exists(d / "ended"));
      kv::test::writeFile(d / "go", "");
      ASSERT_TRUE(qtWaitUntil([&] { return std::filesystem::exists(d / "ended"); }, 10s));
    }
    // Gives any late fallback or toast time to appear before the exact comparisons.
    qtPump(300ms);
    EXPECT_EQ(handedOver().join(" | ").toStdString(), c.opened.join(" | ").toStdString());
    // Only "link fails at once" with its screen still open expects the not-opened toast.
    EXPECT_EQ(shownToasts().join(" | ").toStdString(), c.toast ? KVBox::notOpenedText().toStdString() : "");
  }
}

TEST_F(ToastHintTest, BannerSlidesInAndAClickRunsTheBlockThenHidesIt) {
  QWidget* tapped = nullptr;
  KVBox::showBannerInfoToView(view(), "Broadcasting resumed!", "Your viewers see you again.",
                              [&](QWidget* banner) { tapped = banner; });
  auto* banner = findByName<QWidget>("kvBanner", view());
  ASSERT_TRUE(banner);
  EXPECT_EQ(findByName<QLabel>("kvBannerTitle", banner)->text(), "Broadcasting resumed!");
  // Sliding in ends when the banner's top reaches y 0.
  ASSERT_TRUE(qtWaitUntil([&] { return banner->pos().y() == 0; }, 5s));
  EXPECT_EQ(banner->width(), view()->width());
  kv::test::saveShot(window_, "app_banner");
  // The guard turns null once the banner is deleted, which is how hiding is detected.
  QPointer<QWidget> alive(banner);
  QTest::mouseClick(banner, Qt::LeftButton);
  // The block runs during the click and receives the banner itself.
  EXPECT_EQ(tapped, banner);
  ASSERT_TRUE(qtWaitUntil([&] { return alive.isNull(); }, 5s));

  // Untouched, it goes by itself.
  KVBox::showBannerInfoToView(view(), "Title", "Subtitle");
  QPointer<QWidget> second(findByName<QWidget>("kvBanner", view()));
  ASSERT_TRUE(second);
  // Without a click the banner removes itself within 10s.
  EXPECT_TRUE(qtWaitUntil([&] { return second.isNull(); }, 10s));
}

TEST_F(ToastHintTest, PulseShrinksAboutTheCentreAndRepeatsUnlessOnce) {
  auto* dot = new QLabel(view());
  dot->setGeometry(100, 100, 40, 40);
  dot->show();
  KVBox::pulseView(dot, false);
  auto* pulse = dot->findChild<QSequentialAnimationGroup*>("kvPulse");
  ASSERT_TRUE(pulse);
  // A loop count of -1 makes the group repeat forever in Qt.
  EXPECT_EQ(pulse->loopCount(), -1);
  auto* shrink = qobject_cast<QPropertyAnimation*>(pulse->animationAt(0));
  ASSERT_TRUE(shrink);
  const QRect small = shrink->endValue().toRect();
  // 40 shrinks to 33. The difference of 7 cannot be split evenly on both sides, hence the
  // tolerance of 1 pixel on the centre.
  EXPECT_EQ(small.size(), QSize(33, 33));
  EXPECT_LE(std::abs(small.center().x() - QRect(100, 100, 40, 40).center().x()), 1);

  KVBox::pulseView(dot, true);  // replaces the running one
  auto pulses = dot->findChildren<QSequentialAnimationGroup*>("kvPulse");
  // A second call leaves a single group named "kvPulse", not two.
  ASSERT_EQ(pulses.size(), 1);
  EXPECT_EQ(pulses[0]->loopCount(), 1);
  // The once-only pulse removes its group when it ends, and the geometry is back to the original
  // rectangle.
  ASSERT_TRUE(qtWaitUntil([&] { return dot->findChildren<QSequentialAnimationGroup*>("kvPulse").isEmpty(); }, 10s));
  EXPECT_EQ(dot->geometry(), QRect(100, 100, 40, 40));
}

TEST(KovaLogTest, OnlyErrorAndWarningWriteAndCarryTheCallersPlace) {
  kv::test::LogCapture log;
  KovaLog::I("Deinit!");
  KovaLog::D("debug");
  KovaLog::V("verbose");
  KovaLog::W("100% careful", "signIn", "app/LSLogin/SignInController.cpp", 7);
  KovaLog::E("Google+ sign-in failed", "finishedWithAuth", "app/LSLogin/SignInController.cpp", 42);
  // Flushed so anything queued reaches the capture before it is read.
  kv::log::flush();
  auto messages = log.messages();
  // I, D and V write nothing; only W and E produce the two messages.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].flag, kv::log::kWarning);
  // The "%" comes through as literal text, not as a format directive.
  EXPECT_EQ(messages[0].text, "100% careful");
  EXPECT_EQ(messages[1].flag, kv::log::kError);
  EXPECT_EQ(messages[1].function, "finishedWithAuth");
  // Only the base name is kept: "app/LSLogin/SignInController.cpp" becomes "SignInController".
  EXPECT_EQ(messages[1].fileName, "SignInController");
  EXPECT_EQ(messages[1].line, 42);
}

}  // namespace
