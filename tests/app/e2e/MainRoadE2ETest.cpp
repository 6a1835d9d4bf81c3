// The main road through the application's real window on an X display, with
// the real recorder, the stand-in service in-process and the display itself
// captured: sign in → broadcast → stop → record locally → stop → gallery →
// play, save and delete from the recording's menu → sign out (Return first,
// which keeps the account, then the mouse). The service must receive the broadcast and its activity
// reports, the recording must land in Documents, and no secret may reach a
// log line.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <QApplication>
#include <gtest/gtest.h>

#include "KTComm/RESTful/Models/KTAccount.h"
#include "ScriptedUrlOpener.h"
#include "app/KVAppDelegate.h"
#include "app/KVHomeAction.h"
#include "app/KVScreenFollower.h"
#include "app/KVWindow.h"
#include "app/Storyboard.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/launcher/Launcher.h"
#include "platform/qt/UrlOpener.h"
#include "platform/testing/SyntheticTone.h"
#include "tests/support/LoadedLibraries.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/qt/GuiTest.h"
#include "tools/appdrive/AppDriver.h"
#include "tools/service/KovaService.h"

// Xlib's header would bring its macros (None, Bool, Status) into the test.
extern "C" int XInitThreads(void);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool g_haveDisplay = false;

std::string randomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

std::vector<fs::path> filesWithExtension(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
  return out;
}

void expectH264AndAac(const fs::path& file, double minSeconds) {
  const auto probe = kv::test::probeMediaFile(file.string());
  const kv::test::ProbedStream* video = nullptr;
  ASSERT_TRUE(kv::test::hasH264AndAac(probe, &video)) << file;
  EXPECT_GE(std::max(probe.durationSeconds, video->durationSeconds), minSeconds) << file;
}

class MainRoadE2ETest : public kv::test::GuiTest {
 protected:
  void SetUp() override {
    if (!g_haveDisplay) GTEST_SKIP() << "no X display";
    GuiTest::SetUp();
    password_ = randomHex(12);
    apiKey_ = randomHex(16);
    apiSecret_ = randomHex(16);

    kv::service::ServiceOptions options;
    options.certDir = root().path() / "service";
    options.streamsDir = root().path() / "streams";
    service_ = std::make_unique<kv::service::KovaService>(options);
    service_->state().seed(nlohmann::json{
        {"api_key", apiKey_},
        {"api_secret", apiSecret_},
        {"servers",
         {{{"id", "lo"}, {"label", "Loopback"}, {"region", "local"}},
          {{"id", "eu"}, {"label", "Europe"}, {"region", "eu"}}}},
        {"accounts",
         {{{"id", "demo"}, {"username", "demo"}, {"email", "demo@kova.invalid"}, {"password", password_}}}}});
    service_->start();

    // The edition's service values, as `make run` gives them.
    setenv("KOVA_API_URL", service_->baseURL().c_str(), 1);
    setenv("KOVA_API_KEY", apiKey_.c_str(), 1);
    setenv("KOVA_API_SECRET", apiSecret_.c_str(), 1);
    setenv("KOVA_CA_FILE", service_->certificates().caFile.c_str(), 1);
    // The settings bundles, images and default edition file of the build.
    if (const char* build = std::getenv("KV_BUILD_DIR"))
      setenv("KOVA_BUNDLE_DIR", (fs::path(build) / "app" / "Resources").c_str(), 1);

    // Small pictures keep two loaded cores in real time.
    auto defaults = kv::foundation::UserDefaults::standard();
    defaults->setObject(360, "broadcast_video_resolution");
    defaults->setObject(800, "broadcast_video_bitrate");
    defaults->setObject(360, "record_video_resolution");
    defaults->setObject(800, "record_video_bitrate");

    const char* pulse = std::getenv("KV_TEST_PULSE");
    if (!(pulse && std::string(pulse) == "1")) {
      tone_ = std::make_shared<kv::media::SyntheticTone>();
      kv::media::SyntheticTone::install(tone_);
    }
    launcher_ = std::make_shared<kv::launcher::ScriptedLauncherService>();
    launcher_->frontMost = "editor";
    launcher_->names = {{"editor", "Text Editor"}, {"terminal", "Terminal"}};
    launcherService_.emplace(kv::launcher::serviceSlot(), launcher_);
    opener_ = std::make_shared<kv::qt::ScriptedUrlOpener>();
    useOpener_.emplace(kv::qt::UrlOpener::sharedSlot(), opener_);
  }

  void TearDown() override {
    if (!g_haveDisplay) return;
    if (delegate_) delegate_->actions()->stopAllAndWait(15s);
    delegate_.reset();
    window_.reset();
    kv::test::qtPump(50ms);
    launcherService_.reset();
    useOpener_.reset();
    kv::media::SyntheticTone::install(nullptr);
    service_->stop();
    GuiTest::TearDown();
  }

  std::string password_, apiKey_, apiSecret_;
  std::unique_ptr<kv::service::KovaService> service_;
  std::shared_ptr<kv::media::SyntheticTone> tone_;
  std::shared_ptr<kv::launcher::ScriptedLauncherService> launcher_;
  std::optional<kv::foundation::Backends::Override<std::shared_ptr<kv::launcher::LauncherService>>> launcherService_;
  std::shared_ptr<kv::qt::ScriptedUrlOpener> opener_;
  std::optional<kv::foundation::Backends::Override<std::shared_ptr<kv::qt::UrlOpener>>> useOpener_;
  std::unique_ptr<KVWindow> window_;
  std::unique_ptr<KVAppDelegate> delegate_;
};

TEST_F(MainRoadE2ETest, SignInBroadcastRecordGallerySignOut) {
  kv::test::LogCapture log;
  std::string problem;
  ASSERT_TRUE(KVAppDelegate::initialize(&problem)) << problem;
  followPrimaryScreen();
  Storyboard::registerAll();
  window_ = std::make_unique<KVWindow>();
  delegate_ = std::make_unique<KVAppDelegate>(window_.get());
  delegate_->application();
  window_->resize(480, 720);
  window_->show();

  kv::appdrive::AppDriver::Options options;
  options.email = "demo@kova.invalid";
  options.password = password_;
  options.holdFor = 5s;
  options.shotsDir = fs::path(std::getenv("KV_TEST_SHOTS") ? std::getenv("KV_TEST_SHOTS") : "shots") / "e2e";
  kv::appdrive::AppDriver driver(*delegate_, *window_, options);

  auto& state = service_->state();
  std::string castId;
  driver.whileBroadcasting = [&] {
    auto account = state.account("demo");
    if (!account || account->currentCastId.empty()) {
      ADD_FAILURE() << "the service has no live cast for the account";
      return false;
    }
    castId = account->currentCastId;
    // The reporter samples every 2 s: the first report, then a change of the front application.
    const bool reported = kv::appdrive::AppDriver::waitUntil(
        [&] {
          auto cast = state.cast(castId);
          return cast && cast->live && cast->reports >= 1 && !cast->apps.empty();
        },
        20s);
    EXPECT_TRUE(reported) << "no activity report reached the service";
    if (!reported) return false;
    EXPECT_EQ(state.cast(castId)->apps.back().label, "Text Editor");
    launcher_->frontMost = "terminal";
    EXPECT_TRUE(kv::appdrive::AppDriver::waitUntil(
        [&] {
          auto cast = state.cast(castId);
          return cast && !cast->apps.empty() && cast->apps.back().label == "Terminal";
        },
        20s))
        << "a change of the front application was not reported";
    return true;
  };

#ifdef KV_LAZY_MEDIA
  // Built like the program: the sign-in screen is up without FFmpeg.
  for (const char* library : {"libavcodec.", "libavformat.", "libavutil.", "libswscale.", "libswresample."})
    EXPECT_FALSE(kv::test::libraryLoaded(library)) << library << " loaded before it was needed";
#endif

  EXPECT_TRUE(driver.signIn());
  ASSERT_NE(KTAccount::loadMemo(), nullptr);

  ASSERT_TRUE(driver.startBroadcast());
  ASSERT_TRUE(driver.stopBroadcast());
  // The ingest writes what it received; the cast ends with the close.
  ASSERT_TRUE(kv::appdrive::AppDriver::waitUntil(
      [&] {
        auto cast = state.cast(castId);
        return cast && !cast->live;
      },
      20s));
  const auto streams = filesWithExtension(service_->streamsDir(), ".ts");
  ASSERT_EQ(streams.size(), 1u);
  expectH264AndAac(streams[0], 2.0);

  ASSERT_TRUE(driver.startRecording());
  ASSERT_TRUE(driver.stopRecording());
  const fs::path docs = kv::foundation::AppPaths::documentsDir();
  EXPECT_EQ(driver.recordedFile().parent_path(), docs);
  expectH264AndAac(driver.recordedFile(), 2.0);

  EXPECT_TRUE(driver.openGallery());
  // The recording's menu, clicked with real X input.
  EXPECT_TRUE(driver.realInput());
  EXPECT_TRUE(driver.playFromGallery());
#ifdef KV_LAZY_MEDIA
  // ... and opened it when the recording, the gallery and the player needed it.
  for (const char* library : {"libavcodec.", "libavformat.", "libswscale."})
    EXPECT_TRUE(kv::test::libraryLoaded(library)) << library << " not loaded";
#endif
  EXPECT_TRUE(driver.saveFromGallery());
  const fs::path copy = kv::foundation::AppPaths::videosDir() / driver.recordedFile().filename();
  EXPECT_TRUE(fs::exists(copy)) << copy;
  EXPECT_TRUE(driver.deleteFromGallery());
  EXPECT_FALSE(fs::exists(driver.recordedFile()));
  ASSERT_TRUE(driver.signOut());
  EXPECT_EQ(KTAccount::loadMemo(), nullptr);

  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(password_), std::string::npos) << line;
    EXPECT_EQ(line.find(apiSecret_), std::string::npos) << line;
    EXPECT_EQ(line.find(apiKey_), std::string::npos) << line;
  }
  for (const auto& r : driver.results())
    std::printf("step %-18s %s  %s\n", r.name.c_str(), r.ok ? "ok" : "FAILED", r.detail.c_str());
}

}  // namespace

// The application's own window is what gets captured, so this test runs on
// the X display (xcb), not on Qt's offscreen platform.
int main(int argc, char** argv) {
  // The kits use Xlib from worker threads.
  XInitThreads();
  ::testing::InitGoogleTest(&argc, argv);
  const std::string display = kv::test::XDisplay::ensure();
  g_haveDisplay = !display.empty();
  return kv::test::runGuiTestsOnDisplay(argc, argv, display);
}
