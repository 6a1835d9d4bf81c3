/*
 * Limits how many of one queue's tasks are on the shared pool at once. async appends to a FIFO
 * and, while fewer than width runners exist, starts one through runNext; each runner takes one
 * task per pool hand-over and reposts itself until the FIFO is empty. The State is held by every
 * pool closure, so it outlives the queue object, and the destructor clears waiting tasks and
 * blocks until running falls to zero.
 */
#include "platform/dispatch/LimitedQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kv::dispatch {

struct LimitedQueue::State {
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<Task> tasks;
  Priority priority;
  size_t width;
  size_t running = 0;
  bool stopping = false;
};

LimitedQueue::LimitedQueue(Priority priority, size_t width)
    : width_(std::max<size_t>(1, width)), state_(std::make_shared<State>()) {
  state_->priority = priority;
  state_->width = width_;
}

LimitedQueue::~LimitedQueue() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->tasks.clear();
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

void LimitedQueue::async(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
    // With width 2 and two runners active, a third task only waits here; a runner picks it up when
    // it reposts.
    if (state_->running >= state_->width) return;
    ++state_->running;
  }
  runNext(state_);
}

// One task per hand-over to the pool, so the pool's priorities still decide
// between this queue's work and everyone else's.
void LimitedQueue::runNext(const std::shared_ptr<State>& state) {
  dispatchAsync(state->priority, [state] {
    Task task;
    {
      std::lock_guard lock(state->mutex);
      if (!state->tasks.empty()) {
        task = std::move(state->tasks.front());
        state->tasks.pop_front();
      }
    }
    if (task) task();
    task = nullptr;
    {
      std::lock_guard lock(state->mutex);
      // Checked under the lock async uses, so a task pushed at this moment is either seen here or
      // async finds running below width and starts a runner itself.
      if (state->tasks.empty() || state->stopping) {
        --state->running;
        state->idle.notify_all();
        return;
      }
    }
    runNext(state);
  });
}

}  // namespace kv::dispatch
