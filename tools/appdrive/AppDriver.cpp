/*
 * Drives the running Qt application through a whole user journey: sign in, broadcast, record,
 * play, save and delete the recording from the gallery, then sign out. It finds widgets by object
 * name and clicks them either with real X pointer and key events through XInput, when on xcb and
 * it starts, or with QTest events sent to the widget. Each step polls the screen with waitUntil,
 * which keeps the event loop running, and ends in finish(), which saves a numbered screenshot,
 * stores a StepResult and calls onStep. runMainRoad chains the steps so the first failure stops
 * the rest; later steps rely on state that earlier ones leave, such as recorded_ from
 * stopRecording.
 */
#include "tools/appdrive/AppDriver.h"

#include <algorithm>
#include <set>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QWindow>

#include "app/KVAppDelegate.h"
#include "app/KVHomeAction.h"
#include "app/KVHomeCell.h"
#include "app/KVHomeController.h"
#include "app/KVPlayerWindow.h"
#include "app/KVRecordingsController.h"
#include "app/KVRecordingsModel.h"
#include "platform/foundation/AppPaths.h"
#include "platform/qt/ProgressHUD.h"
#include "tools/appdrive/XInput.h"

namespace kv::appdrive {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The visible widget with this object name in any window of the application.
template <typename T = QWidget>
T* findVisible(const QString& name) {
  // Visible top-level windows are searched in order. A top-level that itself carries the name and
  // type comes first, then its visible descendants; the first hit wins.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible()) continue;
    if (top->objectName() == name)
      if (auto* self = qobject_cast<T*>(top)) return self;
    for (T* w : top->findChildren<T*>(name))
      if (w->isVisible()) return w;
  }
  return nullptr;
}

// Only regular files directly inside dir count. Errors such as a missing directory are swallowed
// through ec, which leaves the set empty or partial instead of throwing.
std::set<fs::path> topLevelFiles(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec)) out.insert(entry.path());
  return out;
}

// True while any indeterminate HUD on the view is showing and not already hiding.
bool hasIndicator(QWidget* view) {
  for (auto* hud : kv::qt::ProgressHUD::allHUDsForView(view))
    if (hud->mode() == kv::qt::ProgressHUD::Mode::Indeterminate && !hud->isHiding()) return true;
  return false;
}

// The button with this text on whichever alert shows it now; null when no
// alert offers it. Alerts do not block, so more than one may show.
QAbstractButton* alertButton(const QString& buttonText) {
  for (QWidget* top : QApplication::topLevelWidgets())
    for (auto* box : top->findChildren<QMessageBox*>("alertView")) {
      if (!box->isVisible()) continue;
      for (auto* b : box->findChildren<QAbstractButton*>())
        if (b->objectName().startsWith("alertButton") && b->text() == buttonText && b->isVisible()) return b;
    }
  return nullptr;
}

// Message boxes found as children of top-levels are checked first, then a top-level that is itself
// named "alertView".
QMessageBox* visibleAlert() {
  for (QWidget* top : QApplication::topLevelWidgets())
    for (auto* box : top->findChildren<QMessageBox*>("alertView"))
      if (box->isVisible()) return box;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == "alertView" && top->isVisible()) return qobject_cast<QMessageBox*>(top);
  return nullptr;
}

QMenu* visibleSheet() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == "actionSheet" && top->isVisible()) return qobject_cast<QMenu*>(top);
  return nullptr;
}

// The share of pixels that are not near black.
double litShare(const std::vector<uint32_t>& pixels) {
  if (pixels.empty()) return 0;
  size_t lit = 0;
  for (uint32_t p : pixels) {
    const int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
    // A pixel is lit when r + g + b exceeds 72, an average channel above 24. For example, (30, 20,
    // 25) sums to 75 and counts as lit.
    if (r + g + b > 3 * 24) ++lit;
  }
  return static_cast<double>(lit) / static_cast<double>(pixels.size());
}

// A widget's rectangle in the screen's own pixels.
QRect nativeRect(QWidget* w) {
  const QWindow* window = w->window()->windowHandle();
  const qreal ratio = window ? window->devicePixelRatio() : 1.0;
  const QRect logical(w->mapToGlobal(QPoint(0, 0)), w->size());
  // The logical rectangle is scaled by the window's device pixel ratio. For example, 100x50 at
  // (10, 10) with ratio 2 becomes 200x100 at (20, 20).
  return QRect((logical.topLeft() * ratio), (logical.size() * ratio));
}

}  // namespace

AppDriver::AppDriver(KVAppDelegate& delegate, QWidget& window, Options options)
    : delegate_(delegate), window_(window), options_(std::move(options)) {
  // Real input is tried only on X11 (xcb). If XInput cannot start, the reason is printed and x_
  // stays empty, so every action falls back to QTest events.
  if (QGuiApplication::platformName() == "xcb") {
    x_ = std::make_unique<XInput>();
    if (!x_->ok()) {
      std::fprintf(stderr, "appdrive: no real input: %s\n", x_->why().c_str());
      x_.reset();
    }
  }
}

AppDriver::~AppDriver() = default;

void AppDriver::click(QWidget* w) { clickAt(w, w->rect().center()); }

void AppDriver::clickAt(QWidget* w, const QPoint& local) {
  // Without X the events go straight to the widget at local coordinates, with no window-system
  // round trip.
  if (!x_) {
    QTest::mouseMove(w, local);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, local);
    return;
  }
  const QWindow* window = w->window()->windowHandle();
  const qreal ratio = window ? window->devicePixelRatio() : 1.0;
  // The X pointer moves in native screen pixels, so the global position is scaled by the device
  // pixel ratio.
  const QPoint global = w->mapToGlobal(local) * ratio;
  // As a hand does it: move there, press, let go; the application sees each
  // before the next comes.
  x_->moveTo(global.x(), global.y());
  pump(60ms);
  x_->buttonDown();
  pump(60ms);
  x_->buttonUp();
  pump(120ms);
}

bool AppDriver::answerAlert(const QString& buttonText) {
  QAbstractButton* b = alertButton(buttonText);
  if (!b) return false;
  click(b);
  return true;
}

bool AppDriver::pressKey(const std::string& keysymName) {
  if (!x_) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    // Without X only Return and Escape can be sent; any other name sends Escape.
    QTest::keyClick(focus, keysymName == "Return" ? Qt::Key_Return : Qt::Key_Escape);
    return true;
  }
  const bool ok = x_->key(keysymName);
  pump(120ms);
  return ok;
}

bool AppDriver::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // At the limit the condition is checked once more, so a state reached during the last pump
    // still counts as success.
    if (timer.elapsed() > limit.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Objects passed to deleteLater are destroyed here, so closed windows stop showing up in
    // findVisible and QPointer checks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

void AppDriver::pump(std::chrono::milliseconds duration) {
  QElapsedTimer timer;
  timer.start();
  // Unlike waitUntil, this always runs for the full duration.
  while (timer.elapsed() < duration.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

bool AppDriver::finish(const std::string& step, bool ok, const std::string& detail) {
  StepResult r{step, ok, detail};
  // The screenshot is taken before the result is stored, so it shows the screen as the step ends.
  // The returned ok lets each step end with return finish(...).
  shot(step);
  results_.push_back(r);
  if (onStep) onStep(r);
  return ok;
}

void AppDriver::shot(const std::string& name) {
  // Without a shotsDir no picture is taken, and nothing is pumped either.
  if (options_.shotsDir.empty()) return;
  std::error_code ec;
  fs::create_directories(options_.shotsDir, ec);
  pump(150ms);  // let animations and fades settle
  char prefix[8];
  // A counter bumped before use prefixes each name, so files sort in the order taken: the third
  // shot starts "03-".
  std::snprintf(prefix, sizeof prefix, "%02d-", ++shotCount_);
  const fs::path file = options_.shotsDir / (prefix + name + ".png");
  // On X the whole screen, so that menus, alerts and the player show too.
  if (x_) {
    QScreen* screen = window_.screen();
    // The whole screen from the origin in native pixels. Without a screen the area is empty, and a
    // capture whose size is not width × height falls back to grabbing the window.
    const QRect area = screen ? QRect(QPoint(0, 0), screen->size() * screen->devicePixelRatio()) : QRect();
    const auto pixels = x_->screenPixels(area.x(), area.y(), area.width(), area.height());
    if (!pixels.empty() && pixels.size() == static_cast<size_t>(area.width()) * area.height()) {
      QImage image(area.size(), QImage::Format_RGB32);
      // Rows are copied one at a time because a QImage scan line may be padded beyond width
      // pixels.
      for (int y = 0; y < area.height(); ++y)
        std::copy_n(pixels.begin() + static_cast<ptrdiff_t>(y) * area.width(), area.width(),
                    reinterpret_cast<uint32_t*>(image.scanLine(y)));
      image.save(QString::fromStdString(file.string()), "PNG");
      return;
    }
  }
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
  // Already being on the tab counts as success, with no click.
  if (!tabs || index >= tabs->count()) return false;
  if (tabs->currentIndex() == index) return true;
  QTabBar* bar = tabs->tabBar();
  clickAt(bar, bar->tabRect(index).center());
  // The click only counts once the tab widget has actually switched.
  return waitUntil([&] { return tabs->currentIndex() == index; }, 5s);
}

bool AppDriver::holdWhileRow(int section, const std::string& running, std::string* why) {
  QElapsedTimer timer;
  timer.start();
  // Checks the row's title about every 100 ms for holdFor. Any change means the broadcast or
  // recording ended early, and the text and time of the change are reported.
  while (timer.elapsed() < options_.holdFor.count()) {
    pump(100ms);
    const std::string now = rowTitle(section);
    if (now != running) {
      if (why) *why = "interrupted: the row reads \"" + now + "\" after " + std::to_string(timer.elapsed()) + " ms";
      return false;
    }
  }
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
  // The field may already hold the address; it is cleared and retyped only when it differs.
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
  // Best effort: waits up to 5 s for the home rows to fill in, and the result is ignored.
  waitUntil([this] { return !rowTitle(0).empty(); }, 5s);
  return finish(step, true, "signed in as " + options_.email);
}

bool AppDriver::startBroadcast() {
  const char* step = "broadcasting";
  // The result is ignored; the title check below catches a missing or wrong tab.
  selectTab(0);
  if (rowTitle(0) != "Start Broadcasting")
    return finish(step, false, "the broadcast row reads \"" + rowTitle(0) + "\"; not clicked");
  if (!clickRow(0)) return finish(step, false, "no broadcast row");
  // The capture hint (window-modal) comes with every start until it is
  // turned off: "OK" here, so that the recording's start shows it again.
  bool hinted = false;
  if (!waitUntil(
          [this, &hinted] {
            if (!hinted) hinted = answerAlert("OK");
            return rowTitle(0) == "Stop Broadcasting";
          },
          options_.stepLimit))
    return finish(step, false, "the broadcast did not start (row reads \"" + rowTitle(0) + "\")");
  // The hint may come only after the row changes. Up to 2 s more are allowed, and no hint is not a
  // failure.
  if (!hinted) waitUntil([this] { return answerAlert("OK"); }, 2s);
  auto* cell = findVisible<KVHomeCell>("homeRow0");
  const bool ticking =
      waitUntil([cell] { return cell && !cell->detail().isEmpty() && cell->detail() != "00:00:00"; }, 10s);
  if (!ticking) return finish(step, false, "the elapsed time did not advance");
  std::string why;
  if (!holdWhileRow(0, "Stop Broadcasting", &why)) return finish(step, false, "the broadcast was " + why);
  // An optional hook lets the caller check the service side while the broadcast is still live.
  if (whileBroadcasting && !whileBroadcasting()) return finish(step, false, "the service's checks failed");
  return finish(step, true,
                "live for " + std::to_string(options_.holdFor.count() / 1000) + " s, elapsed " +
                    cell->detail().toStdString());
}

bool AppDriver::stopBroadcast() {
  const char* step = "broadcast-stopped";
  // Clicking a row that no longer runs would start a new broadcast.
  if (rowTitle(0) != "Stop Broadcasting")
    return finish(step, false, "the broadcast was interrupted (row reads \"" + rowTitle(0) + "\"); not clicked");
  if (!clickRow(0)) return finish(step, false, "no broadcast row");
  auto* home = findVisible<KVHomeController>("homeController");
  // Also waits for the home screen's busy indicator to go, so the next step does not act while the
  // broadcast is still stopping.
  if (!waitUntil([&] { return rowTitle(0) == "Start Broadcasting" && !hasIndicator(home); }, options_.stepLimit))
    return finish(step, false, "the broadcast did not stop (row reads \"" + rowTitle(0) + "\")");
  return finish(step, true, "stopped");
}

bool AppDriver::startRecording() {
  const char* step = "recording";
  if (rowTitle(1) != "Start Recording")
    return finish(step, false, "the recording row reads \"" + rowTitle(1) + "\"; not clicked");
  if (!clickRow(1)) return finish(step, false, "no recording row");
  // The capture hint may show before or after the recording starts.
  bool hinted = false;
  const bool started = waitUntil(
      [&] {
        if (!hinted) hinted = answerAlert("Don't hint again");
        return rowTitle(1) == "Stop Recording";
      },
      options_.stepLimit);
  if (!started) return finish(step, false, "the recording did not start (row reads \"" + rowTitle(1) + "\")");
  // hinted records whether the hint was answered, either during start or in these extra 2 s; the
  // result text reports it.
  if (!hinted) hinted = waitUntil([this] { return answerAlert("Don't hint again"); }, 2s);
  std::string why;
  if (!holdWhileRow(1, "Stop Recording", &why)) return finish(step, false, "the recording was " + why);
  return finish(step, true, std::string("recording") + (hinted ? " (hint answered)" : ""));
}

bool AppDriver::stopRecording() {
  const char* step = "recording-stopped";
  const fs::path docs = kv::foundation::AppPaths::documentsDir();
  // The snapshot is taken before the click, so the new recording is found by difference.
  const auto before = topLevelFiles(docs);
  // Clicking a row that no longer records would start a new recording.
  if (rowTitle(1) != "Stop Recording")
    return finish(step, false, "the recording was interrupted (row reads \"" + rowTitle(1) + "\"); not clicked");
  if (!clickRow(1)) return finish(step, false, "no recording row");
  auto actions = delegate_.actions();
  const bool stopped =
      waitUntil([&] { return rowTitle(1) == "Start Recording" && (!actions || actions->empty()); }, options_.stepLimit);
  if (!stopped) return finish(step, false, "the recording did not stop (row reads \"" + rowTitle(1) + "\")");
  const bool landed = waitUntil([&] { return topLevelFiles(docs).size() > before.size(); }, 15s);
  if (!landed) return finish(step, false, "no new recording at the top of " + docs.string());
  // If several new files appear, the last one in path order becomes recorded_.
  for (const auto& f : topLevelFiles(docs))
    if (!before.count(f)) recorded_ = f;
  // The Recordings subfolder must be empty afterwards; any file left there fails the step.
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
        // Without a known path, row 1 stands for the first recording when any exist;
        // chooseFromGalleryMenu likewise refuses rows below 1.
        const int row = recorded_.empty() ? (model->recordingCount() > 0 ? 1 : -1) : model->rowOfPath(path);
        if (row < 0) return false;
        const QModelIndex index = model->index(row);
        // The row counts as shown only once its facts, its thumbnail and its time text are all
        // known.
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

bool AppDriver::chooseFromGalleryMenu(const std::string& step, const QString& choice, std::string* why) {
  auto* gallery = findVisible<KVRecordingsController>("recordingsController");
  auto* list = gallery ? gallery->findChild<QListView*>("recordingsList") : nullptr;
  KVRecordingsModel* model = gallery ? gallery->model() : nullptr;
  if (!list || !model) {
    *why = "the gallery is not on screen";
    return false;
  }
  const int row = model->rowOfPath(QString::fromStdString(recorded_.string()));
  // Rows below 1 are refused, and this also covers a negative not-found result from rowOfPath.
  if (row < 1) {
    *why = "the gallery does not list " + recorded_.filename().string();
    return false;
  }
  const QModelIndex index = model->index(row);
  list->scrollTo(index);
  // Pumping lets the scroll finish before the row's rectangle is read.
  pump(100ms);
  const QRect rect = list->visualRect(index);
  if (!list->viewport()->rect().contains(rect.center())) {
    *why = "the recording's row is not in view";
    return false;
  }
  clickAt(list->viewport(), rect.center());
  QMenu* menu = nullptr;
  if (!waitUntil([&] { return (menu = visibleSheet()) != nullptr; }, 5s)) {
    *why = "no menu opened on the recording's row";
    return false;
  }
  QAction* action = nullptr;
  for (QAction* a : menu->actions())
    if (a->objectName() == choice) action = a;
  if (!action) {
    *why = "the menu has no \"" + choice.toStdString() + "\"";
    return false;
  }
  shot(step + "-menu");
  clickAt(menu, menu->actionGeometry(action).center());
  // Waiting for the sheet to close keeps the next step's visibility checks from seeing it.
  if (!waitUntil([] { return visibleSheet() == nullptr; }, 5s)) {
    *why = "the menu stayed open after the click";
    return false;
  }
  return true;
}

bool AppDriver::playFromGallery() {
  const std::string step = "gallery-play";
  std::string why;
  if (!chooseFromGalleryMenu(step, "Play", &why)) return finish(step, false, why);
  KVPlayerWindow* player = nullptr;
  if (!waitUntil([&] { return (player = findVisible<KVPlayerWindow>("playerWindow")) != nullptr; }, 10s))
    return finish(step, false, "\"Play\" opened no player window");
  // Two seconds of playback pass before the picture is judged.
  pump(2000ms);
  if (!player->errorText().isEmpty())
    return finish(step, false, "the player shows an error: " + player->errorText().toStdString());
  auto* video = player->findChild<QWidget*>("playerVideo");
  if (!video || !video->isVisible()) return finish(step, false, "the player shows no picture");
  double lit = -1;
  // On X the pixels come from the screen at the video widget's native rectangle; otherwise the
  // widget is grabbed and its pixels are masked to RGB.
  if (x_) {
    const QRect r = nativeRect(video);
    lit = litShare(x_->screenPixels(r.x(), r.y(), r.width(), r.height()));
  } else {
    const QImage image = video->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::vector<uint32_t> pixels;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) pixels.push_back(image.pixel(x, y) & 0xffffff);
    lit = litShare(pixels);
  }
  shot(step + "-playing");
  char share[32];
  std::snprintf(share, sizeof share, "%.0f%%", lit * 100);
  // Under 5% lit counts as black; for example, 0.03 fails and prints "3% lit".
  if (lit < 0.05) return finish(step, false, std::string("the picture is black after 2 s (") + share + " lit)");
  auto* done = player->findChild<QPushButton*>("doneButton");
  if (!done) return finish(step, false, "the player has no Done button");
  click(done);
  if (!waitUntil([] { return findVisible<KVPlayerWindow>("playerWindow") == nullptr; }, 5s))
    return finish(step, false, "Done did not close the player");
  return finish(step, true, std::string("played; ") + share + " of the picture lit after 2 s");
}

bool AppDriver::saveFromGallery() {
  const std::string step = "gallery-save";
  const fs::path videos = kv::foundation::AppPaths::videosDir();
  const auto before = topLevelFiles(videos);
  std::string why;
  if (!chooseFromGalleryMenu(step, "Save to Camera Roll", &why)) return finish(step, false, why);
  fs::path copy;
  const bool saved = waitUntil(
      [&] {
        // A hidden name is the copy still being written; the saved file is
        // the one renamed into view.
        for (const auto& f : topLevelFiles(videos))
          if (!before.count(f) && f.filename().string().rfind('.', 0) != 0) copy = f;
        std::error_code ec;
        // A size equal to the original means the copy is complete.
        return !copy.empty() && fs::file_size(copy, ec) == fs::file_size(recorded_, ec);
      },
      30s);
  if (!saved) return finish(step, false, "no full copy appeared in " + videos.string());
  return finish(step, true, "copied to " + copy.string());
}

bool AppDriver::deleteFromGallery() {
  const std::string step = "gallery-delete";
  std::string why;
  if (!chooseFromGalleryMenu(step, "Delete", &why)) return finish(step, false, why);
  auto* gallery = findVisible<KVRecordingsController>("recordingsController");
  const QString path = QString::fromStdString(recorded_.string());
  const bool gone = waitUntil(
      [&] {
        std::error_code ec;
        // Both must hold: the file is gone from disk and its row is gone from the model.
        return !fs::exists(recorded_, ec) && gallery && gallery->model()->rowOfPath(path) < 0;
      },
      10s);
  if (!gone) return finish(step, false, "the file or its row is still there");
  return finish(step, true, "deleted " + recorded_.filename().string());
}

bool AppDriver::signOut() {
  const char* step = "signed-out";
  auto* tabs = findVisible<QTabWidget>("mainTabs");
  if (!tabs || !selectTab(tabs->count() - 1)) return finish(step, false, "no Settings tab");
  // Used twice: it waits for the Log Out item, clicks it, then waits for an alert offering "Log
  // Out" and gives it up to 2 s to become the active window.
  auto openAlert = [&](std::string* why) -> QMessageBox* {
    QWidget* logOut = nullptr;
    if (!waitUntil([&] { return (logOut = findVisible<QWidget>("settingsItem:log_out")) != nullptr; }, 10s)) {
      *why = "no \"Log Out\" item in the settings";
      return nullptr;
    }
    click(logOut);
    QMessageBox* box = nullptr;
    if (!waitUntil([&] { return (box = visibleAlert()) != nullptr && alertButton("Log Out"); }, 10s)) {
      *why = "no sign-out alert";
      return nullptr;
    }
    // The alert has the keyboard once it shows.
    waitUntil([&] { return box->isActiveWindow(); }, 2s);
    return box;
  };
  std::string why;
  // QPointer turns null if the alert is deleted after it is answered, so the wait below never
  // touches a freed box.
  QPointer<QMessageBox> box = openAlert(&why);
  if (!box) return finish(step, false, why);
  shot("sign-out-alert");
  // Return takes the safe answer: the alert goes and the account stays.
  if (!pressKey("Return")) return finish(step, false, "no Return key on the display's keyboard");
  if (!waitUntil([&] { return box.isNull() || !box->isVisible(); }, 5s))
    return finish(step, false, "Return did not answer the sign-out alert");
  pump(500ms);
  // A visible sign-in field, or missing main tabs, after Return means the safe answer signed the
  // user out.
  if (findVisible<QLineEdit>("emailTfd") || !findVisible<QTabWidget>("mainTabs"))
    return finish(step, false, "Return on the sign-out alert signed out");
  box = openAlert(&why);
  if (!box) return finish(step, false, why + " (second time)");
  // The second alert is answered by clicking "Log Out" itself, which must bring back the sign-in
  // screen.
  click(alertButton("Log Out"));
  if (!waitUntil([] { return findVisible<QLineEdit>("emailTfd") != nullptr; }, options_.stepLimit))
    return finish(step, false, "the sign-in screen did not come back");
  auto* email = findVisible<QLineEdit>("emailTfd");
  return finish(step, true,
                "Return kept the account; \"Log Out\" clicked; e-mail field reads \"" + email->text().toStdString() +
                    "\"");
}

bool AppDriver::runMainRoad() {
  // && short-circuits, so the first failing step ends the run; its StepResult has already been
  // stored by finish().
  return signIn() && startBroadcast() && stopBroadcast() && startRecording() && stopRecording() && openGallery() &&
         playFromGallery() && saveFromGallery() && deleteFromGallery() && signOut();
}

}  // namespace kv::appdrive
