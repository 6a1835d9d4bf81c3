/*
 * Runs queued tasks first in, first out on a fixed set of threads, each taking one task under the
 * lock and running it unlocked. Stopping drops what is queued and joins the workers after their
 * current task.
 */
#include "VMediaKit/Core/WorkPool.h"

#include <algorithm>

namespace kv::vmediakit {

WorkPool::WorkPool(size_t threads) {
  threads = std::max<size_t>(1, threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

WorkPool& WorkPool::shared() {
  // A reported concurrency of 0 or 1 still gives 2 workers.
  static WorkPool pool(std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4));
  return pool;
}

void WorkPool::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace kv::vmediakit
