/*
 * Watches one descriptor for readability on a dedicated poll thread and delivers each readiness as
 * a single callback on the main queue. The object, the poll thread and each posted task share one
 * State through shared or weak pointers, and the mutex guards every field. After posting, the
 * thread disarms itself and waits on the condition variable until enableCallBacks() re-arms it.
 * invalidate() sets stopped, wakes the thread through the eventfd, joins it, and only then closes
 * both descriptors.
 */
#include "VMediaKit/Core/FdReadSource.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/Log.h"

namespace kv::vmediakit {

// Outlives the FdReadSource while the poll thread or a queued main-queue task still refers to it.
struct FdReadSource::State {
  std::mutex mutex;
  std::condition_variable cv;
  // Both descriptors are reset to -1 by invalidate(), so fd() then reports -1.
  int fd = -1;
  int wakeFd = -1;
  bool armed = true;
  bool stopped = false;
  std::function<void()> callback;
  std::thread thread;
};

namespace {

// Takes the shared_ptr by value, so State stays alive until this thread returns, even after the
// owner is destroyed.
void pollLoop(std::shared_ptr<FdReadSource::State> st) {
  kv::dispatch::nameCurrentThread("kv-fd-source");
  // Both descriptors stay open until this thread has been joined.
  int fd, wakeFd;
  {
    std::lock_guard lock(st->mutex);
    fd = st->fd;
    wakeFd = st->wakeFd;
  }
  for (;;) {
    {
      std::unique_lock lock(st->mutex);
      // stopped also ends the wait, so invalidate() never blocks on a disarmed thread.
      st->cv.wait(lock, [&] { return st->armed || st->stopped; });
      if (st->stopped) return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Has no timeout: only readiness of fd, or the eventfd write from invalidate(), returns.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      KV_LOG_ERROR("poll on descriptor %d failed: errno %d; the source stops", fd, errno);
      return;
    }
    // Any event on the eventfd means invalidate() has written to it.
    if (fds[1].revents) return;  // invalidated
    if (fds[0].revents & POLLNVAL) return;
    if (fds[0].revents == 0) continue;
    {
      std::lock_guard lock(st->mutex);
      if (st->stopped) return;
      // Disarming before posting makes one readiness post one callback. Without it, the
      // level-triggered poll would keep posting until the descriptor is drained.
      st->armed = false;
    }
    // A queued task holds only a weak reference; if State is gone, it does nothing.
    std::weak_ptr<FdReadSource::State> weak = st;
    kv::dispatch::postMain([weak] {
      auto s = weak.lock();
      if (!s) return;
      std::function<void()> cb;
      {
        std::lock_guard lock(s->mutex);
        if (s->stopped) return;
        // Copies the callback and runs it outside the lock, so it may call enableCallBacks() or
        // invalidate() without deadlocking on the non-recursive mutex.
        cb = s->callback;
      }
      if (cb) cb();
    });
  }
}

}  // namespace

FdReadSource::FdReadSource(int fd, std::function<void()> onReadable) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->callback = std::move(onReadable);
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a wake-up descriptor no thread starts, so isValid() is false, but invalidate() still
  // closes fd.
  if (state_->wakeFd < 0) return;
  try {
    state_->thread = std::thread(pollLoop, state_);
  } catch (const std::system_error&) {
    ::close(state_->wakeFd);
    state_->wakeFd = -1;
  }
}

FdReadSource::~FdReadSource() { invalidate(); }

bool FdReadSource::isValid() const {
  std::lock_guard lock(state_->mutex);
  return !state_->stopped && state_->thread.joinable();
}

int FdReadSource::fd() const {
  std::lock_guard lock(state_->mutex);
  return state_->fd;
}

void FdReadSource::enableCallBacks() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->armed = true;
  }
  state_->cv.notify_all();
}

void FdReadSource::invalidate() {
  std::thread thread;
  int fd, wakeFd;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->callback = nullptr;
    // Moves the thread out under the lock but joins it outside, because the exiting thread needs
    // the mutex.
    thread = std::move(state_->thread);
    fd = state_->fd;
    wakeFd = state_->wakeFd;
    state_->fd = state_->wakeFd = -1;
  }
  state_->cv.notify_all();
  if (wakeFd >= 0) {
    uint64_t one = 1;
    // Makes the eventfd readable, which ends a blocked poll.
    [[maybe_unused]] auto w = ::write(wakeFd, &one, sizeof one);
  }
  if (thread.joinable()) {
    // A thread cannot join itself (std::thread::join throws then), so it is detached.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
  }
  if (wakeFd >= 0) ::close(wakeFd);
  if (fd >= 0) ::close(fd);
}

}  // namespace kv::vmediakit
