#pragma once

#include <cstddef>
#include <memory>

#include "platform/dispatch/Queues.h"

namespace kv::dispatch {

// Runs tasks on the shared pool at one priority, at most `width` at a time,
// in the order given: for work that comes in bursts (a gallery asks for
// hundreds of thumbnails at once) and should wait its turn instead of
// growing the pool by a thread per item, which would compete with the
// recording road's threads (bench/limited_queue.cpp measures both).
class LimitedQueue {
 public:
  LimitedQueue(Priority priority, size_t width);
  // Queued work is dropped; waits for the tasks that are running.
  ~LimitedQueue();
  LimitedQueue(const LimitedQueue&) = delete;
  LimitedQueue& operator=(const LimitedQueue&) = delete;

  void async(Task task);
  size_t width() const { return width_; }

 private:
  struct State;
  static void runNext(const std::shared_ptr<State>& state);
  size_t width_;
  std::shared_ptr<State> state_;
};

}  // namespace kv::dispatch
