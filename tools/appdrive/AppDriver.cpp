#include "tools/appdrive/AppDriver.h"

#include <algorithm>
#include <set>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPixmap>
#include <QTabWidget>
#include <QTest>
#include <QThread>

#include "app/KVAppDelegate.h"
#include "app/KVHomeAction.h"
#include "app/KVHomeCell.h"
#include "app/KVHomeController.h"
#include "app/KVRecordingsController.h"
#include "app/KVRecordingsModel.h"
#include "platform/foundation/AppPaths.h"
#include "platform/qt/ProgressHUD.h"

namespace kv::appdrive {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The visible widget with this object name in any window of the application.
template <typename T = QWidget>
T* findVisible(const QString& name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    if (top->objectName() == name)
      if (auto* self = qobject_cast<T*>(top)) return self;
    for (T* w : top->findChildren<T*>(name))
      if (w->isVisible()) return w;
  }
  return nullptr;
}

void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center()); }

std::set<fs::path> topLevelFiles(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) out.insert(entry.path());
  return out;
}

bool hasIndicator(QWidget* view) {
  for (auto* hud : kv::qt::ProgressHUD::allHUDsForView(view))
    if (hud->mode() == kv::qt::ProgressHUD::Mode::Indeterminate && !hud->isHiding()) return true;
  return false;
}

// Clicks the button with this text on whichever alert shows it now; false
// when no alert offers it. Alerts do not block, so more than one may show.
bool answerAlert(const QString& buttonText) {
  for (QWidget* top : QApplication::topLevelWidgets())
    for (auto* box : top->findChildren<QMessageBox*>("alertView")) {
      if (!box->isVisible()) continue;
      for (auto* b : box->findChildren<QAbstractButton*>())
        if (b->objectName().startsWith("alertButton") && b->text() == buttonText) {
          click(b);
          return true;
        }
    }
  return false;
}

}  // namespace

AppDriver::AppDriver(KVAppDelegate& delegate, QWidget& window, Options options)
    : delegate_(delegate), window_(window), options_(std::move(options)) {}

bool AppDriver::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

void AppDriver::pump(std::chrono::milliseconds duration) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < duration.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

bool AppDriver::finish(const std::string& step, bool ok, const std::string& detail) {
  StepResult r{step, ok, detail};
  shot(step);
  results_.push_back(r);
  if (onStep) onStep(r);
  return ok;
}

void AppDriver::shot(const std::string& name) {
  if (options_.shotsDir.empty()) return;
  std::error_code ec;
  fs::create_directories(options_.shotsDir, ec);
  pump(150ms);  // let animations and fades settle
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%02d-", ++shotCount_);
  const fs::path file = options_.shotsDir / (prefix + name + ".png");
  window_.grab().save(QString::fromStdString(file.string()), "PNG");
}

bool AppDriver::clickRow(int section) {
  auto* cell = findVisible<KVHomeCell>(QString("homeRow%1").arg(section));
  if (!cell) return false;
  click(cell);
  return true;
}

std::string AppDriver::rowTitle(int section) const {
  auto* cell = findVisible<KVHomeCell>(QString("homeRow%1").arg(section));
  return cell ? cell->title().toStdString() : std::string();
}

bool AppDriver::selectTab(int index) {
  auto* tabs = findVisible<QTabWidget>("mainTabs");
  if (!tabs || index >= tabs->count()) return false;
  tabs->setCurrentIndex(index);
  return true;
}

bool AppDriver::signIn() {
  const char* step = "sign-in";
  if (!waitUntil([] { return findVisible<QLineEdit>("emailTfd") != nullptr; }, options_.stepLimit))
    return finish(step, false, "the sign-in screen did not show");
  auto* email = findVisible<QLineEdit>("emailTfd");
  auto* password = findVisible<QLineEdit>("passdTfd");
  auto* button = findVisible<QWidget>("loginBtn");
  if (!password || !button) return finish(step, false, "the sign-in screen has no password field or button");
  if (email->text().toStdString() != options_.email) {
    email->clear();
    QTest::keyClicks(email, QString::fromStdString(options_.email));
  }
  password->clear();
  QTest::keyClicks(password, QString::fromStdString(options_.password));
  shot("sign-in-filled");
  click(button);
  if (!waitUntil([] { return findVisible<KVHomeController>("homeController") != nullptr; }, options_.stepLimit))
    return finish(step, false, "the home screen did not replace the sign-in screen");
  waitUntil([this] { return !rowTitle(0).empty(); }, 5s);
  return finish(step, true, "signed in as " + options_.email);
}

bool AppDriver::startBroadcast() {
  const char* step = "broadcasting";
  selectTab(0);
  if (!clickRow(0)) return finish(step, false, "no broadcast row");
  if (!waitUntil([this] { return rowTitle(0) == "Stop Broadcasting"; }, options_.stepLimit))
    return finish(step, false, "the broadcast did not start (row reads \"" + rowTitle(0) + "\")");
  auto* cell = findVisible<KVHomeCell>("homeRow0");
  const bool ticking =
      waitUntil([cell] { return cell && !cell->detail().isEmpty() && cell->detail() != "00:00:00"; }, 10s);
  if (!ticking) return finish(step, false, "the elapsed time did not advance");
  pump(options_.holdFor);
  if (whileBroadcasting && !whileBroadcasting()) return finish(step, false, "the service's checks failed");
  return finish(step, true,
                "live for " + std::to_string(options_.holdFor.count() / 1000) + " s, elapsed " +
                    cell->detail().toStdString());
}

bool AppDriver::stopBroadcast() {
  const char* step = "broadcast-stopped";
  if (!clickRow(0)) return finish(step, false, "no broadcast row");
  auto* home = findVisible<KVHomeController>("homeController");
  if (!waitUntil([&] { return rowTitle(0) == "Start Broadcasting" && !hasIndicator(home); }, options_.stepLimit))
    return finish(step, false, "the broadcast did not stop (row reads \"" + rowTitle(0) + "\")");
  return finish(step, true, "stopped");
}

bool AppDriver::startRecording() {
  const char* step = "recording";
  if (!clickRow(1)) return finish(step, false, "no recording row");
  // The capture hint may show before or after the recording starts.
  bool hinted = false;
  const bool started = waitUntil(
      [&] {
        if (!hinted && answerAlert("Don't hint again")) hinted = true;
        return rowTitle(1) == "Stop Recording";
      },
      options_.stepLimit);
  if (!started) return finish(step, false, "the recording did not start (row reads \"" + rowTitle(1) + "\")");
  if (!hinted) hinted = waitUntil([] { return answerAlert("Don't hint again"); }, 2s);
  pump(options_.holdFor);
  return finish(step, true, std::string("recording") + (hinted ? " (hint answered)" : ""));
}

bool AppDriver::stopRecording() {
  const char* step = "recording-stopped";
  const fs::path docs = kv::foundation::AppPaths::documentsDir();
  const auto before = topLevelFiles(docs);
  if (!clickRow(1)) return finish(step, false, "no recording row");
  auto actions = delegate_.actions();
  const bool stopped =
      waitUntil([&] { return rowTitle(1) == "Start Recording" && (!actions || actions->empty()); }, options_.stepLimit);
  if (!stopped) return finish(step, false, "the recording did not stop (row reads \"" + rowTitle(1) + "\")");
  const bool landed = waitUntil([&] { return topLevelFiles(docs).size() > before.size(); }, 15s);
  if (!landed) return finish(step, false, "no new recording at the top of " + docs.string());
  for (const auto& f : topLevelFiles(docs))
    if (!before.count(f)) recorded_ = f;
  const auto inProgress = topLevelFiles(docs / "Recordings");
  if (!inProgress.empty()) return finish(step, false, "a file is left in " + (docs / "Recordings").string());
  return finish(step, true, "recorded " + recorded_.filename().string());
}

bool AppDriver::openGallery() {
  const char* step = "gallery";
  if (!selectTab(1)) return finish(step, false, "no Recordings tab");
  const QString path = QString::fromStdString(recorded_.string());
  KVRecordingsModel* model = nullptr;
  const bool shown = waitUntil(
      [&] {
        auto* gallery = findVisible<KVRecordingsController>("recordingsController");
        model = gallery ? gallery->model() : nullptr;
        if (!model) return false;
        const int row = recorded_.empty() ? (model->recordingCount() > 0 ? 1 : -1) : model->rowOfPath(path);
        if (row < 0) return false;
        const QModelIndex index = model->index(row);
        return model->data(index, KVRecordingsModel::FactsKnownRole).toBool() &&
               model->data(index, KVRecordingsModel::ThumbnailKnownRole).toBool() &&
               !model->data(index, KVRecordingsModel::TimeTextRole).toString().isEmpty();
      },
      options_.stepLimit);
  if (!shown) return finish(step, false, "the gallery does not list the recording with its facts and thumbnail");
  const int row = recorded_.empty() ? 1 : model->rowOfPath(path);
  const QModelIndex index = model->index(row);
  return finish(step, true,
                model->titleAt(row).toStdString() + ", " +
                    model->data(index, KVRecordingsModel::TimeTextRole).toString().toStdString() + ", " +
                    model->data(index, KVRecordingsModel::SizeTextRole).toString().toStdString());
}

bool AppDriver::signOut() {
  const char* step = "signed-out";
  auto* tabs = findVisible<QTabWidget>("mainTabs");
  if (!tabs || !selectTab(tabs->count() - 1)) return finish(step, false, "no Settings tab");
  QWidget* logOut = nullptr;
  if (!waitUntil([&] { return (logOut = findVisible<QWidget>("settingsItem:log_out")) != nullptr; }, 10s))
    return finish(step, false, "no \"Log Out\" item in the settings");
  shot("settings");
  click(logOut);
  if (!waitUntil([] { return answerAlert("Log Out"); }, 10s)) return finish(step, false, "no sign-out alert");
  if (!waitUntil([] { return findVisible<QLineEdit>("emailTfd") != nullptr; }, options_.stepLimit))
    return finish(step, false, "the sign-in screen did not come back");
  auto* email = findVisible<QLineEdit>("emailTfd");
  return finish(step, true, "e-mail field reads \"" + email->text().toStdString() + "\"");
}

bool AppDriver::runMainRoad() {
  return signIn() && startBroadcast() && stopBroadcast() && startRecording() && stopRecording() && openGallery() &&
         signOut();
}

}  // namespace kv::appdrive
