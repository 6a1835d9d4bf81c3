/*
 * Provides the shared worker pool behind dispatchAsync and dispatchAfter, plus SerialQueue and
 * Semaphore. The pool keeps one FIFO per priority and counts of pending tasks, idle workers and
 * live workers under one mutex; push starts a detached worker when pending work outnumbers idle
 * workers, up to 64 threads, and otherwise wakes one. Delayed tasks wait in a time-ordered
 * multimap served by one timer thread started on first use, which hands each due task to push.
 * SerialQueue runs its tasks in order on its own thread; Semaphore counts signals and can be
 * cancelled to release its waiters.
 */
#include "platform/dispatch/Queues.h"

#include <array>
#include <map>

#include <pthread.h>

namespace kv::dispatch {

namespace {

// One pool for every priority; a worker always takes the highest priority
// task waiting. Idle workers above the core count leave after a while.
class Pool {
 public:
  static Pool& instance() {
    // Leaked on purpose: workers may still run while static objects die.
    static Pool* pool = new Pool();
    return *pool;
  }

  void push(Priority p, Task task) {
    std::unique_lock lock(mutex_);
    // work() scans queues_ from index 0, so the priority with the lowest underlying value is taken
    // first.
    queues_[static_cast<int>(p)].push_back(std::move(task));
    ++pending_;
    // With 2 idle workers and pending now 3, a thread is started; with 3 idle, one is only woken.
    if (idle_ < pending_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  void pushAfter(Priority p, std::chrono::steady_clock::time_point due, Task task) {
    std::unique_lock lock(mutex_);
    timers_.emplace(due, std::make_pair(p, std::move(task)));
    if (!timerThread_) {
      timerThread_ = true;
      std::thread([this] { runTimers(); }).detach();
    }
    timerCv_.notify_all();
  }

  size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  static constexpr size_t kMaxThreads = 64;

  void work() {
    nameCurrentThread("kv-global");
    std::unique_lock lock(mutex_);
    for (;;) {
      Task task;
      for (auto& q : queues_) {
        if (!q.empty()) {
          task = std::move(q.front());
          q.pop_front();
          break;
        }
      }
      if (task) {
        --pending_;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      ++idle_;
      bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return pending_ > 0; });
      --idle_;
      // A worker leaves only after 10 s without work and while more than max(2, core count) exist,
      // so 12 threads on 8 cores shrink back to 8.
      if (!woke && threads_ > std::max(2u, std::thread::hardware_concurrency())) {
        --threads_;
        return;
      }
    }
  }

  void runTimers() {
    nameCurrentThread("kv-timers");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (timers_.empty()) {
        timerCv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      if (it->first > std::chrono::steady_clock::now()) {
        timerCv_.wait_until(lock, it->first);
        continue;
      }
      auto [p, task] = std::move(it->second);
      timers_.erase(it);
      // Unlocked because push takes the same non-recursive mutex.
      lock.unlock();
      push(p, std::move(task));
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable timerCv_;
  std::array<std::deque<Task>, 4> queues_;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<Priority, Task>> timers_;
  size_t pending_ = 0;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool timerThread_ = false;
};

}  // namespace

void dispatchAsync(Priority priority, Task task) { Pool::instance().push(priority, std::move(task)); }

void dispatchAfter(Priority priority, std::chrono::milliseconds delay, Task task) {
  Pool::instance().pushAfter(priority, std::chrono::steady_clock::now() + delay, std::move(task));
}

size_t globalPoolThreadCount() { return Pool::instance().threads(); }

// Linux limits thread names to 15 characters plus the terminator.
void nameCurrentThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  bool stopping = false;
  std::thread::id worker;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  auto state = state_;
  std::string name = label_;
  std::thread t([state, name] {
    nameCurrentThread(name);
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->cv.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
      // Tasks are empty here only when stopping, so queued work is drained before the thread ends.
      if (state->tasks.empty()) return;  // stopping and drained
      Task task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  });
  state_->worker = t.get_id();
  worker_ = std::move(t);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // When the last owner is a task on this queue, the worker can't join itself; it is detached and
  // keeps the state through its own copy.
  if (std::this_thread::get_id() == worker_.get_id()) {
    worker_.detach();
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

void SerialQueue::asyncAfter(std::chrono::milliseconds delay, Task task) {
  // The state outlives the queue object, so a late timer is harmless.
  std::weak_ptr<State> weak = state_;
  // The timer fires on the pool and then appends to this queue; it is dropped if the queue is
  // stopping or gone.
  dispatchAfter(Priority::Default, delay, [weak, task = std::move(task)]() mutable {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;
      state->tasks.push_back(std::move(task));
      state->cv.notify_one();
    }
  });
}

void SerialQueue::sync(const Task& task) {
  // Run inline on the worker itself, which would otherwise wait forever for its own task.
  if (isCurrent()) {
    task();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    task();
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->worker; }

void Semaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  cv_.notify_one();
}

WaitResult Semaphore::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return cancelled_ || count_ > 0; });
  // Cancellation wins over a positive count, and the count is left unchanged.
  if (cancelled_) return WaitResult::Cancelled;
  --count_;
  return WaitResult::Signalled;
}

WaitResult Semaphore::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value, so false means the time ran out with neither signal
  // nor cancel.
  if (!cv_.wait_for(lock, timeout, [&] { return cancelled_ || count_ > 0; })) return WaitResult::TimedOut;
  if (cancelled_) return WaitResult::Cancelled;
  --count_;
  return WaitResult::Signalled;
}

void Semaphore::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool Semaphore::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace kv::dispatch
