// kv_bench_player: what the recordings' player window costs against Qt's own
// player (a bare QMediaPlayer with a QVideoWidget in a window of the same
// size), and whether its memory stays flat from play to play.
//
//   kv_bench_player [--seconds S] [--rounds N] [--plays N]
//
// Makes a 1080p 30-fps recording of S seconds (default 12) with FFmpeg, and
// a portrait copy of it (display rotation 90, as the recorder writes it).
// Each play runs in a child process of its own, ours and Qt's alternately,
// N rounds (default 2) of each file; a play's cost is the child's CPU time
// (all its threads) from the window's making to the end of the recording.
// Then one child opens the player window and plays the portrait file to its
// end --plays times (default and at least 10), reading its resident size
// after each; the growth is the slope of the least-squares line through
// plays 5 to 10. A second child does the same with the window's memory trim
// after a play turned off: what the player itself keeps from play to play,
// apart from what malloc keeps of the freed frames.
// Prints four lines (the details of each play go to stderr):
//   player cost landscape: ratio R (ours X s, Qt's Y s of CPU)
//   player cost portrait: ratio R (ours X s, Qt's Y s of CPU)
//   player memory: growth G MB a play from play 5 to 10 (resident M MB after play 10)
//   player memory without the trim: growth G MB a play from play 5 to 10 (resident M MB after play 10)
// Goals: a ratio of at most 1.2 (landscape) and 1.5 (portrait); growth of at
// most 1 MB a play, with the trim.
//
// Run it as the tests run, on the private display and sound sink:
//   bash bench/with-testenv.sh build/bench/kv_bench_player
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
#include <QAudioDevice>
#include <QAudioOutput>
#include <QEventLoop>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "app/KVPlayerWindow.h"
#include "bench/EventLoopWait.h"
#include "platform/qt/QtMainQueue.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kv::bench::runFor;
using kv::bench::waitUntil;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// ---- the children ----

// One play of the file to its end by our player window.
bool playOurs(const QString& file, int limitMs) {
  QPointer<KVPlayerWindow> player = new KVPlayerWindow(file);
  player->play();
  if (!waitUntil([&] { return player.isNull(); }, limitMs)) {
    std::fprintf(stderr, "our player was still open after %d ms\n", limitMs);
    return false;
  }
  return true;
}

// One play of the file to its end by Qt's own player in a window of the
// same size.
bool playQt(const QString& file, int limitMs) {
  QWidget window;
  window.resize(800, 520);
  auto* video = new QVideoWidget(&window);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(video);
  QMediaPlayer player;
  // As our player: sound only where the system has an output.
  if (!QMediaDevices::audioOutputs().isEmpty()) player.setAudioOutput(new QAudioOutput(&player));
  player.setVideoOutput(video);
  bool ended = false;
  QObject::connect(&player, &QMediaPlayer::mediaStatusChanged, [&](QMediaPlayer::MediaStatus status) {
    if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia) ended = true;
  });
  player.setSource(QUrl::fromLocalFile(file));
  window.show();
  player.play();
  if (!waitUntil([&] { return ended; }, limitMs)) {
    std::fprintf(stderr, "Qt's player did not reach the end in %d ms\n", limitMs);
    return false;
  }
  player.stop();
  window.close();
  return true;
}

int child(int argc, char** argv) {
  // argv: --child ours|qt FILE LIMIT_MS [PLAYS [no-trim]]
  // One play: prints "cpu <seconds>", the process's CPU time (all threads)
  // from the window's making to its end. More: prints "rss <play> <KiB>"
  // after each (with malloc's own figures); "no-trim": our window leaves
  // the freed memory with malloc.
  if (argc < 5) return 2;
  const std::string what = argv[2];
  if (what != "ours" && what != "qt") return 2;
  if (argc > 6 && !std::strcmp(argv[6], "no-trim")) KVPlayerWindow::setTrimAfterCloseForTesting(false);
  if (!std::getenv("QT_MEDIA_BACKEND")) setenv("QT_MEDIA_BACKEND", "ffmpeg", 1);
  QApplication app(argc, argv);
  auto queue = kv::qt::QtMainQueue::install();
  const QString file = QString::fromLocal8Bit(argv[3]);
  const int limitMs = std::atoi(argv[4]);
  const int plays = argc > 5 ? std::atoi(argv[5]) : 0;
  auto playOnce = [&] { return what == "ours" ? playOurs(file, limitMs) : playQt(file, limitMs); };
  if (plays == 0) {
    const double start = cpuSeconds();
    if (!playOnce()) return 3;
    runFor(100);
    std::printf("cpu %.3f\n", cpuSeconds() - start);
    return 0;
  }
  for (int i = 1; i <= plays; ++i) {
    if (!playOnce()) return 3;
    runFor(300);
    const long rss = residentKiB();
    // Where the resident size is: in use, or freed and kept by malloc.
    const struct mallinfo2 heap = mallinfo2();
    std::printf("rss %d %ld KiB (malloc: %.1f MB in use, %.1f MB free in its arenas, %.1f MB mapped)\n", i, rss,
                double(heap.uordblks) / 1048576, double(heap.fordblks) / 1048576, double(heap.hblkhd) / 1048576);
    std::fflush(stdout);
  }
  return 0;
}

// ---- the parent ----

// Runs this program as a child with the arguments; returns its standard
// output, or "" when it failed. Its standard error goes to `log`.
std::string runChild(const std::vector<std::string>& args, const fs::path& log) {
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, size_t(n));
    std::fputs(std::string(buffer, size_t(n)).c_str(), stderr);
  }
  ::close(out[0]);
  if (spawned != 0) return "";
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

double cpuOf(const std::string& out) {
  double seconds = -1;
  return std::sscanf(out.c_str(), "cpu %lf", &seconds) == 1 ? seconds : -1;
}

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Plays the file `plays` times in one child and prints the memory line
// ("player memory<label>: growth ..."); false when the plays failed.
bool memoryGrowth(const fs::path& file, const std::string& limitMs, int plays, bool trim, const char* label,
                  const fs::path& log) {
  std::vector<std::string> args = {"--child", "ours", file.string(), limitMs, std::to_string(plays)};
  if (!trim) args.push_back("no-trim");
  const std::string many = runChild(args, log);
  std::vector<long> rss(size_t(plays) + 1, -1);
  for (size_t at = 0; at < many.size();) {
    int play = 0;
    long kib = 0;
    if (std::sscanf(many.c_str() + at, "rss %d %ld", &play, &kib) == 2 && play >= 1 && play <= plays) rss[play] = kib;
    const size_t end = many.find('\n', at);
    at = end == std::string::npos ? many.size() : end + 1;
  }
  if (std::any_of(rss.begin() + 1, rss.begin() + 11, [](long kib) { return kib < 0; })) {
    std::fprintf(stderr, "the plays failed (see %s)\n", log.c_str());
    return false;
  }
  // The growth is the slope of the least-squares line through plays 5 to
  // 10: the resident size moves by a few MB from play to play as malloc
  // reuses what it keeps, which two plays alone would take for growth.
  double meanPlay = 0, meanKiB = 0;
  for (int i = 5; i <= 10; ++i) {
    meanPlay += i / 6.0;
    meanKiB += double(rss[size_t(i)]) / 6.0;
  }
  double covariance = 0, variance = 0;
  for (int i = 5; i <= 10; ++i) {
    covariance += (i - meanPlay) * (double(rss[size_t(i)]) - meanKiB);
    variance += (i - meanPlay) * (i - meanPlay);
  }
  std::printf("player memory%s: growth %.1f MB a play from play 5 to 10 (resident %.0f MB after play 10)\n", label,
              covariance / variance / 1024, double(rss[10]) / 1024);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !std::strcmp(argv[1], "--child")) return child(argc, argv);

  double seconds = 12;
  int rounds = 2, plays = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(2.0, std::atof(argv[++i]));
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--plays")) plays = std::max(10, std::atoi(argv[++i]));
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "kv_bench_player needs an X display: bash bench/with-testenv.sh %s\n", argv[0]);
    return 2;
  }
  for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "GLIBC_TUNABLES"})
    if (std::getenv(name)) std::fprintf(stderr, "note: %s is set; the memory figure is not malloc's default\n", name);

  char rootTemplate[] = "/tmp/kv-bench-player.XXXXXX";
  if (!::mkdtemp(rootTemplate)) return 1;
  const fs::path root(rootTemplate);
  // The children's settings, caches and logs stay in the run's own folder.
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const fs::path landscape = root / "landscape.mp4", portrait = root / "portrait.mp4", log = root / "children.log";
  char length[32];
  std::snprintf(length, sizeof length, "%g", seconds);
  if (!shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
             "sine=frequency=440:sample_rate=48000 -t " +
             std::string(length) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -shortest " +
             landscape.string()) ||
      !shell("ffmpeg -nostdin -v error -y -i " + landscape.string() + " -c copy -metadata:s:v:0 rotate=90 " +
             portrait.string())) {
    std::fprintf(stderr, "ffmpeg could not make the test recordings\n");
    fs::remove_all(root);
    return 1;
  }
  const std::string limitMs = std::to_string(int(seconds * 1000) + 60000);

  struct Cost {
    const char* name;
    fs::path file;
    double ours = 0, qt = 0;
  };
  Cost costs[] = {{"landscape", landscape}, {"portrait", portrait}};
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    for (Cost& c : costs) {
      // Who goes first changes from round to round.
      const char* order[2] = {"ours", "qt"};
      if (round % 2) std::swap(order[0], order[1]);
      for (const char* who : order) {
        std::fprintf(stderr, "round %d, %s, %s: ", round + 1, c.name, who);
        const double cpu = cpuOf(runChild({"--child", who, c.file.string(), limitMs}, log));
        if (cpu < 0) {
          std::fprintf(stderr, "failed (see %s)\n", log.c_str());
          failed = true;
          break;
        }
        (std::strcmp(who, "ours") ? c.qt : c.ours) += cpu / rounds;
      }
      if (failed) break;
    }
  }
  if (failed) return 1;
  for (const Cost& c : costs)
    std::printf("player cost %s: ratio %.2f (ours %.1f s, Qt's %.1f s of CPU)\n", c.name, c.ours / c.qt, c.ours, c.qt);
  std::fflush(stdout);

  std::fprintf(stderr, "%d plays in one process:\n", plays);
  if (!memoryGrowth(portrait, limitMs, plays, true, "", log)) return 1;
  std::fprintf(stderr, "%d plays in one process, without the trim:\n", plays);
  if (!memoryGrowth(portrait, limitMs, plays, false, " without the trim", log)) return 1;
  fs::remove_all(root);
  return 0;
}
