/*
 * Drives Qt from a test. The waits run the event loop in short slices, clicks go as synthetic
 * mouse events to the top-level window, and screenshots grab a widget into a PNG.
 * runGuiTestsOnDisplay picks xcb or offscreen depending on whether a display was given, then
 * creates the single QApplication and the main queue before running the tests. GuiTest gives each
 * test a fresh temporary AppPaths root and an emptied shared cache. It closes and deletes every
 * top-level widget before clearing that root.
 */
#include "tests/support/qt/GuiTest.h"

#include <cstdlib>
#include <filesystem>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QPixmap>
#include <QTest>
#include <QThread>
#include <QWindow>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/KeyValueCache.h"
#include "platform/qt/QtMainQueue.h"

namespace kv::test {

bool qtWaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // On timeout the predicate is asked once more, so a condition met during the last slice still
    // counts.
    if (timer.elapsed() > limit.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Widgets released with deleteLater are destroyed during the wait, not left pending.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

void qtPump(std::chrono::milliseconds duration) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < duration.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

bool clickAt(QWidget* widget, QPoint point) {
  if (!widget || !widget->isVisible()) return false;
  // (-1, -1) is the default argument and stands for the widget's centre.
  if (point == QPoint(-1, -1)) point = widget->rect().center();
  // Through the window, as the platform delivers a click: Qt finds the
  // widget under the point, so an overlay, a modal dialog or an open popup
  // takes the click as it would from a person.
  QWidget* top = widget->window();
  QWindow* window = top->windowHandle();
  if (!window) return false;
  const QPoint at = widget->mapTo(top, point);
  // The pointer moves in first, so the window sees it arrive before the press.
  QTest::mouseMove(window, at);
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
  return true;
}

QAction* menuAction(QMenu* menu, const QString& objectName) {
  if (!menu) return nullptr;
  for (QAction* a : menu->actions())
    if (a->objectName() == objectName) return a;
  return nullptr;
}

bool clickMenuAction(QMenu* menu, const QString& objectName) {
  QAction* action = menuAction(menu, objectName);
  // A hidden menu has no geometry to click, so this returns false instead of triggering the action
  // directly.
  if (!action || !menu->isVisible()) return false;
  const QRect geometry = menu->actionGeometry(action);
  // An empty rectangle means the action has no place in the menu to click.
  if (geometry.isEmpty()) return false;
  return clickAt(menu, geometry.center());
}

std::string saveShot(QWidget* widget, const std::string& name) {
  if (!widget) return "";
  const char* dir = std::getenv("KV_TEST_SHOTS");
  // With KV_TEST_SHOTS unset, a shot named "a" goes to <current dir>/shots/a.png. A folder that
  // cannot be created shows up as a failed save.
  std::filesystem::path folder = dir && *dir ? std::filesystem::path(dir) : std::filesystem::current_path() / "shots";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto file = folder / (name + ".png");
  // Pending events, such as paints, are delivered first so the grab shows the current state.
  QCoreApplication::processEvents();
  QPixmap shot = widget->grab();
  if (shot.isNull() || !shot.save(QString::fromStdString(file.string()), "PNG")) return "";
  return file.string();
}

int runGuiTestsOnDisplay(int& argc, char** argv, const std::string& display) {
  if (!display.empty()) {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  if (!std::getenv("QT_MEDIA_BACKEND")) setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
  QApplication app(argc, argv);
  // The queue is kept until RUN_ALL_TESTS returns and is destroyed before app.
  auto queue = kv::qt::QtMainQueue::install();
  return RUN_ALL_TESTS();
}

void GuiTest::SetUp() {
  root_ = std::make_unique<TempDir>("kvgui");
  kv::foundation::AppPaths::setRoot(root_->path());
  kv::foundation::KeyValueCache::shared()->removeAllMemoryObjects();
}

void GuiTest::TearDown() {
  // Windows are closed, scheduled for deletion, pumped and flushed, so they are gone before the
  // root they may write to is removed.
  for (QWidget* top : QApplication::topLevelWidgets()) top->close();
  for (QWidget* top : QApplication::topLevelWidgets()) top->deleteLater();
  qtPump(std::chrono::milliseconds(20));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  kv::foundation::AppPaths::setRoot({});
  root_.reset();
}

}  // namespace kv::test
