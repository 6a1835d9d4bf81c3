// Recordings gallery under load: fills a private Documents folder with many
// short recordings, opens the gallery, scrolls it down and up while the
// facts and thumbnails arrive, and prints the GUI thread's longest stall
// (the largest gap between ticks of a 2 ms timer, less the 2 ms) and how
// much the process's memory grew.
//
//   kv_bench_gallery [--count N] [--seconds S]
//
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QTimer>

#include "app/KVRecordingsController.h"
#include "app/KVRecordingsModel.h"
#include "platform/foundation/AppPaths.h"
#include "platform/qt/QtMainQueue.h"

namespace fs = std::filesystem;

namespace {

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

qint64 threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  double clipSeconds = 2;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--count")) count = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--seconds")) clipSeconds = std::max(0.5, std::atof(argv[++i]));
  }
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  char rootTemplate[] = "/tmp/kv-bench-gallery.XXXXXX";
  if (!::mkdtemp(rootTemplate)) return 1;
  const fs::path root(rootTemplate);
  kv::foundation::AppPaths::setRoot(root);
  const fs::path docs = kv::foundation::AppPaths::documentsDir();
  fs::create_directories(docs);

  // A few different short clips, copied under many names: every copy is a
  // file of its own to the gallery.
  const char* sources[] = {"testsrc", "testsrc2", "smptehdbars", "rgbtestsrc"};
  std::vector<fs::path> bases;
  for (const char* src : sources) {
    fs::path out = root / (std::string(src) + ".mp4");
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", clipSeconds);
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i " + std::string(src) + "=size=640x360:rate=24:duration=" + secs +
             " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + out.string())) {
      std::fprintf(stderr, "ffmpeg failed for %s\n", src);
      return 1;
    }
    bases.push_back(out);
  }
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2026-12-13_10:%02d:%02d-%03d.mp4", (i / 60) % 60, i % 60, i);
    fs::copy_file(bases[size_t(i) % bases.size()], docs / name);
  }

  QApplication app(argc, argv);
  auto queue = kv::qt::QtMainQueue::install();

  // The application's window is painted before the gallery's tab opens:
  // fonts and the style are loaded then, not while the gallery fills.
  {
    QLabel warm;
    warm.setText("<b>Warm-up</b> 00:00:00 12MB");
    warm.grab();
  }

  const long rssBefore = statusKiB("VmRSS:");
  QElapsedTimer clock;
  clock.start();

  // The stall probe: a 2 ms timer whose late ticks show how long the GUI
  // thread was busy.
  const int tick = 2;
  qint64 lastTick = clock.nsecsElapsed();
  qint64 longestGapNs = 0;
  qint64 longestAtMs = 0;
  qint64 longestAfterListNs = 0;
  qint64 longestBusyNs = 0;
  // From the end of the first paint that shows rows: the steady state while
  // facts and thumbnails stream in and the list scrolls.
  qint64 firstRowsPaintedNs = -1;
  qint64 longestSteadyNs = 0;  // GUI thread CPU time between two ticks
  qint64 lastCpu = threadCpuNs();
  qint64 listedMs = -1, allKnownMs = -1;
  std::vector<qint64> gaps;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed();
    qint64 gap = now - lastTick;
    lastTick = now;
    gaps.push_back(gap);
    qint64 cpu = threadCpuNs();
    longestBusyNs = std::max(longestBusyNs, cpu - lastCpu);
    lastCpu = cpu;
    if (listedMs >= 0 && now / 1000000 > listedMs) longestAfterListNs = std::max(longestAfterListNs, gap);
    if (firstRowsPaintedNs >= 0 && now - gap > firstRowsPaintedNs) longestSteadyNs = std::max(longestSteadyNs, gap);
    if (gap > longestGapNs) {
      longestGapNs = gap;
      longestAtMs = now / 1000000;
    }
  });
  probe.start(tick);

  auto* gallery = new KVRecordingsController;
  gallery->resize(480, 740);
  gallery->show();
  KVRecordingsModel* model = gallery->model();
  struct PaintWatch : QObject {
    std::function<void()> onPaint;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint && onPaint) onPaint();
      return false;
    }
  } watch;
  bool firstRowsPaintSeen = false;
  watch.onPaint = [&] {
    if (firstRowsPaintSeen || model->recordingCount() == 0) return;
    firstRowsPaintSeen = true;
    QTimer::singleShot(0, [&] { firstRowsPaintedNs = clock.nsecsElapsed(); });  // once the paint is done
  };
  gallery->listView()->viewport()->installEventFilter(&watch);
  QScrollBar* bar = gallery->listView()->verticalScrollBar();

  int direction = 1;
  int scrollSteps = 0;
  auto allKnown = [&] {
    if (model->recordingCount() < count) return false;
    for (int row = 1; row < model->rowCount(); ++row) {
      QModelIndex i = model->index(row);
      if (!i.data(KVRecordingsModel::FactsKnownRole).toBool() ||
          !i.data(KVRecordingsModel::ThumbnailKnownRole).toBool())
        return false;
    }
    return true;
  };

  // Scroll like a user dragging through the list: 40 px every 16 ms, down to
  // the end and back, until everything has arrived.
  QTimer scroller;
  QObject::connect(&scroller, &QTimer::timeout, [&] {
    if (listedMs < 0 && model->recordingCount() >= count) listedMs = clock.elapsed();
    if (listedMs >= 0) {
      bar->setValue(bar->value() + direction * 40);
      ++scrollSteps;
      if (bar->value() >= bar->maximum()) direction = -1;
      if (bar->value() <= bar->minimum()) direction = 1;
    }
    if (allKnownMs < 0 && allKnown()) {
      allKnownMs = clock.elapsed();
      QTimer::singleShot(500, &app, &QApplication::quit);  // a little more scrolling with everything known
    }
  });
  scroller.start(16);
  QTimer::singleShot(180000, &app, &QApplication::quit);
  app.exec();

  const long rssAfter = statusKiB("VmRSS:");
  const long hwm = statusKiB("VmHWM:");
  std::sort(gaps.begin(), gaps.end());
  auto pct = [&](double p) { return gaps.empty() ? 0.0 : gaps[size_t(p * double(gaps.size() - 1))] / 1e6; };
  long over50 = std::count_if(gaps.begin(), gaps.end(), [&](qint64 g) { return g - tick * 1000000LL > 50000000LL; });

  std::printf("recordings                 %d (%g s clips, 640x360)\n", count, clipSeconds);
  std::printf("listed after               %lld ms\n", (long long)listedMs);
  std::printf("all facts+thumbnails after %lld ms%s\n", (long long)allKnownMs, allKnownMs < 0 ? " (not reached)" : "");
  std::printf("scroll steps               %d\n", scrollSteps);
  std::printf("GUI ticks                  %zu\n", gaps.size());
  std::printf("longest GUI stall          %.1f ms (goal < 50 ms)\n", std::max(0.0, longestGapNs / 1e6 - tick));
  std::printf("  ended at                 %lld ms\n", (long long)longestAtMs);
  std::printf("longest stall once listed  %.1f ms\n", std::max(0.0, longestAfterListNs / 1e6 - tick));
  std::printf("longest stall after the first rows were painted %.1f ms (first rows at %lld ms)\n",
              std::max(0.0, longestSteadyNs / 1e6 - tick), (long long)(firstRowsPaintedNs / 1000000));
  std::printf("longest GUI busy stretch   %.1f ms (CPU time of the GUI thread between two ticks)\n",
              longestBusyNs / 1e6);
  std::printf("tick gap p50 / p99         %.1f / %.1f ms\n", pct(0.5), pct(0.99));
  std::printf("stalls over 50 ms          %ld\n", over50);
  std::printf("RSS before / after         %ld / %ld KiB (growth %ld KiB), peak %ld KiB\n", rssBefore, rssAfter,
              rssAfter - rssBefore, hwm);

  delete gallery;
  kv::foundation::AppPaths::setRoot({});
  std::error_code ec;
  fs::remove_all(root, ec);
  return allKnownMs < 0 ? 2 : 0;
}
