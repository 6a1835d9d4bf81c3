// A fixed pool of worker threads for the kit's slow reads. Unlike the
// global queues, it never grows: many items asked for at once wait their
// turn instead of each taking a thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kv::vmediakit {

class WorkPool {
 public:
  explicit WorkPool(size_t threads);
  // Runs what is running to its end; queued work is dropped.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The kit's pool: between 2 and 4 workers.
  static WorkPool& shared();

  void async(std::function<void()> task);
  size_t threadCount() const { return workers_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace kv::vmediakit
