#include "app/KVAppDelegate.h"

#include <cstdio>
#include <thread>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QTabWidget>
#include <QTimer>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTAccount.h"
#include "NLUtility/NLLog.h"
#include "NLUtility/Store/NLCache.h"
#include "app/Config.h"
#include "app/EditionFile.h"
#include "app/I18N.h"
#include "app/KVCastAnalysis.h"
#include "app/KVHomeAction.h"
#include "app/KVHomeController.h"
#include "app/KVHomeSettings.h"
#include "app/KVUtility.h"
#include "app/KVWindow.h"
#include "app/KovaLog.h"
#include "app/LSLogin/SignInController.h"
#include "app/LSLogin/SignUpController.h"
#include "app/Storyboard.h"
#include "app/UrlHandOver.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/qt/DesktopNotifier.h"
#include "platform/qt/NavigationStack.h"
#include "recording_kit/KVLog.h"

namespace {

KVAppDelegate* g_delegate = nullptr;

constexpr const char* kApnTokenKey = "tvkova.recorder.apn_token";
// The hand-over line of a start without a URL: no URL has this form, and an
// older instance ignores it.
constexpr const char* kActivateLine = "activate";

// The delegate's own lines: the selector as the function name; info lines
// asynchronous, error lines synchronous.
#define KV_APP_INFO(selector, ...) \
  ::kv::log::logf(true, ::kv::log::kLevelInfo, ::kv::log::kInfo, __FILE__, selector, __LINE__, nullptr, __VA_ARGS__)
#define KV_APP_ERROR(selector, ...) \
  ::kv::log::logf(false, ::kv::log::kLevelInfo, ::kv::log::kError, __FILE__, selector, __LINE__, nullptr, __VA_ARGS__)

// Analytics, crash reports and the version checker are outside services
// this edition does not use: each starts only with its key or address.
void startAnalytics(const std::string& trackingId) {
  if (trackingId.empty()) return;
  KV_APP_INFO("initialize", "No analytics client in this build; tracking id ignored");
}
void startCrashReports(const std::string& apiKey) {
  if (apiKey.empty()) return;
  KV_APP_INFO("initialize", "No crash-report client in this build; key ignored");
}
void configureVersionChecker(const std::string& listUrl, const std::string& listPath, const std::string& updateUrl) {
  if (listUrl.empty() && listPath.empty() && updateUrl.empty()) return;
  KV_APP_INFO("initialize", "No version checker in this build");
}

// The home directory of the settings paths ("%@/Documents/..."): the application's
// own data root, never the user's home.
std::string homeDirectory() { return kv::foundation::AppPaths::documentsDir().parent_path().string(); }

}  // namespace

KVAppDelegate::KVAppDelegate(KVWindow* window, QObject* parent)
    : QObject(parent),
      window_(window),
      actions_(KVHomeActions::shared()),
      reachability_(&kv::net::Reachability::shared()) {
  g_delegate = this;
  if (window_) {
    window_->shouldClose = [this] {
      if (actions_->empty() && !(home() && home()->heldRecorder())) return true;
      quitGracefully();
      return false;
    };
  }
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) applicationDidBecomeActive();
  });
  // Settings and the account are written in the background: on disk before the process ends.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [] {
    kv::foundation::UserDefaults::flushAll();
    KVHomeSettings::flushBroadcastSettings();
  });
}

KVAppDelegate::~KVAppDelegate() {
  if (window_) window_->shouldClose = nullptr;
  if (g_delegate == this) g_delegate = nullptr;
}

KVAppDelegate* KVAppDelegate::appDelegate() { return g_delegate; }

// ---------------------------------------------------------------------------
// Class initialiser

bool KVAppDelegate::initialize(std::string* problem) {
  // First: reading the edition file logs why it refuses one.
  setupLogging();
  const Config* config = Config::def();
  // The JSON mapping's key rule (underscore_case on the wire) is the kit's
  // global default; nothing to install.
  std::string why;
  if (!setupServiceClient(*config, &why)) {
    if (problem) *problem = why;
    KV_APP_ERROR("initialize", "The service settings are missing: %s", why.c_str());
    return false;
  }
  startAnalytics(config->googleAnalyticTrackingId());
  startCrashReports(config->bugsnagApiKey());
  configureVersionChecker(config->versionsPlistUrl(), config->versionsPlistPath(), config->updateUrl());
  return true;
}

namespace {

// The console writes the lines of its level only: per-frame debug lines stay
// out of a user's log unless asked for.
class LevelConsoleLogger : public kv::log::ConsoleLogger {
 public:
  explicit LevelConsoleLogger(int level) : level_(level) {}

 protected:
  void write(const kv::log::Message& message, const std::string& line) override {
    if (message.flag & level_) ConsoleLogger::write(message, line);
  }

 private:
  int level_;
};

}  // namespace

void KVAppDelegate::setupLogging() {
  static bool done = false;
  if (done) return;
  done = true;
  bool known = true;
  const int level = KovaLogLevel::fromEnvironment(&known);
  // Colours only reach a terminal; a log piped to a file stays plain.
  auto console = std::make_shared<LevelConsoleLogger>(level);
  console->setFormatter(std::make_shared<NXVLogFormatter>());
  console->setForegroundColor(kv::log::kError, 176, 18, 10);
  console->setForegroundColor(kv::log::kWarning, 230, 81, 0);
  console->setForegroundColor(kv::log::kInfo, 26, 35, 126);
  console->setForegroundColor(kv::log::kDebug, 13, 83, 2);
  console->setForegroundColor(kv::log::kVerbose, 0, 131, 143);
  kv::log::addLogger(console);
  if (!known)
    KV_LOG_WARN("%s=%s is not a level (error, warning, info, debug, verbose): info and above are logged",
                KovaLogLevel::kEnvironmentVariable, std::getenv(KovaLogLevel::kEnvironmentVariable));
}

QString KVAppDelegate::styleSheet() {
  return QStringLiteral(
      "QMainWindow#mainWindow { background-color: rgb(239, 239, 244); }"
      "#homeController, #homeTable, #homeTableContent { background-color: rgb(239, 239, 244); }"
      "QLabel[objectName^=\"homeFooter\"] { color: rgb(109, 109, 114); font-size: 13px; }"
      "QTabWidget#mainTabs::pane { border: none; }"
      "QTabWidget#mainTabs > QTabBar { background-color: rgb(34, 41, 44); }"
      "QTabWidget#mainTabs > QTabBar::tab { background-color: rgb(34, 41, 44); color: rgb(150, 156, 160);"
      "  border: none; padding: 12px 8px; font-size: 13px; min-width: 80px; }"
      "QTabWidget#mainTabs > QTabBar::tab:selected { color: white;"
      "  border-top: 3px solid rgb(36, 159, 255); padding-top: 9px; }"
      "QTabWidget#mainTabs > QTabBar::tab:hover:!selected { color: rgb(36, 159, 255); }");
}

// ---------------------------------------------------------------------------
// Launch

bool KVAppDelegate::application() {
  KV_APP_INFO("application:didFinishLaunchingWithOptions:", "App Launch, %s", homeDirectory().c_str());
  SignInController::application();
  setupAPNs();
  installNetworkMonitor();
  setupAppearance();
  // The recording kit's local notifications reach the desktop while the
  // window is not the active one.
  auto* notifier = new kv::qt::DesktopNotifier(nullptr, this);
  notifier->setMainWindow(window_);
  notifier->start();
  setupUserDefaultsSettings();
  setupUserSettingsByApp();
  // Without a stored sign-in the account check below can only fail: the
  // sign-in screen comes first instead of a main interface built for nothing.
  if (KTAccount::loadMemo()) switchToRootController();
  else switchToLoginController();
  showLoginPageIfNeed();
  return true;
}

void KVAppDelegate::setupAPNs() {
  // A desktop has no push channel the service could address.
}

void KVAppDelegate::installNetworkMonitor() {
  QPointer<KVAppDelegate> self(this);
  auto report = [self](kv::net::Reachability::Status status) {
    if (!self) return;
    KVLOG_INFO(KOVA_TAG_APP, "Reachability: %s", kv::net::Reachability::statusText(status));
    if (status == kv::net::Reachability::Status::Unknown || status == kv::net::Reachability::Status::NotReachable)
      KVUtility::showInfoToast(QStringLiteral("No Internet Connection."), self->window_);  // as given, untranslated
  };
  reachability_->setStatusChangeBlock(report);
  reachability_->startMonitoring();
  // The monitor tells only changes from its first "unknown"; the block
  // gets the first known status all the same.
  if (reachability_->status() == kv::net::Reachability::Status::Unknown)
    kv::dispatch::postMain([self, report, r = reachability_] {
      if (self && r->status() == kv::net::Reachability::Status::Unknown) report(r->status());
    });
}

void KVAppDelegate::setupAppearance() { qApp->setStyleSheet(styleSheet()); }

void KVAppDelegate::setupUserDefaultsSettings() { KVHomeSettings::registerDefaults(); }

void KVAppDelegate::setupUserSettingsByApp() { KVHomeSettings::registerAppDefaults(); }

// ---------------------------------------------------------------------------
// Roots

SignInController* KVAppDelegate::signIn() const { return signIn_; }

KVHomeController* KVAppDelegate::home() const {
  if (!window_) return nullptr;
  return qobject_cast<KVHomeController*>(Storyboard::homeScreen(window_->rootController()));
}

void KVAppDelegate::switchToRootController() {
  signIn_ = nullptr;
  QWidget* root = Storyboard::main();
  window_->setRootController(root);
  if (auto* homeScreen = home())
    connect(homeScreen, &KVHomeController::signOutRequested, this, &KVAppDelegate::switchToLoginController);
  if (!qobject_cast<QTabWidget*>(root)) return;
  installAboutScreen(root);
}

void KVAppDelegate::installAboutScreen(QWidget* root) {
  // The copy goes into Documents, which a first start may not have yet.
  kv::foundation::AppPaths::ensureDir(kv::foundation::AppPaths::documentsDir(), 0700);
  const std::string settingsFile = KVHomeSettings::prepareAboutBundleCopy();
  kv::qt::NavigationStack* nav = Storyboard::tabStack(root, qobject_cast<QTabWidget*>(root)->count() - 1);
  QWidget* about = settingsFile.empty() ? nullptr : Storyboard::about(settingsFile);
  if (!about || !nav) return;
  nav->push(about, localizedString("Settings"));
  if (auto* homeScreen = home()) homeScreen->setupAppSettingsDelegate(about);
}

void KVAppDelegate::switchToLoginController() {
  // Nothing of a recording outlives the main interface: the recorder stops
  // (its action still finishes the file) and the reporter pauses.
  if (auto* homeScreen = home()) homeScreen->stopEverything();
  KVCastAnalysis::def().pause();

  SignInController* signIn = Storyboard::login();
  QPointer<KVAppDelegate> self(this);
  signIn->signInsuccessBlock = [self](const std::shared_ptr<KTAccount>& account) {
    if (!self) return;
    KVHomeSettings::setupBroadcastSettingsByServers(account ? account->servers() : KTList<KTServer>());
    self->switchToRootController();
  };
  signIn_ = signIn;
  window_->setRootController(signIn);
}

void KVAppDelegate::showLoginPageIfNeed() {
  QPointer<KVAppDelegate> self(this);
  KTRestfulKova::def()->validateCurrentAccountSuccess(
      [self](const std::shared_ptr<KTAccount>& account) {
        if (!self) return;
        KVHomeSettings::setupBroadcastSettingsByServers(account ? account->servers() : KTList<KTServer>());
      },
      [self](const std::optional<KTError>&) {
        // Already on the sign-in screen (signed out meanwhile): nothing to do.
        if (!self || self->signIn_) return;
        self->switchToLoginController();
      });
}

// ---------------------------------------------------------------------------
// URLs, push, life cycle

std::string KVAppDelegate::redactedURL(const QUrl& url) {
  QUrl shown = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
  std::string text = shown.toString().toStdString();
  if (url.hasQuery() || url.hasFragment()) text += " <redacted>";
  return text;
}

bool KVAppDelegate::application(const QUrl& url, const QString& sourceApplication) {
  KV_APP_INFO("application:openURL:sourceApplication:annotation:", "Open From 3rd App: %s, URL: %s",
              sourceApplication.toStdString().c_str(), redactedURL(url).c_str());
  if (!signIn_) return false;
  return signIn_->application(url);
}

std::string KVAppDelegate::stringFromDeviceTokenData(const std::vector<uint8_t>& token) {
  static const char* kHex = "0123456789ABCDEF";
  std::string text;
  text.reserve(token.size() * 2);
  for (uint8_t b : token) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

void KVAppDelegate::application(const std::vector<uint8_t>& deviceToken) {
  const std::string text = stringFromDeviceTokenData(deviceToken);
  NLCache::setObject(text, kApnTokenKey);
  // The token addresses this device: its length only.
  KV_APP_INFO("application:didRegisterForRemoteNotificationsWithDeviceToken:", "My token is: %zu bytes, string: %s",
              deviceToken.size(), "<redacted>");
}

void KVAppDelegate::applicationDidFailToRegister(const std::string& error) {
  KV_APP_ERROR("application:didFailToRegisterForRemoteNotificationsWithError:", "Failed to get token, error: %s",
               error.c_str());
}

void KVAppDelegate::applicationDidBecomeActive() { SignInController::applicationDidBecomeActive(); }

// ---------------------------------------------------------------------------
// Quitting

void KVAppDelegate::quitGracefully(std::chrono::milliseconds limit) {
  if (quitting_) return;
  quitting_ = true;
  if (auto* homeScreen = home()) homeScreen->stopEverything();
  actions_->stopAll();
  if (actions_->empty()) {
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    return;
  }
  KV_APP_INFO("applicationWillTerminate:", "Quitting: waiting for %zu recording(s) to finish", actions_->size());
  auto started = std::chrono::steady_clock::now();
  quitTimer_ = new QTimer(this);
  quitTimer_->setInterval(50);
  connect(quitTimer_, &QTimer::timeout, this, [this, started, limit] {
    if (!actions_->empty() && std::chrono::steady_clock::now() - started < limit) return;
    if (!actions_->empty()) KV_APP_ERROR("applicationWillTerminate:", "A recording did not finish in time");
    quitTimer_->stop();
    QCoreApplication::quit();
  });
  quitTimer_->start();
}

QString KVAppDelegate::urlServerName() {
  const QByteArray key = QCryptographicHash::hash(
      QByteArray::fromStdString(kv::foundation::AppPaths::configDir().string()), QCryptographicHash::Sha256);
  const QString name = QString("kova-recorder-%1.sock").arg(QString::fromLatin1(key.toHex().left(16)));
  // Only in a folder of the user's own: in a shared one (/tmp) another user
  // could listen under the name first and receive every URL handed over.
  const std::filesystem::path dir = kv::foundation::AppPaths::runtimeDir();
  if (dir.empty()) return {};
  return QDir(QString::fromStdString(dir.string())).filePath(name);
}

namespace {

UrlHandOverServer::Sent handOver(const QByteArray& line) {
  const QString name = KVAppDelegate::urlServerName();
  if (name.isEmpty()) {
    KV_LOG_ERROR("No private folder for the URL hand-over socket; nothing is handed over");
    return UrlHandOverServer::Sent::kNoneListens;
  }
  const auto sent = UrlHandOverServer::send(name.toStdString(), line);
  if (sent == UrlHandOverServer::Sent::kOtherUser)
    KV_LOG_ERROR("The URL hand-over socket belongs to another user; nothing is handed over");
  return sent;
}

}  // namespace

bool KVAppDelegate::sendURLToRunningInstance(const QUrl& url) {
  return handOver(url.toEncoded()) == UrlHandOverServer::Sent::kSent;
}

bool KVAppDelegate::handOverToRunningInstance(const QUrl& url, std::chrono::milliseconds patience) {
  const QByteArray line = url.isValid() ? url.toEncoded() : QByteArray(kActivateLine);
  // Without the socket's folder the first try says why; none would succeed.
  if (urlServerName().isEmpty()) return handOver(line) == UrlHandOverServer::Sent::kSent;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    switch (handOver(line)) {
      case UrlHandOverServer::Sent::kSent: return true;
      case UrlHandOverServer::Sent::kOtherUser: return false;
      case UrlHandOverServer::Sent::kNoneListens: break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool KVAppDelegate::listenForURLs(bool* otherInstance) {
  if (otherInstance) *otherInstance = false;
  const QString name = urlServerName();
  if (name.isEmpty()) {
    KV_LOG_ERROR("No private folder for the URL hand-over socket; URLs of other starts are not taken");
    return false;
  }
  auto listening = UrlHandOverServer::listen(
      name.toStdString(),
      [this](const QByteArray& line) {
        if (line == kActivateLine) {
          if (window_) window_->bringToFront();
          return;
        }
        const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty()) application(url, QString());
      },
      [] { KV_LOG_ERROR("A URL from another user's process was refused"); });
  if (listening.replacedOtherUsers) KV_LOG_ERROR("The URL hand-over socket was taken by another user; it is replaced");
  if (!listening.server) {
    if (otherInstance) *otherInstance = listening.otherInstance;
    if (!listening.otherInstance) KV_LOG_ERROR("No URL hand-over socket: %s", listening.error.c_str());
    return false;
  }
  urlServer_ = std::move(listening.server);
  return true;
}
