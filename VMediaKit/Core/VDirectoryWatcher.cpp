#include "VMediaKit/Core/VDirectoryWatcher.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

#include "platform/foundation/Log.h"

namespace {
// Entries appearing, disappearing or being renamed, and the folder itself
// going away: what a directory's write event covers on other systems.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
}  // namespace

kv::dispatch::ReadSource::Options kv::vmediakit::folderEventsOptions(int fd) {
  kv::dispatch::ReadSource::Options options;
  options.threadName = "kv-fd-source";
  options.rearmManually = true;
  options.ownsFd = true;
  options.onPollError = [fd](int error) {
    KV_LOG_ERROR("poll on descriptor %d failed: errno %d; the source stops", fd, error);
  };
  return options;
}

kv::foundation::Backends::Slot<VDirectoryWatcher::EventReader>& VDirectoryWatcher::eventReaderSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new kv::foundation::Backends::Slot<EventReader>("mediakit.directory-events", nullptr);
  return *slot;
}

std::shared_ptr<VDirectoryWatcher> VDirectoryWatcher::watchDir(const std::string& path, ChangeBlock block) {
  if (path.empty() || !block) return nullptr;
  std::shared_ptr<VDirectoryWatcher> w(new VDirectoryWatcher());
  w->changeBlk_ = std::move(block);
  if (!w->doStartMonitoringDirectory(path)) return nullptr;
  return w;
}

VDirectoryWatcher::~VDirectoryWatcher() {
  invalidate();
  changeBlk_ = nullptr;
}

bool VDirectoryWatcher::doStartMonitoringDirectory(const std::string& path) {
  if (dirKQRef_ || dirFD_ != -1 || kq_ != -1) return false;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    KV_LOG_ERROR("Cannot create an inotify descriptor for %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  int wd = inotify_add_watch(fd, path.c_str(), kWatchMask);
  if (wd < 0) {
    KV_LOG_WARN("Cannot watch %s: %s", path.c_str(), strerror(errno));
    ::close(fd);
    return false;
  }
  // Watchers are made only by watchDir, always owned by a shared_ptr; the
  // source reaches the watcher only while it lives.
  std::weak_ptr<VDirectoryWatcher> weak = weak_from_this();
  auto source = std::make_unique<kv::dispatch::ReadSource>(
      fd,
      [weak] {
        if (auto self = weak.lock()) self->kqueueFired();
      },
      kv::vmediakit::folderEventsOptions(fd));
  if (!source->resume()) return false;  // the source closed fd
  kq_ = fd;
  dirFD_ = wd;
  path_ = path;
  dirKQRef_ = std::move(source);
  return true;
}

void VDirectoryWatcher::kqueueFired() {
  if (kq_ < 0 || !dirKQRef_) return;
  // Every pending event is read; a burst of changes makes one report.
  alignas(inotify_event) char buf[16 * 1024];
  bool failed = false;
  int events = 0;
  for (;;) {
    EventReader reader = eventReaderSlot().get();
    ssize_t n = reader ? reader(kq_, buf, sizeof buf) : ::read(kq_, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        ++events;
        off += sizeof(inotify_event) + ev->len;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    KV_LOG_ERROR("Reading the events of %s failed: %s; watching stops", path_.c_str(),
                 n < 0 ? strerror(errno) : "end of file");
    failed = true;
    break;
  }
  KV_LOG_VERBOSE("%d event(s) in %s", events, path_.c_str());
  // The block may release the watcher: keep it alive for the re-arm.
  auto keep = weak_from_this().lock();
  if (auto blk = changeBlk_) blk();
  if (failed) {
    // A descriptor that cannot be read would wake us forever.
    invalidate();
  } else if (dirKQRef_) {
    dirKQRef_->enable();
  }
}

void VDirectoryWatcher::invalidate() {
  if (dirKQRef_) {
    dirKQRef_->cancel();  // closes the inotify descriptor and its watch
    dirKQRef_.reset();
  }
  dirFD_ = -1;
  kq_ = -1;
}
