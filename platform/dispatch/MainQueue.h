// The process's main queue: the one thread where the application, the service
// client and every kit callback run. In the application it is bound to Qt's
// event loop; in tests it is a PumpedMainQueue that the test drives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::dispatch {

using Task = std::function<void()>;

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(Task task) = 0;
  virtual void postDelayed(std::chrono::milliseconds delay, Task task) = 0;
  virtual bool isMainThread() const = 0;

  // The installed main queue. Before any install, a PumpedMainQueue bound to
  // the first thread that asks is created, so library code never sees none.
  static MainQueue& get();
  static std::shared_ptr<MainQueue> shared();
  static void install(std::shared_ptr<MainQueue> queue);
};

// A main queue driven by hand: the thread that constructs it (or calls
// bindToCurrentThread) is the main thread and runs tasks when it pumps.
class PumpedMainQueue : public MainQueue {
 public:
  PumpedMainQueue();
  void post(Task task) override;
  void postDelayed(std::chrono::milliseconds delay, Task task) override;
  bool isMainThread() const override;

  void bindToCurrentThread();
  // Runs every task that is due now; returns how many ran.
  size_t runPending();
  // Pumps until the predicate holds (checked after each task and before
  // waiting) or the time-out passes. Returns the predicate's last value.
  bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
  // Pumps for the given time.
  void runFor(std::chrono::milliseconds duration);

 private:
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    Task task;
  };
  bool popDue(Task& out);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> ready_;
  std::vector<Delayed> delayed_;  // kept as a heap ordered by (due, seq)
  uint64_t seq_ = 0;
  std::thread::id owner_;
};

// Shorthands for the installed main queue.
// Holds the queue while posting: another thread may install a new one.
inline void postMain(Task task) { MainQueue::shared()->post(std::move(task)); }
inline bool isMainThread() { return MainQueue::get().isMainThread(); }

}  // namespace kv::dispatch
