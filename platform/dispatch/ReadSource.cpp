/*
 * A watcher thread started by resume() waits on the descriptor and on an eventfd of its own, and
 * hands each wake-up that passes the check to deliver(), which queues the handler on the serial
 * queue or the main queue. The watcher, the queued closures and the ReadSource all share one State
 * through shared_ptr, so the thread and the closures keep it alive after the ReadSource is
 * destroyed. enable() reopens the armed gate that a rearmManually delivery closes. cancel() wakes
 * the watcher through the eventfd, then joins or detaches it before the descriptors are closed.
 */
#include "platform/dispatch/ReadSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/dispatch/MainQueue.h"

namespace kv::dispatch {

struct ReadSource::State {
  Options options;
  std::mutex mutex;
  std::condition_variable cv;
  ReadSource::Handler handler;
  int fd = -1;
  int wakeFd = -1;
  bool armed = true;
  bool started = false;
  bool detached = false;  // cancelled from its own thread: the thread closes the descriptors
  std::atomic<bool> cancelled{false};
  // Set by the watcher before it queues a delivery and cleared by the queued closure as it starts,
  // so at most one delivery waits on the target at a time.
  std::atomic<bool> pending{false};
  std::thread thread;

  // Both callers hold the mutex. The eventfd is always closed, fd only when ownsFd is set;
  // resetting both to -1 makes a second call do nothing.
  void closeDescriptors() {
    if (wakeFd >= 0) ::close(wakeFd);
    if (fd >= 0 && options.ownsFd) ::close(fd);
    wakeFd = fd = -1;
  }
};

namespace {

using State = ReadSource::State;

// pending is cleared before the handler runs, so a wake-up during the handler can queue the next
// call. The handler is copied under the lock because cancel() nulls it.
void deliver(const std::shared_ptr<State>& st) {
  auto run = [st] {
    st->pending = false;
    if (st->cancelled) return;
    ReadSource::Handler handler;
    {
      std::lock_guard lock(st->mutex);
      handler = st->handler;
    }
    if (handler) handler();
  };
  if (st->options.queue) st->options.queue->async(std::move(run));
  else postMain(std::move(run));
}

void watch(const std::shared_ptr<State>& st) {
  nameCurrentThread(st->options.threadName);
  // Both descriptors stay open until this thread has been joined.
  int fd, wakeFd;
  {
    std::lock_guard lock(st->mutex);
    fd = st->fd;
    wakeFd = st->wakeFd;
  }
  const auto& opt = st->options;
  // poll takes an int in milliseconds, and -1 means no bound: with tick 0 the watcher wakes only
  // on the descriptor or the eventfd.
  const int timeout = opt.tick.count() > 0 ? static_cast<int>(opt.tick.count()) : -1;
  bool first = opt.checkAtStart;
  for (;;) {
    {
      std::unique_lock lock(st->mutex);
      // Blocks while a rearmManually source is disarmed; enable() and cancel() notify.
      st->cv.wait(lock, [&] { return st->armed || st->cancelled; });
      if (st->cancelled) break;
    }
    bool readable = first;
    if (!first) {
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
      // With fd -1 only the eventfd is polled. A timeout (rc 0) leaves readable false and still
      // reaches check, which is how ticks work.
      int rc = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        if (opt.onPollError) opt.onPollError(errno);
        break;
      }
      // Any event on the eventfd means cancel() wrote to it.
      if (st->cancelled || fds[0].revents) break;
      if (fd >= 0) {
        if (fds[1].revents & POLLNVAL) break;
        readable = fds[1].revents != 0;
      }
    }
    first = false;
    // Without check, a tick with nothing readable is skipped.
    if (opt.check ? !opt.check(readable) : !readable) continue;
    if (st->pending.exchange(true)) continue;  // one is already waiting
    if (opt.rearmManually) {
      std::lock_guard lock(st->mutex);
      // Rechecked under the lock, so armed is not cleared once cancel() has begun.
      if (st->cancelled) break;
      st->armed = false;
    }
    deliver(st);
  }
  // A detached watcher closes the descriptors itself, because cancel() returned without waiting
  // for it.
  std::lock_guard lock(st->mutex);
  if (st->detached) st->closeDescriptors();
}

}  // namespace

ReadSource::ReadSource(int fd, Handler handler, Options options) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->handler = std::move(handler);
  state_->options = std::move(options);
}

ReadSource::~ReadSource() { cancel(); }

bool ReadSource::resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return false;
    if (state_->started) return true;
    // If the eventfd or the thread cannot be made, started stays false and resume() cancels the
    // source, which closes an eventfd already opened.
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wakeFd >= 0) {
      try {
        state_->thread = std::thread(watch, state_);
        state_->started = true;
      } catch (const std::system_error&) {
      }
    }
  }
  // Called outside the lock, because cancel() takes it.
  if (!state_->started) cancel();
  return state_->started;
}

void ReadSource::enable() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->armed = true;
  }
  state_->cv.notify_all();
}

void ReadSource::cancel() {
  std::thread thread;
  int wakeFd;
  bool ownThread;
  {
    std::lock_guard lock(state_->mutex);
    // Only the first call goes on; later calls return at once.
    if (state_->cancelled.exchange(true)) return;
    thread = std::move(state_->thread);
    wakeFd = state_->wakeFd;
    // Cancelled from its own watcher (a check that cancels): the thread
    // closes the descriptors when it ends.
    ownThread = thread.joinable() && thread.get_id() == std::this_thread::get_id();
    state_->detached = ownThread;
  }
  state_->cv.notify_all();
  // Writing 1 makes the eventfd readable, which ends a poll that has no timeout.
  if (wakeFd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
  }
  // Joining the current thread would deadlock, so it is detached and closes the descriptors when
  // its loop ends.
  if (ownThread) thread.detach();
  else if (thread.joinable()) thread.join();
  std::lock_guard lock(state_->mutex);
  // Dropping the handler frees what it captured; a closure already queued finds cancelled set and
  // returns.
  state_->handler = nullptr;
  if (!ownThread) state_->closeDescriptors();
}

bool ReadSource::isCancelled() const { return state_->cancelled; }

bool ReadSource::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->cancelled;
}

int ReadSource::fd() const {
  std::lock_guard lock(state_->mutex);
  return state_->fd;
}

}  // namespace kv::dispatch
