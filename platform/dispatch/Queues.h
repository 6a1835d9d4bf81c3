// Global queues of four priorities over one shared, elastic thread pool, and
// serial queues (one worker thread, FIFO). Like the platform's dispatch
// queues, the pool grows when every worker is busy, so work that blocks (a
// wait on a semaphore, a long sampling loop) cannot starve other work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kv::dispatch {

using Task = std::function<void()>;

enum class Priority { High = 0, Default = 1, Low = 2, Background = 3 };

// Runs the task on the shared pool at the given priority.
void dispatchAsync(Priority priority, Task task);
// Runs the task on the shared pool after the delay.
void dispatchAfter(Priority priority, std::chrono::milliseconds delay, Task task);

// Workers the shared pool has now (for tests and benchmarks).
size_t globalPoolThreadCount();

// Names the calling thread, so that top -H and a debugger show it. Every
// thread of ours is named "kv-<what>"; the kernel keeps 15 characters, so a
// longer name is cut to them rather than refused.
void nameCurrentThread(const std::string& name);

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs what is queued, then ends the worker. From the queue's own thread
  // the worker is detached and ends after its current task.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(Task task);
  void asyncAfter(std::chrono::milliseconds delay, Task task);
  // Runs the task on the queue and waits for it; from the queue's own thread
  // it runs at once instead of deadlocking.
  void sync(const Task& task);
  bool isCurrent() const;

 private:
  struct State;
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

enum class WaitResult { Signalled, TimedOut, Cancelled };

// A counting semaphore whose waits can be bounded and cancelled.
class Semaphore {
 public:
  explicit Semaphore(long initial = 0) : count_(initial) {}
  void signal();
  // Waits without a bound; returns Cancelled if cancel() ends it.
  WaitResult wait();
  WaitResult waitFor(std::chrono::milliseconds timeout);
  // Ends every current and later wait with Cancelled.
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  long count_;
  bool cancelled_ = false;
};

}  // namespace kv::dispatch
