/*
 * Checks DesktopNotifier, which listens to the shared Notifier once started. It forwards scheduled
 * notes to a NotificationSink on the GUI thread, and only while its main window is not the active
 * one. FakeSink records summary and body pairs under a mutex, because schedule may be called from
 * another thread. Teardown removes the shared Notifier's listener and clears its stored texts, so
 * no test sees another test's notes.
 */
#include "platform/qt/DesktopNotifier.h"

#include <mutex>
#include <thread>

#include <QDBusConnection>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/support/qt/GuiTest.h"

namespace {

using kv::media::LocalNotification;
using kv::media::Notifier;
using kv::qt::DesktopNotifier;
using kv::test::qtWaitUntil;

class FakeSink : public kv::qt::NotificationSink {
 public:
  // Always reports success and keeps the pair, so count gives how many notes reached the sink.
  bool notify(const QString& summary, const QString& body) override {
    std::lock_guard lock(mutex);
    shown.push_back({summary, body});
    return true;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return shown.size();
  }
  std::mutex mutex;
  std::vector<std::pair<QString, QString>> shown;
};

// Builds a notification with the given text, the current time and "default" as its third field.
LocalNotification note(const char* text) { return {text, std::chrono::system_clock::now(), "default"}; }

class DesktopNotifierTest : public kv::test::GuiTest {
 protected:
  void TearDown() override {
    Notifier::shared().setListener(nullptr);
    Notifier::shared().clear();
    GuiTest::TearDown();
  }
};

TEST_F(DesktopNotifierTest, NotificationsFromAnyThreadReachTheDesktopOnlyWhileTheWindowIsInactive) {
  auto sink = std::make_shared<FakeSink>();
  QWidget window;
  window.show();
  DesktopNotifier notifier(sink);
  notifier.setMainWindow(&window);
  notifier.start();

  // In the background (another window is active).
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  // Scheduled from a worker thread; the note reaches the sink only once the GUI event loop runs,
  // hence the wait that follows.
  std::thread worker([] { Notifier::shared().schedule(note("Broadcasting error!")); });
  worker.join();
  ASSERT_TRUE(qtWaitUntil([&] { return sink->count() == 1; }));
  EXPECT_EQ(sink->shown[0].second, "Broadcasting error!");
  // The notifier still keeps the text as before.
  EXPECT_EQ(Notifier::shared().texts(), std::vector<std::string>({"Broadcasting error!"}));

  // In front: nothing is shown.
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  Notifier::shared().schedule(note("Broadcasting resumed!"));
  kv::test::qtPump(std::chrono::milliseconds(50));
  EXPECT_EQ(sink->count(), 1u);
  // present returns false while the main window is active, which matches nothing reaching the
  // sink.
  EXPECT_FALSE(notifier.present(note("Broadcasting resumed!")));

  // After stop the notifier gets nothing, even with its window in the background again.
  notifier.stop();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  Notifier::shared().schedule(note("Broadcasting error!"));
  kv::test::qtPump(std::chrono::milliseconds(50));
  EXPECT_EQ(sink->count(), 1u);
}

TEST_F(DesktopNotifierTest, ANotifierGoneBeforeItsQueuedDeliveryIsSkipped) {
  auto sink = std::make_shared<FakeSink>();
  auto notifier = std::make_unique<DesktopNotifier>(sink);
  notifier->start();
  Notifier::shared().schedule(note("Broadcasting error!"));  // queued to the GUI thread
  // Destroying the notifier while its delivery is still queued must drop that delivery. The later
  // schedule checks the shared Notifier copes with its listener gone.
  notifier.reset();
  kv::test::qtPump(std::chrono::milliseconds(50));
  EXPECT_EQ(sink->count(), 0u);
  Notifier::shared().schedule(note("Broadcasting error!"));  // listener removed: fine
}

TEST_F(DesktopNotifierTest, StoppingAnOlderNotifierLeavesTheNewerListening) {
  auto sink = std::make_shared<FakeSink>();
  DesktopNotifier older(std::make_shared<FakeSink>());
  DesktopNotifier newer(sink);
  older.start();
  // The newer notifier replaces the older as listener, and stopping the older must not remove the
  // newer.
  newer.start();
  older.stop();
  Notifier::shared().schedule(note("Broadcasting resumed!"));
  ASSERT_TRUE(qtWaitUntil([&] { return sink->count() == 1; }));
}

TEST_F(DesktopNotifierTest, WithoutASessionBusTheDesktopSinkOnlyLogs) {
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  // The tests run without a session bus; make sure of it for this case.
  if (!saved.isEmpty() && QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "a session bus is present";
  kv::qt::DBusNotificationSink sink;
  EXPECT_FALSE(sink.notify("Kova Recorder", "Broadcasting error!"));
}

}  // namespace
