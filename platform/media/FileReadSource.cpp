#include "platform/media/FileReadSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kv::media {

struct FileReadSource::Shared {
  Handler handler;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> pending{false};
};

FileReadSource::FileReadSource(int fd, std::shared_ptr<kv::dispatch::SerialQueue> queue, Handler handler,
                               std::chrono::milliseconds pollInterval)
    : fd_(fd), queue_(std::move(queue)), shared_(std::make_shared<Shared>()), poll_(pollInterval) {
  shared_->handler = std::move(handler);
  if (poll_.count() <= 0) poll_ = kDefaultPoll;
}

FileReadSource::~FileReadSource() { cancel(); }

bool FileReadSource::isCancelled() const { return shared_->cancelled.load(); }

void FileReadSource::resume() {
  if (watcher_.joinable() || shared_->cancelled) return;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  watcher_ = std::thread([this] { watch(); });
}

void FileReadSource::cancel() {
  shared_->cancelled = true;
  if (watcher_.joinable()) {
    if (wakeFd_ >= 0) {
      uint64_t one = 1;
      ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
      (void)ignored;
    }
    if (std::this_thread::get_id() == watcher_.get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

void FileReadSource::watch() {
  kv::dispatch::nameCurrentThread("kv-read-source");
  // inotify needs a path; the descriptor's /proc link leads to the file.
  int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd >= 0) {
    std::string link = "/proc/self/fd/" + std::to_string(fd_);
    if (::inotify_add_watch(inotifyFd, link.c_str(), IN_MODIFY) < 0) {
      ::close(inotifyFd);
      inotifyFd = -1;  // the poll alone keeps it going
    }
  }

  int64_t lastSize = -1;
  bool first = true;
  while (!shared_->cancelled) {
    bool event = first;
    first = false;
    if (!event) {
      struct pollfd fds[2];
      int n = 0;
      fds[n++] = {wakeFd_, POLLIN, 0};
      if (inotifyFd >= 0) fds[n++] = {inotifyFd, POLLIN, 0};
      int rc = ::poll(fds, n, static_cast<int>(poll_.count()));
      if (rc < 0 && errno != EINTR) break;
      if (shared_->cancelled) break;
      if (inotifyFd >= 0 && n > 1 && (fds[1].revents & POLLIN)) {
        char buf[4096];
        while (::read(inotifyFd, buf, sizeof buf) > 0) {
        }
        event = true;
      }
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) continue;
    int64_t size = st.st_size;
    bool grew = size != lastSize;
    lastSize = size;
    if (!event && !grew) continue;
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0 || size <= pos) continue;
    if (shared_->pending.exchange(true)) continue;  // one is already waiting
    queue_->async([shared = shared_] {
      shared->pending = false;
      if (shared->cancelled) return;
      shared->handler();
    });
  }
  if (inotifyFd >= 0) ::close(inotifyFd);
}

}  // namespace kv::media
