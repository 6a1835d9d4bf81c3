// kv_bench_startup: how long kova-recorder takes to open its first window
// (the sign-in screen of a fresh user) and how much memory it holds then,
// against the smallest Qt Widgets program (kv_bench_minimal_window) started
// in the same run, alternately, on the same X display.
//
//   kv_bench_startup [--runs N] [--app PATH] [--yardstick PATH] [--settle MS]
//
// Needs $DISPLAY. The time is from fork() to the MapNotify of the program's
// first top-level window (its _NET_WM_PID); memory is VmRSS --settle ms
// (default 1000) after that, with the count of shared objects mapped. Each
// program gets a fresh private home (settings, caches, Documents).
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Milliseconds on the monotonic clock, so a wall-clock change during a run can't distort a
// measured interval.
double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Takes the first line of /proc/<pid>/status that starts with key; strtol skips the spaces after
// it, so "VmRSS:   52340 kB" gives 52340. Returns -1 when the file can't be read or no line
// matches.
long statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

// Counts distinct mapped paths containing ".so"; a library mapped in several segments shows on
// several lines but is counted once by the set. Anonymous mappings have no '/' and are skipped.
int sharedObjects(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) names.insert(path);
  }
  return int(names.size());
}

// Reads _NET_WM_PID as one format-32 CARDINAL, which Xlib returns as an array of long, hence the
// cast; -1 when the property is absent, of another type or empty.
long windowPid(Display* dpy, Window w) {
  static Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

struct Sample {
  double firstWindowMs = -1;
  long rssKiB = -1;
  int objects = 0;
};

Sample launch(Display* dpy, const std::string& program, const fs::path& home, int settleMs) {
  Sample s;
  fs::remove_all(home);
  fs::create_directories(home);
  // Flush and drop events already queued, so a MapNotify left from the previous launch can't be
  // matched against this one.
  XSync(dpy, False);
  while (XPending(dpy)) {
    XEvent e;
    XNextEvent(dpy, &e);
  }
  std::fflush(nullptr);  // the child must not print this process's buffered lines again
  // Taken before fork, so the time includes forking, exec and the program's own start-up.
  const double t0 = nowMs();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (home / "Documents").c_str(), 1);
    setenv("XDG_VIDEOS_DIR", (home / "Videos").c_str(), 1);
    if (!getenv("KOVA_API_KEY")) setenv("KOVA_API_KEY", "0123456789abcdef0123456789abcdef", 1);
    if (!getenv("KOVA_API_SECRET")) setenv("KOVA_API_SECRET", "fedcba9876543210fedcba9876543210", 1);
    if (!getenv("KOVA_API_URL")) setenv("KOVA_API_URL", "https://127.0.0.1:9", 1);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the inherited atexit handlers and stdio flushing,
    // and the parent sees the child end without a window.
    _exit(127);
  }
  // Qt sets _NET_WM_PID before it maps the window.
  const double limit = t0 + 30000;
  while (nowMs() < limit && s.firstWindowMs < 0) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      // Override-redirect maps such as popups and tooltips don't count; break ends the inner loop
      // and the set firstWindowMs ends the outer one.
      if (e.type == MapNotify && !e.xmap.override_redirect && windowPid(dpy, e.xmap.window) == pid) {
        s.firstWindowMs = nowMs() - t0;
        break;
      }
    }
    if (s.firstWindowMs < 0) {
      int status;
      // Reaps a child that exited first, leaving firstWindowMs at -1; after 30 s without a window
      // the loop ends and the child is killed below.
      if (waitpid(pid, &status, WNOHANG) == pid) return s;  // it ended without a window
      usleep(500);
    }
  }
  if (s.firstWindowMs >= 0) {
    // RSS and the library count are read settleMs after the map, and only when a window was seen.
    usleep(useconds_t(settleMs) * 1000);
    s.rssKiB = statusKiB(pid, "VmRSS:");
    s.objects = sharedObjects(pid);
  }
  // SIGTERM, then up to 100 polls at 50 ms (about 5 s) before SIGKILL; the blocking waitpid makes
  // sure the child is reaped before the next launch wipes its home.
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return s;
    usleep(50000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Even sizes average the middle pair: {40, 10, 30, 20} sorts to {10, 20, 30, 40} and gives 25.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Samples without a window are left out of the medians and ranges; RSS goes from KiB to MB by
// dividing by 1024.
void summary(const char* name, const std::vector<Sample>& samples) {
  std::vector<double> t, rss, objects;
  for (const auto& s : samples) {
    if (s.firstWindowMs < 0) continue;
    t.push_back(s.firstWindowMs);
    rss.push_back(s.rssKiB / 1024.0);
    objects.push_back(s.objects);
  }
  if (t.empty()) {
    std::printf("%-22s no window\n", name);
    return;
  }
  auto [tmin, tmax] = std::minmax_element(t.begin(), t.end());
  auto [rmin, rmax] = std::minmax_element(rss.begin(), rss.end());
  std::printf("%-22s first window median %7.1f ms (%.1f-%.1f), RSS median %5.1f MB (%.1f-%.1f), %.0f shared objects\n",
              name, median(t), *tmin, *tmax, median(rss), *rmin, *rmax, median(objects));
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are relative to this binary's directory: the yardstick beside it, the app in a
  // sibling app directory.
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  std::string app = (self.parent_path() / "app/kova-recorder").string();
  std::string yardstick = (self / "kv_bench_minimal_window").string();
  int runs = 5, settleMs = 1000;
  // Each option consumes the next argument, so a trailing option with no value is ignored; a
  // non-numeric --runs gives 1 run and a non-numeric --settle gives no settling.
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--app")) app = argv[++i];
    else if (!std::strcmp(argv[i], "--yardstick")) yardstick = argv[++i];
    else if (!std::strcmp(argv[i], "--settle")) settleMs = std::max(0, std::atoi(argv[++i]));
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "kv_bench_startup: no X display ($DISPLAY)\n");
    return 2;
  }
  // MapNotify for top-level windows reaches clients that select SubstructureNotify on their
  // parent, the root window.
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  char tmpl[] = "/tmp/kv-bench-startup.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  const fs::path work(tmpl);
  std::printf("load average at start: %s\n", loadAverage().c_str());
  std::vector<Sample> minimal, ours;
  // One warm-up of each so that both start from a warm page cache.
  launch(dpy, yardstick, work / "home", settleMs);
  launch(dpy, app, work / "home", settleMs);
  // The programs alternate within each run so that load changes during the benchmark fall on both.
  for (int r = 0; r < runs; ++r) {
    minimal.push_back(launch(dpy, yardstick, work / "home", settleMs));
    ours.push_back(launch(dpy, app, work / "home", settleMs));
    std::printf("run %d: minimal %.1f ms %.1f MB %d objects | kova-recorder %.1f ms %.1f MB %d objects\n", r + 1,
                minimal.back().firstWindowMs, minimal.back().rssKiB / 1024.0, minimal.back().objects,
                ours.back().firstWindowMs, ours.back().rssKiB / 1024.0, ours.back().objects);
  }
  summary("minimal Qt window", minimal);
  summary("kova-recorder", ours);
  std::vector<double> a, b;
  for (const auto& s : minimal)
    if (s.firstWindowMs >= 0) a.push_back(s.firstWindowMs);
  for (const auto& s : ours)
    if (s.firstWindowMs >= 0) b.push_back(s.firstWindowMs);
  // Medians of 300 ms for kova-recorder and 120 ms for the yardstick print 2.50.
  if (!a.empty() && !b.empty()) std::printf("first window ratio (medians): %.2f (goal <= 2)\n", median(b) / median(a));
  std::printf("load average at end: %s\n", loadAverage().c_str());
  XCloseDisplay(dpy);
  std::error_code ec;
  fs::remove_all(work, ec);
  // Exit 0 only when every measured kova-recorder run showed a window; yardstick failures don't
  // change it.
  return b.size() == size_t(runs) ? 0 : 1;
}
