// kova-recorder: the screen recorder and live broadcaster.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "app/AppIcon.h"
#include "app/I18N.h"
#include "app/KVAppDelegate.h"
#include "app/KVHomeAction.h"
#include "app/KVScreenFollower.h"
#include "app/KVWindow.h"
#include "app/Storyboard.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/qt/QtMainQueue.h"

// Xlib's header defines names (Status, Bool, CursorShape...) that clash with
// Qt's; this is the one call needed from it.
extern "C" int XInitThreads(void);

namespace {

int g_signalPipe[2] = {-1, -1};

// SIGINT and SIGTERM become a clean quit on the GUI thread.
void onSignal(int sig) {
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
}

// Runs work on the GUI thread once the window's first frame is on the
// screen: after its first exposure has been painted, or after a second if
// the window is not exposed by then (minimised, or a platform without).
void afterFirstFrame(QWidget* window, std::function<void()> work) {
  auto pending = std::make_shared<std::function<void()>>(std::move(work));
  auto run = [pending] {
    if (auto work = std::exchange(*pending, nullptr)) work();
  };
  class Watcher : public QObject {
   public:
    Watcher(std::function<void()> run, QObject* parent) : QObject(parent), run_(std::move(run)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed() && run_) {
        // Posted: the exposure is painted first.
        QTimer::singleShot(0, qApp, std::exchange(run_, nullptr));
        deleteLater();
      }
      return false;
    }

   private:
    std::function<void()> run_;
  };
  if (QWindow* handle = window->windowHandle()) handle->installEventFilter(new Watcher(run, handle));
  QTimer::singleShot(1000, qApp, run);
}

}  // namespace

int main(int argc, char** argv) {
  // The kits use Xlib from worker threads.
  XInitThreads();
  // Qt Multimedia's GStreamer backend cannot play H.264 here without extra plugins.
  if (!std::getenv("QT_MEDIA_BACKEND")) setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);

  QApplication app(argc, argv);
  QApplication::setApplicationName(kv::foundation::AppPaths::kAppName);
  QApplication::setApplicationDisplayName(QString::fromStdString(
      kv::foundation::BundleInfo::value("CFBundleDisplayName").value_or(kv::foundation::BundleInfo::kName)));
  // The menu entry the desktop matches the window to, and its icon: the one
  // built in until the icon theme's (below) is known.
  QGuiApplication::setDesktopFileName(QStringLiteral("tv.kova.recorder"));
  QApplication::setWindowIcon(builtInApplicationIcon());
  auto mainQueue = kv::qt::QtMainQueue::install();

  // A URL given on the command line (a sign-in provider's return address).
  QUrl url;
  for (int i = 1; i < argc; ++i) {
    const QUrl candidate = QUrl::fromUserInput(QString::fromLocal8Bit(argv[i]));
    if (candidate.isValid() && !candidate.scheme().isEmpty() && QString(argv[i]).contains(':')) url = candidate;
  }
  // A second start hands its URL to the running instance, or asks it to
  // bring its window forward, and ends.
  if (KVAppDelegate::handOverToRunningInstance(url)) return 0;

  std::string problem;
  if (!KVAppDelegate::initialize(&problem)) {
    QMessageBox::critical(nullptr, QApplication::applicationDisplayName(),
                          localizedString("The service settings are missing: %1").arg(QString::fromStdString(problem)));
    return 1;
  }

  followPrimaryScreen();

  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);

  Storyboard::registerAll();
  KVWindow window;
  KVAppDelegate delegate(&window);
  QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &delegate, [&delegate] {
    char buffer[16];
    while (read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    delegate.quitGracefully();
  });

  // Started together with another start that took the socket first: that
  // one is about to listen.
  if (bool otherInstance = false; !delegate.listenForURLs(&otherInstance) && otherInstance &&
                                  KVAppDelegate::handOverToRunningInstance(url, std::chrono::seconds(5)))
    return 0;
  delegate.application();
  window.show();
  // Once the window's first frame is shown, what the sign-in screen does not
  // need:
  // - OpenSSL, set up on the main thread so that its state belongs to it. A
  //   request made before (a stored sign-in's account check) has set it up
  //   already, on this thread, through the HTTP client; libcurl waits for
  //   the first request (it loads a long chain of libraries).
  // - The icon theme's picture of the application, in place of the built-in
  //   one (the installed theme icons are the same picture, a user's theme
  //   may have another).
  afterFirstFrame(&window, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (const QIcon themed = themedApplicationIcon(); !themed.isNull()) QApplication::setWindowIcon(themed);
  });
  if (url.isValid()) delegate.application(url, QString());

  const int rc = app.exec();
  // Quit by any other road (a session ending): recordings still finish.
  delegate.actions()->stopAllAndWait(std::chrono::seconds(15));
  return rc;
}
