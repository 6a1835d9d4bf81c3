// Watches one directory (not its sub-folders) for entries being created,
// deleted or moved, and for the directory's own deletion or move, and calls
// its block on the main queue once per wake-up. Backed by inotify; the
// descriptor is polled off the main thread and handled on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "platform/dispatch/ReadSource.h"
#include "platform/foundation/Backends.h"

namespace kv::vmediakit {
// How the kit watches an inotify descriptor (fd, for the log): handled on the
// main queue, which drains it and then re-arms; the source owns fd.
kv::dispatch::ReadSource::Options folderEventsOptions(int fd);
}  // namespace kv::vmediakit

class VDirectoryWatcher : public std::enable_shared_from_this<VDirectoryWatcher> {
 public:
  using ChangeBlock = std::function<void()>;

  // A watching watcher, or null when the path or block is empty or watching
  // cannot start (for instance the path is not a directory).
  static std::shared_ptr<VDirectoryWatcher> watchDir(const std::string& path, ChangeBlock block);

  ~VDirectoryWatcher();
  VDirectoryWatcher(const VDirectoryWatcher&) = delete;
  VDirectoryWatcher& operator=(const VDirectoryWatcher&) = delete;

  // Stops watching and closes the descriptors; never restarts.
  void invalidate();
  // Starts only from the fresh state; true when watching started.
  bool doStartMonitoringDirectory(const std::string& path);
  // Handles one wake-up: reads every pending event, calls the block once and
  // re-arms. A failed read is logged and still reported as a change.
  void kqueueFired();

  // The inotify watch of the directory (-1 when none) and the inotify
  // descriptor (-1 when none).
  int dirFD() const { return dirFD_; }
  int kq() const { return kq_; }
  bool isWatching() const { return dirKQRef_ != nullptr; }

  // "mediakit.directory-events", the event read: null (read(2)) unless a
  // test injects EINTR, EAGAIN or hard errors.
  using EventReader = ssize_t (*)(int fd, void* buf, size_t count);
  static kv::foundation::Backends::Slot<EventReader>& eventReaderSlot();

 private:
  VDirectoryWatcher() = default;

  std::unique_ptr<kv::dispatch::ReadSource> dirKQRef_;
  int dirFD_ = -1;
  int kq_ = -1;
  ChangeBlock changeBlk_;
  std::string path_;
};
