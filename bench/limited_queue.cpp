// kv_bench_limited_queue: why a burst of slow reads (a gallery asking for
// the facts and thumbnails of hundreds of recordings) goes through a
// LimitedQueue rather than straight onto the shared pool.
//
//   kv_bench_limited_queue [--items N] [--work-ms MS] [--width W]
//
// Each item sleeps a little (a file read) and spins a little (a decode). A
// stand-in for the recording road ticks 24 times a second on a thread of
// its own and measures how late each tick wakes. Printed per way: the
// shared pool's threads at the end, the burst's wall time, the ticks' late
// wake-ups (median, 99th percentile, worst) and the load average.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/LimitedQueue.h"

using namespace std::chrono;
using kv::dispatch::Priority;

namespace {

struct Options {
  int items = 400;
  int workMs = 20;
  size_t width = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
};

void spin(microseconds d) {
  auto end = steady_clock::now() + d;
  volatile uint64_t x = 0;
  while (steady_clock::now() < end) x = x + 1;
}

struct Figures {
  size_t poolThreads = 0;
  double wallMs = 0;
  double lateMedianMs = 0, lateP99Ms = 0, lateWorstMs = 0;
};

template <typename Submit>
Figures run(const Options& o, Submit submit) {
  std::atomic<bool> stop{false};
  std::vector<double> late;
  std::thread road([&] {
    kv::dispatch::nameCurrentThread("kv-bench-road");
    const auto period = microseconds(41667);
    auto next = steady_clock::now() + period;
    while (!stop) {
      std::this_thread::sleep_until(next);
      late.push_back(duration<double, std::milli>(steady_clock::now() - next).count());
      spin(microseconds(2000));  // a grab
      next += period;
    }
  });
  std::atomic<int> done{0};
  const auto start = steady_clock::now();
  for (int i = 0; i < o.items; ++i)
    submit([&] {
      std::this_thread::sleep_for(milliseconds(o.workMs / 2));
      spin(milliseconds(o.workMs / 2));
      ++done;
    });
  while (done < o.items) std::this_thread::sleep_for(milliseconds(1));
  Figures f;
  f.wallMs = duration<double, std::milli>(steady_clock::now() - start).count();
  f.poolThreads = kv::dispatch::globalPoolThreadCount();
  stop = true;
  road.join();
  std::sort(late.begin(), late.end());
  if (!late.empty()) {
    f.lateMedianMs = late[late.size() / 2];
    f.lateP99Ms = late[std::min(late.size() - 1, late.size() * 99 / 100)];
    f.lateWorstMs = late.back();
  }
  return f;
}

void print(const char* way, const Figures& f) {
  std::printf("%-28s pool threads %3zu  burst %7.0f ms  road late: median %5.2f ms  p99 %6.2f ms  worst %6.2f ms\n",
              way, f.poolThreads, f.wallMs, f.lateMedianMs, f.lateP99Ms, f.lateWorstMs);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--items")) o.items = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--work-ms")) o.workMs = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--width")) o.width = size_t(std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--items N] [--work-ms MS] [--width W]\n", argv[0]);
      return 2;
    }
  }
  std::printf("%d items of %d ms (half sleep, half CPU), %u CPUs\n", o.items, o.workMs,
              std::thread::hardware_concurrency());
  // The limited way first: the shared pool never shrinks below what the
  // other way grows it to within this run.
  {
    kv::dispatch::LimitedQueue queue(Priority::Low, o.width);
    auto f = run(o, [&](kv::dispatch::Task t) { queue.async(std::move(t)); });
    print(("LimitedQueue, width " + std::to_string(o.width)).c_str(), f);
  }
  auto f = run(o, [](kv::dispatch::Task t) { kv::dispatch::dispatchAsync(Priority::Low, std::move(t)); });
  print("shared pool, unlimited", f);
  if (FILE* la = std::fopen("/proc/loadavg", "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, la)) std::printf("load average: %s", buf);
    std::fclose(la);
  }
  return 0;
}
