// The real kova-recorder with a broken FFmpeg on LD_LIBRARY_PATH (a garbage
// libavcodec, a libavformat without its functions): it starts, shows the
// signed-in home screen, and Start Recording, clicked with real X input,
// shows an error alert naming the library; the program stays up and leaves
// no file in Documents/Recordings. FFmpeg is opened on first use
// (cmake/LazyLibs.cmake), so the start is where it is found missing.
//
// The program is another process: where its row is comes from the same
// window laid out here at the same size, on the same display.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QImage>
#include <gtest/gtest.h>

#include "app/KVAppDelegate.h"
#include "app/KVWindow.h"
#include "platform/net/Reachability.h"
#include "tests/app/AppProcess.h"
#include "tests/app/AppWindowX11.h"
#include "tests/app/HomeFixture.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/TempDir.h"
#include "tools/appdrive/XInput.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace kv::test {
namespace {

class MissingLibraryTest : public HomeFixture {
 protected:
  void SetUp() override {
    if (const char* build = std::getenv("KV_BUILD_DIR"))
      setenv("KOVA_BUNDLE_DIR", (fs::path(build) / "app" / "Resources").c_str(), 1);
    HomeFixture::SetUp();
    delete nav;
    nav = nullptr;
    home = nullptr;
  }
  void TearDown() override {
    delegate.reset();
    window.reset();
    reachability.reset();
    qtPump(20ms);
    HomeFixture::TearDown();
  }

  // Where the Start Recording row's centre is in a signed-in window of this size.
  QPoint recordingRowIn(QSize size) {
    reachability = std::make_unique<kv::net::Reachability>([] { return kv::net::Reachability::Status::Reachable; });
    window = std::make_unique<KVWindow>();
    // Laid out, never mapped: it must not cover the program's window.
    window->setAttribute(Qt::WA_DontShowOnScreen);
    delegate = std::make_unique<KVAppDelegate>(window.get());
    delegate->setReachability(reachability.get());
    delegate->application();
    window->show();
    window->resize(size);
    qtPump(300ms);
    auto* row = window->findChild<QWidget*>("homeRow1");
    if (!row || !delegate->home() || delegate->home()->cell(1)->title() != "Start Recording") return {};
    const QPoint centre = row->mapTo(window.get(), row->rect().center());
    delegate.reset();
    window.reset();
    qtPump(20ms);
    return centre;
  }

  // Reads what the program wrote until done() holds or the limit passes.
  static bool readUntil(AppProcess& p, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      char buf[4096];
      for (ssize_t n; p.out >= 0 && (n = read(p.out, buf, sizeof buf)) > 0;) p.log.append(buf, size_t(n));
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd fd{p.out, POLLIN, 0};
      poll(&fd, 1, 100);
    }
  }

  std::unique_ptr<kv::net::Reachability> reachability;
  std::unique_ptr<KVWindow> window;
  std::unique_ptr<KVAppDelegate> delegate;
};

TEST_F(MissingLibraryTest, StartRecordingNamesTheLibraryKeepsTheProgramAndLeavesNoFile) {
  // A display of its own: its clicks and keys must not reach another test's
  // window on the shared display, nor theirs this one.
  PrivateDisplay display(1280, 800);
  if (!display.ok()) GTEST_SKIP() << "no Xvfb";
  setenv("DISPLAY", display.display().c_str(), 1);
  ASSERT_TRUE(fs::exists(builtApp())) << builtApp();
  kv::appdrive::XInput x;
  ASSERT_TRUE(x.ok()) << x.why();
  TempDir libraries("kv-broken-ffmpeg");
  fs::create_directories(libraries / "garbage");
  writeFile(libraries / "garbage" / "libavcodec.so.59", std::string(4096, '\x7f'));
  const struct {
    const char* name;
    std::string dir;
    const char* expected;
  } cases[] = {
      {"garbage libavcodec", (libraries / "garbage").string(), "libavcodec.so.59"},
      {"libavformat without functions", KV_EMPTY_AVFORMAT_DIR, "libavformat.so.59 has no "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kv-missing-library");
    std::vector<std::string> env =
        appEnvironment(dir.path(), {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"},
                       {"LD_LIBRARY_PATH=" + c.dir});
    std::erase(env, std::string("QT_QPA_PLATFORM=offscreen"));  // on the X display, where clicks go
    // A signed-in user: the home screen stands while the (unreachable)
    // service is asked about the account.
    const fs::path conf = dir / "XDG_CONFIG_HOME" / "kova-recorder";
    fs::create_directories(conf);
    const nlohmann::json account = {{"id", "demo"}, {"token", kHomeToken}, {"username", "demo"}};
    std::ofstream(conf / "defaults.json") << nlohmann::json{{"tvkova.all.store.models.account", account.dump()}};
    ::chmod((conf / "defaults.json").c_str(), 0600);

    AppProcess app;
    ASSERT_TRUE(startApp(app, env));
    std::vector<AppWindow> windows;
    const bool shown = readUntil(
        app, [&] { return !(windows = mappedWindowsOf(app.pid)).empty(); }, 30s);
    ASSERT_TRUE(shown) << "no window: " << app.log;
    readUntil(
        app, [] { return false; }, 1500ms);  // the home screen settles
    windows = mappedWindowsOf(app.pid);
    ASSERT_EQ(windows.size(), 1u) << app.log;
    const AppWindow main = windows[0];
    const QPoint row = recordingRowIn(QSize(main.width, main.height));
    ASSERT_FALSE(row.isNull()) << "no Start Recording row in the same window here";
    std::printf("window %dx%d at %d,%d; Start Recording at %d,%d in it\n", main.width, main.height, main.x, main.y,
                row.x(), row.y());

    const auto click = [&] {
      x.moveTo(main.x + row.x(), main.y + row.y());
      std::this_thread::sleep_for(100ms);
      x.buttonDown();
      std::this_thread::sleep_for(80ms);
      x.buttonUp();
    };
    click();

    // The alert: a second window of the program, and the error in its log.
    const bool alerted = readUntil(
        app,
        [&] {
          return mappedWindowsOf(app.pid).size() >= 2 &&
                 app.log.find("a media library cannot be loaded") != std::string::npos;
        },
        20s);
    EXPECT_TRUE(alerted) << app.log;
    EXPECT_NE(app.log.find(c.expected), std::string::npos) << app.log;
    readUntil(
        app, [] { return false; }, 500ms);
    // A picture of the screen with the alert, for people.
    const auto pixels = x.screenPixels(main.x, main.y, main.width, main.height);
    if (!pixels.empty()) {
      QImage shot(reinterpret_cast<const uchar*>(pixels.data()), main.width, main.height, QImage::Format_RGB32);
      const fs::path shots = std::getenv("KV_TEST_SHOTS") ? std::getenv("KV_TEST_SHOTS") : "shots";
      fs::create_directories(shots);
      shot.save(QString::fromStdString((shots / ("missing_library_" + std::to_string(&c - cases) + ".png")).string()));
    }
    // Still usable: Return closes the alert, and the row answers again.
    const auto alerts = [&] { return mappedWindowsOf(app.pid).size(); };
    x.key("Return");
    EXPECT_TRUE(readUntil(
        app, [&] { return alerts() == 1; }, 10s))
        << "the alert did not close";
    click();
    EXPECT_TRUE(readUntil(
        app, [&] { return alerts() == 2; }, 10s))
        << "a second start showed no alert";
    int status = 0;
    EXPECT_FALSE(appEnded(app, &status)) << "the program ended: " << app.log;
    EXPECT_EQ(app.log.find("Aborted"), std::string::npos) << app.log;
    const fs::path recordings = dir / "XDG_DATA_HOME" / "kova-recorder" / "Documents" / "Recordings";
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(recordings) || fs::is_empty(recordings, ec)) << "a file was left in " << recordings;
    stopApp(app);
  }
}

}  // namespace
}  // namespace kv::test
