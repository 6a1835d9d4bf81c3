// kova-recorder: the screen recorder and live broadcaster.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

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
  // The menu entry the desktop matches the window to, and its icon (the
  // installed theme's, else the one built in).
  QGuiApplication::setDesktopFileName(QStringLiteral("tv.kova.recorder"));
  QApplication::setWindowIcon(applicationIcon());
  auto mainQueue = kv::qt::QtMainQueue::install();

  // A URL given on the command line (a sign-in provider's return address).
  QUrl url;
  for (int i = 1; i < argc; ++i) {
    const QUrl candidate = QUrl::fromUserInput(QString::fromLocal8Bit(argv[i]));
    if (candidate.isValid() && !candidate.scheme().isEmpty() && QString(argv[i]).contains(':')) url = candidate;
  }
  if (url.isValid() && KVAppDelegate::sendURLToRunningInstance(url)) return 0;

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

  delegate.listenForURLs();
  delegate.application();
  window.show();
  // OpenSSL is set up on the main thread, so that its state belongs to it,
  // but only once the window is up: the sign-in screen does not need it.
  // A request made before (a stored sign-in's account check) has set it up
  // already, on this thread, through the HTTP client; libcurl waits for the
  // first request (it loads a long chain of libraries).
  QTimer::singleShot(0, &app, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
  if (url.isValid()) delegate.application(url, QString());

  const int rc = app.exec();
  // Quit by any other road (a session ending): recordings still finish.
  delegate.actions()->stopAllAndWait(std::chrono::seconds(15));
  return rc;
}
