/*
 * Watches the file through its /proc/self/fd link with inotify and passes that descriptor, with a
 * growth check, to a kv::dispatch::ReadSource. The source runs the check on each event and each
 * poll tick. resume builds the source once, and cancel marks this object and passes the cancel on.
 */
#include "platform/media/FileReadSource.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kv::media {

FileReadSource::FileReadSource(int fd, std::shared_ptr<kv::dispatch::SerialQueue> queue, Handler handler,
                               std::chrono::milliseconds pollInterval)
    : fd_(fd), queue_(std::move(queue)), handler_(std::move(handler)), poll_(pollInterval) {
  // A zero or negative interval falls back to the 50 ms default.
  if (poll_.count() <= 0) poll_ = kDefaultPoll;
}

FileReadSource::~FileReadSource() { cancel(); }

bool FileReadSource::isCancelled() const { return cancelled_ || (source_ && source_->isCancelled()); }

void FileReadSource::resume() {
  if (source_ || cancelled_) return;
  // inotify needs a path; the descriptor's /proc link leads to the file.
  int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd >= 0) {
    std::string link = "/proc/self/fd/" + std::to_string(fd_);
    if (::inotify_add_watch(inotifyFd, link.c_str(), IN_MODIFY) < 0) {
      ::close(inotifyFd);
      inotifyFd = -1;  // the poll alone keeps it going
    }
  }
  kv::dispatch::ReadSource::Options options;
  options.threadName = "kv-read-source";
  options.queue = queue_;
  options.tick = poll_;
  options.checkAtStart = true;  // unread data already in the file
  options.ownsFd = true;        // the inotify descriptor
  options.check = [fd = fd_, inotifyFd, lastSize = int64_t(-1)](bool event) mutable {
    if (event && inotifyFd >= 0) {
      char buf[4096];
      // Drains the queued events so the non-blocking descriptor stops reporting readiness; the
      // events themselves are not looked at.
      while (::read(inotifyFd, buf, sizeof buf) > 0) {
      }
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    int64_t size = st.st_size;
    bool grew = size != lastSize;
    lastSize = size;
    // A tick with an unchanged size is skipped. An event or a size change goes on to compare size
    // with the reading position: size 200 with position 120 wakes the handler, position 200 does
    // not.
    if (!event && !grew) return false;
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    return pos >= 0 && size > pos;
  };
  source_ = std::make_unique<kv::dispatch::ReadSource>(inotifyFd, handler_, std::move(options));
  source_->resume();
}

void FileReadSource::cancel() {
  cancelled_ = true;
  if (source_) source_->cancel();
}

}  // namespace kv::media
