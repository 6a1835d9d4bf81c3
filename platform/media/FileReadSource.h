// A read source on a file that another writer is growing: the handler runs
// on the given serial queue whenever the file has grown past the reading
// position of the descriptor. Woken by inotify (IN_MODIFY), with a short
// poll as a safety net for writes that inotify does not report. Wake-ups are
// coalesced: at most one handler waits on the queue at a time, and the
// handler must cope with finding nothing (or not enough) new to read.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/dispatch/Queues.h"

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
  struct Shared;
  void watch();

  int fd_;
  std::shared_ptr<kv::dispatch::SerialQueue> queue_;
  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds poll_;
  int wakeFd_ = -1;
  std::thread watcher_;
};

}  // namespace kv::media
