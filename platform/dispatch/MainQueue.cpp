/*
 * Holds the process-wide main queue behind a mutex and implements PumpedMainQueue. post and
 * postDelayed add under mutex_ and wake a pumping thread; each pump calls popDue, which moves due
 * delayed tasks behind the ready ones and takes the oldest, then runs it with the lock released so
 * tasks can post more.
 */
#include "platform/dispatch/MainQueue.h"

#include <algorithm>

namespace kv::dispatch {

namespace {
std::mutex g_installMutex;
std::shared_ptr<MainQueue> g_main;

// Heap comparator: "later" sinks, so the earliest due is at the front; equal due times fall back
// to seq, so two tasks posted for the same moment run in posting order.
bool laterThan(const auto& a, const auto& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
}  // namespace

std::shared_ptr<MainQueue> MainQueue::shared() {
  std::lock_guard lock(g_installMutex);
  if (!g_main) g_main = std::make_shared<PumpedMainQueue>();
  return g_main;
}

MainQueue& MainQueue::get() { return *shared(); }

void MainQueue::install(std::shared_ptr<MainQueue> queue) {
  std::lock_guard lock(g_installMutex);
  g_main = std::move(queue);
}

PumpedMainQueue::PumpedMainQueue() : owner_(std::this_thread::get_id()) {}

void PumpedMainQueue::bindToCurrentThread() {
  std::lock_guard lock(mutex_);
  owner_ = std::this_thread::get_id();
}

void PumpedMainQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void PumpedMainQueue::postDelayed(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    delayed_.push_back({std::chrono::steady_clock::now() + delay, seq_++, std::move(task)});
    std::push_heap(delayed_.begin(), delayed_.end(), [](auto& a, auto& b) { return laterThan(a, b); });
  }
  cv_.notify_all();
}

bool PumpedMainQueue::isMainThread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == owner_;
}

// Caller holds mutex_. Moves due delayed tasks behind the ready ones, keeping
// their order, then takes the first ready task.
bool PumpedMainQueue::popDue(Task& out) {
  auto now = std::chrono::steady_clock::now();
  auto cmp = [](auto& a, auto& b) { return laterThan(a, b); };
  while (!delayed_.empty() && delayed_.front().due <= now) {
    std::pop_heap(delayed_.begin(), delayed_.end(), cmp);
    ready_.push_back(std::move(delayed_.back().task));
    delayed_.pop_back();
  }
  if (ready_.empty()) return false;
  out = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

size_t PumpedMainQueue::runPending() {
  size_t ran = 0;
  // Only what is queued now: tasks posted by these tasks wait for the next call.
  size_t budget;
  {
    std::lock_guard lock(mutex_);
    // Delayed tasks not yet due are counted too; the loop ends early when popDue finds nothing
    // due.
    budget = ready_.size() + delayed_.size();
  }
  while (budget-- > 0) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (!popDue(task)) break;
    }
    task();
    ++ran;
  }
  return ran;
}

bool PumpedMainQueue::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate && predicate()) return true;
    Task task;
    {
      std::unique_lock lock(mutex_);
      while (!popDue(task)) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return predicate ? predicate() : false;
        auto wakeAt = deadline;
        if (!delayed_.empty()) wakeAt = std::min(wakeAt, delayed_.front().due);
        // A short cap lets predicates that watch other threads be seen.
        wakeAt = std::min(wakeAt, now + std::chrono::milliseconds(10));
        cv_.wait_until(lock, wakeAt);
        // The predicate runs unlocked because mutex_ is not recursive: a predicate that posts or
        // asks isMainThread would otherwise deadlock.
        if (predicate) {
          lock.unlock();
          bool done = predicate();
          lock.lock();
          if (done) return true;
        }
      }
    }
    task();
  }
}

void PumpedMainQueue::runFor(std::chrono::milliseconds duration) {
  // The predicate never holds, so this runs due tasks until the duration has passed.
  runUntil([] { return false; }, duration);
}

}  // namespace kv::dispatch
