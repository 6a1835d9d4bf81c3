#include "tests/support/qt/GuiTest.h"

#include <filesystem>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QThread>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/KeyValueCache.h"

namespace kv::test {

bool qtWaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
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

std::string saveShot(QWidget* widget, const std::string& name) {
  if (!widget) return "";
  const char* dir = std::getenv("KV_TEST_SHOTS");
  std::filesystem::path folder = dir && *dir ? std::filesystem::path(dir) : std::filesystem::current_path() / "shots";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto file = folder / (name + ".png");
  QCoreApplication::processEvents();
  QPixmap shot = widget->grab();
  if (shot.isNull() || !shot.save(QString::fromStdString(file.string()), "PNG")) return "";
  return file.string();
}

void GuiTest::SetUp() {
  root_ = std::make_unique<TempDir>("kvgui");
  kv::foundation::AppPaths::setRoot(root_->path());
  kv::foundation::KeyValueCache::shared()->removeAllMemoryObjects();
}

void GuiTest::TearDown() {
  for (QWidget* top : QApplication::topLevelWidgets()) top->close();
  for (QWidget* top : QApplication::topLevelWidgets()) top->deleteLater();
  qtPump(std::chrono::milliseconds(20));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  kv::foundation::AppPaths::setRoot({});
  root_.reset();
}

}  // namespace kv::test
