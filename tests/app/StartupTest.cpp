// The application delegate's start-up road: what the service's answer to the
// launch's account check does to the window and the stored account, the
// about screen's settings file, the push-token text and the logged form of
// an incoming URL, quitting while a local recording runs, and URLs handed
// over by a second instance through the local socket.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <QFile>
#include <QTabWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include "ScopedTranslation.h"
#include "app/AppIcon.h"
#include "app/Config.h"
#include "app/I18N.h"
#include "app/KVAppDelegate.h"
#include "app/KVWindow.h"
#include "app/LSLogin/SignInController.h"
#include "app/Storyboard.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/PeerCredentials.h"
#include "platform/qt/ProgressHUD.h"
#include "platform/qt/SettingsScreen.h"
#include "tests/app/HomeFixture.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaProbe.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace kv::test {
namespace {

class StartupTest : public HomeFixture {
 protected:
  void SetUp() override {
    // The settings bundles and the edition file of the build.
    if (const char* build = std::getenv("KV_BUILD_DIR"))
      setenv("KOVA_BUNDLE_DIR", (fs::path(build) / "app" / "Resources").c_str(), 1);
    HomeFixture::SetUp();
    // The delegate builds its own home screen on the shared actions.
    delete nav;
    nav = nullptr;
    home = nullptr;
    actions = KVHomeActions::shared();
  }
  void TearDown() override {
    closeApp();
    qApp->setStyleSheet({});
    HomeFixture::TearDown();
  }

  // The service client against this base URL and API secret.
  static void configure(const std::string& base, const std::string& secret = kHomeApiSecret) {
    KTRestfulKova::resetDefForTesting();
    KTRestfulBase::resetAPIKeyForTesting();
    KTRestfulBase::setupAPIKey(kHomeApiKey, secret, base, Config::def()->apiAccept(), Config::def()->apiUserAgent());
  }

  // A window and a delegate, launched as main does.
  void launch(kv::net::Reachability::Status network = kv::net::Reachability::Status::Reachable) {
    closeApp();
    reachability = std::make_unique<kv::net::Reachability>([network] { return network; });
    window = std::make_unique<KVWindow>();
    delegate = std::make_unique<KVAppDelegate>(window.get());
    delegate->setReachability(reachability.get());
    EXPECT_TRUE(delegate->application());
    window->show();
  }
  void closeApp() {
    if (delegate) delegate->actions()->stopAllAndWait(30s);
    delegate.reset();
    window.reset();
    reachability.reset();
    qtPump(20ms);
  }

  // Written only by a successful account check (with the account's servers).
  static fs::path broadcastSettings() { return kv::foundation::AppPaths::documentsDir() / "Broadcast.plist"; }
  static bool serverListed(const std::string& label) {
    std::ifstream in(broadcastSettings());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(label) != std::string::npos;
  }

  std::unique_ptr<kv::net::Reachability> reachability;
  std::unique_ptr<KVWindow> window;
  std::unique_ptr<KVAppDelegate> delegate;
};

// ---------------------------------------------------------------------------
// The launch's account check

TEST_F(StartupTest, TheServicesAnswerDecidesBetweenTheMainInterfaceAndSignIn) {
  enum Where { kStandIn, kScripted, kDown };
  const struct Case {
    const char* name;
    Where where;
    bool stored;
    std::string token = kHomeToken;
    std::string secret = kHomeApiSecret;
    std::string path = "";  // before the router
    int status = 200;       // of the scripted service
    std::string body = "";
    std::string type = "application/json";
    bool signIn = false;
    bool accountKept = true;
    bool checkAccount = true;
    // clang-format off
  } table[] = {
      {.name = "validated", .where = kStandIn, .stored = true},
      {.name = "401 unknown token", .where = kStandIn, .stored = true, .token = "tok-revoked",
       .signIn = true, .accountKept = false},
      {.name = "403 wrong API secret", .where = kStandIn, .stored = true,
       .secret = "00000000000000000000000000000000", .signIn = true, .accountKept = false},
      {.name = "404 unknown route", .where = kStandIn, .stored = true, .path = "/v0/", .signIn = true,
       .accountKept = false},
      // JSON that is no account (no token): the check fails.
      {.name = "reply of the wrong shape", .where = kScripted, .stored = true,
       .body = R"({"id": "demo", "username": "demo"})", .signIn = true, .checkAccount = false},
      // A body that is not JSON is a failure of the transport, not a refusal.
      {.name = "reply that is not JSON", .where = kScripted, .stored = true, .body = "<html>busy</html>",
       .type = "text/html"},
      {.name = "500", .where = kScripted, .stored = true, .status = 500, .body = R"({"error": "down"})"},
      {.name = "service unreachable", .where = kDown, .stored = true},
      {.name = "no stored account", .where = kStandIn, .stored = false, .signIn = true, .accountKept = false},
  };
  // clang-format on
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HttpsServer> scripted;
    std::string base = service->baseURL() + c.path;
    if (c.where == kScripted) {
      scripted = std::make_unique<HttpsServer>(service->certificates().certFile, service->certificates().keyFile);
      scripted->server().Get("/account", [c](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, c.type);
      });
      scripted->start();
      base = scripted->url();
    }
    if (c.where == kDown) base = "https://127.0.0.1:1";  // nothing listens there
    configure(base, c.secret);
    if (c.stored) storeAccount("demo", c.token);
    else KTAccount::saveMemo(nullptr);
    std::error_code ec;
    fs::remove(broadcastSettings(), ec);

    launch();
    if (!c.stored) {
      // No request: the sign-in screen is there before the launch returns.
      EXPECT_NE(delegate->signIn(), nullptr);
      EXPECT_EQ(window->rootController(), delegate->signIn());
      continue;
    }
    // The main interface stands until the answer arrives.
    EXPECT_EQ(delegate->signIn(), nullptr);
    EXPECT_NE(delegate->home(), nullptr);
    if (c.signIn) {
      ASSERT_TRUE(qtWaitUntil([&] { return delegate->signIn() != nullptr; }, 60s));
      EXPECT_EQ(window->rootController(), delegate->signIn());
      EXPECT_EQ(delegate->home(), nullptr);
      EXPECT_FALSE(fs::exists(broadcastSettings()));
    } else {
      ASSERT_TRUE(qtWaitUntil([&] { return fs::exists(broadcastSettings()); }, 60s));
      qtPump(50ms);
      EXPECT_EQ(delegate->signIn(), nullptr);
      EXPECT_NE(delegate->home(), nullptr);
      // The service's own answer brings its servers; the stored account has none.
      EXPECT_EQ(serverListed("Loopback"), c.where == kStandIn);
    }
    if (c.checkAccount) {
      auto account = KTAccount::loadMemo();
      EXPECT_EQ(account != nullptr, c.accountKept);
      if (account) {
        EXPECT_EQ(account->id().value_or(""), "demo");
      }
    }
    if (scripted) {
      EXPECT_EQ(scripted->requests().size(), 1u);
    }
  }
}

// Without a network a toast says so, in the words given whatever the
// localisation table holds for them.
TEST_F(StartupTest, NoNetworkShowsItsToastAsGiven) {
  ScopedTranslation table(std::map<std::string, QString>{{"No Internet Connection.", "Keine Internetverbindung."}});
  ASSERT_EQ(localizedString("No Internet Connection."), "Keine Internetverbindung.");
  for (auto network : {kv::net::Reachability::Status::NotReachable, kv::net::Reachability::Status::Unknown}) {
    SCOPED_TRACE(kv::net::Reachability::statusText(network));
    KTAccount::saveMemo(nullptr);
    launch(network);
    QStringList shown;
    ASSERT_TRUE(qtWaitUntil(
        [&] {
          shown.clear();
          for (auto* hud : window->findChildren<kv::qt::ProgressHUD*>("toast")) shown << hud->labelText();
          return !shown.isEmpty();
        },
        10s));
    EXPECT_EQ(shown, QStringList{"No Internet Connection."});
  }
}

// ---------------------------------------------------------------------------
// The about screen's settings file

TEST_F(StartupTest, TheSettingsTabShowsARebuiltCopyOfTheAboutBundle) {
  // The very first start: no Documents folder yet.
  fs::remove_all(kv::foundation::AppPaths::documentsDir());
  launch();
  ASSERT_TRUE(qtWaitUntil([&] { return fs::exists(broadcastSettings()); }, 60s));
  auto settingsScreen = [&]() -> kv::qt::SettingsScreen* {
    auto* tabs = qobject_cast<QTabWidget*>(window->rootController());
    if (!tabs) return nullptr;
    auto* stack = Storyboard::tabStack(tabs, tabs->count() - 1);
    return stack ? qobject_cast<kv::qt::SettingsScreen*>(stack->topScreen()) : nullptr;
  };
  auto* screen = settingsScreen();
  ASSERT_NE(screen, nullptr);
  const fs::path file = screen->file().toStdString();
  const fs::path copy = file.parent_path();
  EXPECT_EQ(file.filename(), "Root.plist");
  EXPECT_EQ(copy.parent_path(), kv::foundation::AppPaths::documentsDir());
  const std::string identifier =
      kv::foundation::BundleInfo::value("CFBundleIdentifier").value_or(kv::foundation::BundleInfo::kIdentifier);
  EXPECT_EQ(copy.filename().string(), identifier + "-SUAbout.bundle");
  EXPECT_TRUE(fs::exists(copy / "Root.strings"));  // the rest of the bundle comes along

  const auto items = kv::qt::settings::readPlist(screen->file())["PreferenceSpecifiers"];
  ASSERT_TRUE(items.is_array());
  ASSERT_GE(items.size(), 4u);
  const Config* config = Config::def();
  const bool kova = config->isKova();
  EXPECT_EQ(items[0].value("Type", ""), "KVOpenURLSpecifier");
  EXPECT_EQ(items[0].value("Title", ""), kova ? "DOWNLOAD_VIEWER_KOVA" : "DOWNLOAD_VIEWER_TAMO");
  EXPECT_EQ(items[0].value("Key", ""), kova ? "download_viewer_kova" : "download_viewer_tamo");
  EXPECT_EQ(items[0].value("File", ""), kova ? config->viewerPageKova() : config->viewerPageTamo());
  EXPECT_FALSE(items[0].value("File", "").empty());
  EXPECT_EQ(items[0].value("DefaultValue", ""), "KovaTV");
  EXPECT_EQ(items[1].value("Type", ""), "PSGroupSpecifier");
  EXPECT_EQ(items[1].value("Title", "?"), "");
  auto keyed = [&](const std::string& key) -> nlohmann::json {
    for (const auto& item : items)
      if (item.value("Key", "") == key) return item;
    return nullptr;
  };
  EXPECT_FALSE(keyed("version").is_null());
  ASSERT_FALSE(keyed("log_out").is_null());
  EXPECT_EQ(keyed("log_out").value("Type", ""), "KVButtonSpecifier");

  // Every switch to the main interface rebuilds the copy from the bundle.
  std::ofstream(copy / "stale.txt") << "left over";
  delegate->switchToRootController();
  EXPECT_FALSE(fs::exists(copy / "stale.txt"));
  ASSERT_NE(settingsScreen(), nullptr);
  EXPECT_EQ(kv::qt::settings::readPlist(settingsScreen()->file())["PreferenceSpecifiers"], items);
}

// ---------------------------------------------------------------------------
// Small conversions

// The window icon is read with libpng instead of Qt's image reader: the same
// pixels as Qt reads, and nothing for a missing or broken file.
TEST(StartupIconTest, TheBuiltInIconReadsAsQtReadsIt) {
  const QImage ours = readPngImage(":/images/Icon-152.png");
  const QImage qts = QImage(":/images/Icon-152.png").convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(qts.isNull());
  ASSERT_EQ(ours.size(), qts.size());
  EXPECT_EQ(ours, qts);
  EXPECT_EQ(builtInApplicationIcon().availableSizes(), QList<QSize>{QSize(152, 152)});

  EXPECT_TRUE(readPngImage(":/images/no-such-icon.png").isNull());
  const fs::path dir = fs::temp_directory_path() / ("kv-icon-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  QFile png(":/images/Icon-152.png");
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  const QByteArray bytes = png.readAll();
  for (const auto& [name, content] :
       {std::pair<std::string, QByteArray>{"text.png", "not a picture"}, {"cut.png", bytes.left(bytes.size() / 2)}}) {
    const fs::path file = dir / name;
    std::ofstream(file, std::ios::binary).write(content.constData(), content.size());
    EXPECT_TRUE(readPngImage(QString::fromStdString(file.string())).isNull()) << name;
  }
  fs::remove_all(dir);
}

// The icon theme's picture of the application replaces the built-in one once
// the window is up; a theme without one gives none.
TEST(StartupIconTest, TheIconThemesPictureIsFoundWhenAThemeHasOne) {
  const fs::path dir = fs::temp_directory_path() / ("kv-themes-" + std::to_string(::getpid()));
  for (const char* theme : {"with", "without"}) {
    fs::create_directories(dir / theme / "48x48" / "apps");
    std::ofstream(dir / theme / "index.theme")
        << "[Icon Theme]\nName=" << theme << "\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\n";
  }
  ASSERT_TRUE(QFile::copy(":/images/Icon-152.png",
                          QString::fromStdString((dir / "with" / "48x48" / "apps" / "tv.kova.recorder.png").string())));
  const QStringList paths = QIcon::themeSearchPaths();
  const QString name = QIcon::themeName(), fallback = QIcon::fallbackThemeName();
  QIcon::setThemeSearchPaths({QString::fromStdString(dir.string())});
  QIcon::setFallbackThemeName("without");
  QIcon::setThemeName("with");
  EXPECT_FALSE(themedApplicationIcon().isNull());
  QIcon::setThemeName("without");
  EXPECT_TRUE(themedApplicationIcon().isNull());
  QIcon::setThemeSearchPaths(paths);
  QIcon::setFallbackThemeName(fallback);
  QIcon::setThemeName(name);
  fs::remove_all(dir);
}

TEST(StartupTextTest, PushTokenBytesBecomeUpperCaseHex) {
  std::vector<uint8_t> bytes32;
  std::string hex32;
  for (int i = 0; i < 32; ++i) {
    bytes32.push_back(static_cast<uint8_t>(i * 8 + 7));
    const char* d = "0123456789ABCDEF";
    hex32 += d[(i * 8 + 7) >> 4];
    hex32 += d[(i * 8 + 7) & 15];
  }
  const struct {
    std::vector<uint8_t> bytes;
    std::string text;
  } table[] = {{{}, ""}, {{0x0A}, "0A"}, {{0xFF}, "FF"}, {{0x00, 0xAB, 0x10, 0x9F}, "00AB109F"}, {bytes32, hex32}};
  for (const auto& c : table) EXPECT_EQ(KVAppDelegate::stringFromDeviceTokenData(c.bytes), c.text) << c.text;
  EXPECT_EQ(KVAppDelegate::stringFromDeviceTokenData(bytes32).size(), 64u);
}

TEST(StartupTextTest, ALoggedURLKeepsNoQueryFragmentOrUserInfo) {
  const struct {
    const char* url;
    const char* shown;
  } table[] = {
      {"kova://callback/done", "kova://callback/done"},
      {"wb123://response?access_token=SECRET", "wb123://response <redacted>"},
      {"fb42://authorize#access_token=SECRET&expires_in=60", "fb42://authorize <redacted>"},
      {"https://user:SECRET@example.com/cb?code=SECRET#state=SECRET", "https://example.com/cb <redacted>"},
      {"https://SECRET@example.com/cb", "https://example.com/cb"},
      {"kova:?SECRET", "kova: <redacted>"},
  };
  for (const auto& c : table) {
    const std::string shown = KVAppDelegate::redactedURL(QUrl(QString::fromLatin1(c.url)));
    EXPECT_EQ(shown, c.shown) << c.url;
    EXPECT_EQ(shown.find("SECRET"), std::string::npos) << c.url;
  }
}

// ---------------------------------------------------------------------------
// Quitting

TEST_F(StartupTest, QuittingDuringALocalRecordingWaitsForItsFileThenQuits) {
  launch();
  ASSERT_TRUE(qtWaitUntil([&] { return fs::exists(broadcastSettings()); }, 60s));
  useSyntheticSources();
  KVHomeController* screen = delegate->home();
  ASSERT_NE(screen, nullptr);
  screen->tableView(1);
  ASSERT_TRUE(qtWaitUntil([&] { return screen->actionState(1) == KVHomeActionStateActive; }, 60s));
  ASSERT_NE(screen->heldRecorder(), nullptr);
  const fs::path recorded = screen->heldRecorder()->outURL();
  qtPump(1500ms);  // something to record

  // The application's own event loop, as main runs it; the guard only bounds it.
  bool guardFired = false;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, qApp, [&] {
    guardFired = true;
    QCoreApplication::exit(1);
  });
  guard.start(180s);
  QTimer::singleShot(0, delegate.get(), [&] { delegate->quitGracefully(120s); });
  const int rc = QCoreApplication::exec();
  guard.stop();
  ASSERT_FALSE(guardFired) << "the application did not quit";
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(delegate->isQuitting());
  // It quit only once the recording's file had been moved.
  EXPECT_TRUE(actions->empty());

  const fs::path docs = kv::foundation::AppPaths::documentsDir();
  EXPECT_TRUE(filesIn(docs / "Recordings").empty());
  const fs::path moved = docs / recorded.filename();
  ASSERT_TRUE(fs::exists(moved));
  ASSERT_TRUE(hasH264AndAac(probeMediaFile(moved.string())));
}

// ---------------------------------------------------------------------------
// A second instance's URLs

class UrlHandOverTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    oldRuntime_ = std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR"))
                                                 : std::nullopt;
    runtime_ = root().path() / "run";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    closeApp();
    if (oldRuntime_) setenv("XDG_RUNTIME_DIR", oldRuntime_->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    StartupTest::TearDown();
  }
  fs::path runtime_;
  std::optional<std::string> oldRuntime_;
};

TEST_F(UrlHandOverTest, AURLSentByASecondInstanceReachesTheDelegatesHandler) {
  KTAccount::saveMemo(nullptr);  // the sign-in screen takes URLs
  launch();
  ASSERT_NE(delegate->signIn(), nullptr);
  ASSERT_TRUE(delegate->listenForURLs());

  const std::string socketPath = KVAppDelegate::urlServerName().toStdString();
  EXPECT_EQ(fs::path(socketPath).parent_path(), runtime_);
  struct stat st {};
  ASSERT_EQ(::stat(socketPath.c_str(), &st), 0) << socketPath;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;

  LogCapture log;
  ASSERT_TRUE(KVAppDelegate::sendURLToRunningInstance(QUrl("kova-test://callback/done?code=SECRET-77#frag")));
  ASSERT_TRUE(qtWaitUntil([&] { return log.contains("Open From 3rd App"); }, 30s));
  bool named = false;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("SECRET-77"), std::string::npos) << line;
    if (line.find("Open From 3rd App") != std::string::npos)
      named = line.find("kova-test://callback/done") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

TEST_F(UrlHandOverTest, ASecondInstanceDoesNotTakeTheSocketOfTheRunningOne) {
  KTAccount::saveMemo(nullptr);
  launch();
  ASSERT_TRUE(delegate->listenForURLs());
  {
    KVAppDelegate second(nullptr);
    EXPECT_FALSE(second.listenForURLs());
  }
  LogCapture log;
  ASSERT_TRUE(KVAppDelegate::sendURLToRunningInstance(QUrl("kova-test://still-first")));
  EXPECT_TRUE(qtWaitUntil([&] { return log.contains("kova-test://still-first"); }, 30s));
}

TEST_F(UrlHandOverTest, ASocketLeftByACrashedInstanceIsReplaced) {
  // A bound socket file that nobody listens on any more.
  const std::string socketPath = KVAppDelegate::urlServerName().toStdString();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socketPath));

  KTAccount::saveMemo(nullptr);
  launch();
  ASSERT_TRUE(delegate->listenForURLs());
  LogCapture log;
  ASSERT_TRUE(KVAppDelegate::sendURLToRunningInstance(QUrl("kova-test://after-crash")));
  EXPECT_TRUE(qtWaitUntil([&] { return log.contains("kova-test://after-crash"); }, 30s));
}

namespace {

// A listening UNIX socket at path; -1 when it cannot be made.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool connectionWaits(int listening, std::chrono::milliseconds limit) {
  pollfd p{listening, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

// Without a session's runtime folder (su, ssh, containers) the socket goes
// to a private folder of the user, never to the shared temporary folder,
// where another user could have taken the name first.
TEST_F(UrlHandOverTest, WithoutARuntimeFolderTheSocketIsInAPrivateFolder) {
  const fs::path shared = root().path() / "shared-tmp";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const char* oldTmp = std::getenv("TMPDIR");
  const std::optional<std::string> savedTmp = oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", shared.c_str(), 1);
  struct Restore {
    std::optional<std::string> tmp;
    ~Restore() {
      if (tmp) setenv("TMPDIR", tmp->c_str(), 1);
      else unsetenv("TMPDIR");
    }
  } restore{savedTmp};

  const fs::path socketPath = KVAppDelegate::urlServerName().toStdString();
  ASSERT_FALSE(socketPath.empty());
  // A squatter under the name the socket would have in the shared folder.
  const int squatter = listenAt((shared / socketPath.filename()).string());
  ASSERT_GE(squatter, 0);
  const fs::path folder = socketPath.parent_path();
  EXPECT_NE(folder, shared);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  KTAccount::saveMemo(nullptr);
  launch();
  ASSERT_TRUE(delegate->listenForURLs());
  LogCapture log;
  ASSERT_TRUE(KVAppDelegate::sendURLToRunningInstance(QUrl("kova-test://private-folder")));
  EXPECT_TRUE(qtWaitUntil([&] { return log.contains("kova-test://private-folder"); }, 30s));
  EXPECT_FALSE(connectionWaits(squatter, 100ms)) << "the squatter was asked";
  ::close(squatter);
}

// The peer's user is checked on both ends: a URL is never handed to a socket
// another user listens on, and such a socket is replaced by ours.
TEST_F(UrlHandOverTest, ASocketOfAnotherUserIsNeitherTrustedNorKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const std::string socketPath = KVAppDelegate::urlServerName().toStdString();
  // Bound here, listened on by a process of another user: the listener's
  // credentials are those of the process that called listen().
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t other = fork();
  if (other == 0) {
    ::close(report[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0 || ::listen(fd, 8) != 0) _exit(2);
    (void)!write(report[1], "L", 1);  // listening
    // Reports every byte a connection brings.
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) _exit(0);
      char buf[256];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) (void)!write(report[1], buf, size_t(n));
      ::close(c);
    }
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'L');

  LogCapture log;
  EXPECT_FALSE(KVAppDelegate::sendURLToRunningInstance(QUrl("kova-test://for-the-owner?code=SECRET-88")));
  EXPECT_TRUE(log.contains("another user"));

  KTAccount::saveMemo(nullptr);
  launch();
  ASSERT_TRUE(delegate->listenForURLs()) << "the other user's socket kept the name";
  ASSERT_TRUE(KVAppDelegate::sendURLToRunningInstance(QUrl("kova-test://to-ourselves")));
  EXPECT_TRUE(qtWaitUntil([&] { return log.contains("kova-test://to-ourselves"); }, 30s));

  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(fd);
  std::string received;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
  ::close(report[0]);
  EXPECT_EQ(received.find("SECRET-88"), std::string::npos) << "the other user got the URL";
  EXPECT_EQ(received.find("to-ourselves"), std::string::npos);
}

// What the checks rest on: the kernel names the user at the other end.
TEST(PeerCredentialsTest, ThePeersUserIsTheOneThatMadeItsEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(kv::foundation::peerUid(pair[0]), std::optional<uid_t>(::getuid()));
  EXPECT_TRUE(kv::foundation::peerIsThisUser(pair[1]));
  ::close(pair[0]);
  ::close(pair[1]);
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(kv::foundation::peerIsThisUser(plain));
  ::close(plain);
  if (::geteuid() != 0) return;
  // A pair made by a process of another user, one end handed over.
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int foreign[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, foreign) != 0) _exit(3);
    char byte = 'x';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &foreign[0], sizeof(int));
    _exit(::sendmsg(channel[1], &msg, 0) == 1 ? 0 : 4);
  }
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(channel[0], &msg, 0), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int received = -1;
  std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(int));
  EXPECT_EQ(kv::foundation::peerUid(received), std::optional<uid_t>(65534));
  EXPECT_FALSE(kv::foundation::peerIsThisUser(received));
  ::close(received);
  ::close(channel[0]);
  ::close(channel[1]);
}

}  // namespace
}  // namespace kv::test
