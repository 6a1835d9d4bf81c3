// kv_bench_home: the home screen against the stand-in service in-process.
// Starts and stops a live broadcast (synthetic display and tone, 360p) and
// prints the GUI thread's longest stall during the start and during the
// stop (goal: under 50 ms), the GUI thread's CPU use while live (goal:
// under 5 % of a core), then the GUI thread's and the process's CPU use
// while the home screen sits idle after the stop (goal: under 1 % of a core).
//
//   kv_bench_home [seconds of broadcast, default 3] [seconds idle, default 10]
// To see where a start's stall comes from: KV_BENCH_NO_HINT=1 (no capture
// hint alert), KV_BENCH_WARM_DEVICE=1 (device description made and timed
// first), KV_BENCH_WARM_HUD=1 (the progress overlay shown once first).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "KTComm/RESTful/KTRestfulKova.h"
#include "KTComm/RESTful/Models/KTModels.h"
#include "NLUtility/Store/NLCache.h"
#include "NLUtility/ui/NLRippleView.h"
#include "app/Config.h"
#include "app/KVBox.h"
#include "app/KVHomeAction.h"
#include "app/KVHomeController.h"
#include "bench/EventLoopWait.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/DisplaySource.h"
#include "platform/net/HttpClient.h"
#include "platform/qt/NavigationStack.h"
#include "platform/qt/ProgressHUD.h"
#include "platform/qt/QtMainQueue.h"
#include "platform/testing/SyntheticSurface.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/Muxer/kvwp.h"
#include "tools/service/KovaService.h"

namespace {

using kv::bench::runFor;
using kv::bench::waitUntil;

constexpr const char* kKey = "bench-key-0123456789";
constexpr const char* kSecret = "bench-secret-9876543210";

// The longest gap between two ticks of a 2 ms timer on the GUI thread.
class StallMeter {
 public:
  StallMeter() {
    timer_.setInterval(2);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      const qint64 cpu = threadCpuNs();
      if (last_ >= 0) {
        longest_ = std::max(longest_, now - last_);
        longestBusy_ = std::max(longestBusy_, cpu - lastCpu_);
      }
      last_ = now;
      lastCpu_ = cpu;
    });
    clock_.start();
    timer_.start();
  }
  void stop() { timer_.stop(); }
  void start() {
    reset();
    timer_.start();
  }
  void reset() {
    longest_ = 0;
    longestBusy_ = 0;
    last_ = -1;
  }
  double longestMs() const { return longest_ / 1e6; }
  // The GUI thread's own CPU time between two ticks: the work that stalled
  // it, without the time a loaded machine kept it waiting for a core.
  double longestBusyMs() const { return longestBusy_ / 1e6; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  qint64 longest_ = 0;
  qint64 lastCpu_ = 0;
  qint64 longestBusy_ = 0;
  static qint64 threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  }
};

double guiThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double broadcastSeconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const double idleSeconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("KOVA_API_KEY", kKey, 1);
  setenv("KOVA_API_SECRET", kSecret, 1);
  setenv("KOVA_API_URL", "https://127.0.0.1", 1);
  QApplication app(argc, argv);
  auto queue = kv::qt::QtMainQueue::install();

  const auto root = std::filesystem::temp_directory_path() / ("kv-bench-home-" + std::to_string(getpid()));
  kv::foundation::AppPaths::setRoot(root);
  kv::service::ServiceOptions options;
  options.certDir = root / "service";
  options.streamsDir = root / "streams";
  kv::service::KovaService service(options);
  service.state().seed(nlohmann::json{
      {"api_key", kKey},
      {"api_secret", kSecret},
      {"servers", {{{"id", "lo"}, {"label", "Loopback"}, {"region", "local"}}}},
      {"accounts", {{{"id", "bench"}, {"username", "bench"}, {"password", "pw"}, {"token", "tok-bench"}}}}});
  service.start();
  kv::net::HttpClient::setCAFile(service.certificates().caFile);
  kvwp_set_ca_file(service.certificates().caFile);
  KTRestfulBase::setupAPIKey(kKey, kSecret, service.baseURL(), Config::def()->apiAccept(),
                             Config::def()->apiUserAgent());
  KTAccount::saveMemo(KTAccount::fromDictionary<KTAccount>(
      nlohmann::json{{"id", "bench"}, {"token", "tok-bench"}, {"username", "bench"}}));
  KTRestfulKova::def()->updateUserID(std::string("bench"), std::string("tok-bench"));

  auto surface = std::make_shared<kv::media::SyntheticSurface>(640, 360);
  kv::foundation::Backends::Override<kv::media::DisplaySource::Factory> display(kv::media::DisplaySource::factorySlot(),
                                                                                [surface] { return surface; });
  auto tone = std::make_shared<kv::media::SyntheticTone>();
  kv::foundation::Backends::Override<kv::media::AudioInputQueue::SourceFactory> sound(
      kv::media::AudioInputQueue::sourceFactorySlot(), kv::media::SyntheticTone::factory(tone));
  auto defaults = kv::foundation::UserDefaults::standard();
  defaults->setObject(360, "broadcast_video_resolution");
  defaults->setObject(600, "broadcast_video_bitrate");

  // KV_BENCH_NO_HINT=1: the capture hint was dismissed for good before.
  if (std::getenv("KV_BENCH_NO_HINT")) NLCache::setObject(true, KVBox::kDontHintKey);

  auto actions = std::make_shared<KVHomeActions>();
  auto* nav = new kv::qt::NavigationStack;
  auto* home = new KVHomeController(actions);
  nav->push(home, "Kova Recorder");
  nav->resize(400, 560);
  nav->show();
  runFor(200);

  {
    // The device description is made once per process, on its first use.
    QElapsedTimer t;
    t.start();
    if (std::getenv("KV_BENCH_WARM_DEVICE")) KTDevice::currentDevice()->toURLParameterString();
    if (std::getenv("KV_BENCH_WARM_DEVICE")) std::printf("device description: %.1f ms\n", t.nsecsElapsed() / 1e6);
  }
  if (std::getenv("KV_BENCH_WARM_HUD")) {
    kv::qt::ProgressHUD::showHUDAddedTo(home, false);
    runFor(100);
    kv::qt::ProgressHUD::hideAllHUDsForView(home, false);
    runFor(100);
  }
  StallMeter meter;
  int rc = 0;
  meter.reset();
  home->tableView(0);
  if (!waitUntil([&] { return home->actionState(0) == KVHomeActionStateActive; }, 60000)) {
    std::fprintf(stderr, "the broadcast did not start\n");
    rc = 1;
  }
  const double startStall = meter.longestMs();
  const double startBusy = meter.longestBusyMs();
  // While live: the stall meter's own 2 ms ticks would count, so it rests.
  meter.stop();
  QElapsedTimer liveWall;
  const double liveCpu0 = guiThreadCpuSeconds();
  liveWall.start();
  runFor(static_cast<int>(broadcastSeconds * 1000));
  const double liveCpu = (guiThreadCpuSeconds() - liveCpu0) / (liveWall.elapsed() / 1000.0) * 100.0;
  meter.start();
  home->tableView(0);
  if (!waitUntil([&] { return home->actionState(0) == KVHomeActionStateIdle && actions->empty(); }, 60000)) {
    std::fprintf(stderr, "the broadcast did not stop\n");
    rc = 1;
  }
  const double stopStall = meter.longestMs();
  const double stopBusy = meter.longestBusyMs();
  std::printf("GUI thread longest stall while a broadcast starts: %.1f ms (goal < 50 ms), of it busy %.1f ms\n",
              startStall, startBusy);
  std::printf("GUI thread longest stall while a broadcast stops:  %.1f ms (goal < 50 ms), of it busy %.1f ms\n",
              stopStall, stopBusy);
  std::printf("GUI thread CPU while live: %.2f %% of a core (goal < 5 %%)\n", liveCpu);
  if (home->ripple()) std::printf("ripple ring radius: %.0f px\n", home->ripple()->rippleRadius());

  // Idle: nothing but the home screen and the paused reporter, measured
  // from the moment the stop is done.
  meter.stop();
  QElapsedTimer wall;
  const double cpu0 = cpuSeconds();
  const double guiCpu0 = guiThreadCpuSeconds();
  wall.start();
  runFor(static_cast<int>(idleSeconds * 1000));
  const double seconds = wall.elapsed() / 1000.0;
  const double cpu = (cpuSeconds() - cpu0) / seconds * 100.0;
  const double guiCpu = (guiThreadCpuSeconds() - guiCpu0) / seconds * 100.0;
  std::printf("GUI thread CPU while idle after the stop: %.2f %% of a core (goal < 1 %%)\n", guiCpu);
  std::printf("CPU while idle on the home screen: %.2f %% of a core (goal < 1 %%)\n", cpu);

  delete nav;
  service.stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
