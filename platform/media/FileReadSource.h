// A read source on a file that another writer is growing: the handler runs
// on the given serial queue whenever the file has grown past the reading
// position of the descriptor. Woken by inotify (IN_MODIFY), with a short
// poll as a safety net for writes that inotify does not report. Wake-ups are
// coalesced: at most one handler waits on the queue at a time, and the
// handler must cope with finding nothing (or not enough) new to read.
// Built on the platform's read source (kv::dispatch::ReadSource) over the
// inotify descriptor, with the growth check on its watcher thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch/Queues.h"
#include "platform/dispatch/ReadSource.h"

namespace kv::media {

class FileReadSource {
 public:
  using Handler = std::function<void()>;
  static constexpr std::chrono::milliseconds kDefaultPoll{50};

  // The descriptor must stay open while the source is not cancelled.
  FileReadSource(int fd, std::shared_ptr<kv::dispatch::SerialQueue> queue, Handler handler,
                 std::chrono::milliseconds pollInterval = kDefaultPoll);
  // Cancels.
  ~FileReadSource();
  FileReadSource(const FileReadSource&) = delete;
  FileReadSource& operator=(const FileReadSource&) = delete;

  // Starts watching; unread data already in the file wakes the handler at once.
  void resume();
  // No handler starts after this returns; one that is running goes on to its
  // end. Tasks queued behind it on the queue run after it. Never call it
  // from inside the handler of the same source with the expectation of
  // waiting for that handler.
  void cancel();
  bool isCancelled() const;

 private:
  int fd_;
  std::shared_ptr<kv::dispatch::SerialQueue> queue_;
  Handler handler_;
  std::chrono::milliseconds poll_;
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<kv::dispatch::ReadSource> source_;
};

}  // namespace kv::media
