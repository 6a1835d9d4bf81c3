// A read source: a watcher thread of its own waits until a descriptor is
// readable (and, when asked, also wakes every `tick`) and then runs the
// handler on a target queue: a serial queue, or the main queue when none is
// given. Wake-ups are coalesced: at most one handler waits on the target at a
// time. The process's one way to turn a descriptor into work on a queue: the
// kits' folder watchers use it as it is, the growing-file source of the
// recording road (kv::media::FileReadSource) puts its own check on top.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Queues.h"

namespace kv::dispatch {

class ReadSource {
 public:
  using Handler = std::function<void()>;

  struct Options {
    // The watcher thread's name ("kv-<what>", at most 15 characters).
    std::string threadName = "kv-fd-source";
    // Where the handler runs; null: the main queue.
    std::shared_ptr<SerialQueue> queue;
    // Above zero: the watcher also wakes this often, whether or not the
    // descriptor is readable, and asks `check`.
    std::chrono::milliseconds tick{0};
    // Runs on the watcher thread at every wake-up (readable: the descriptor
    // woke it) and says whether the handler should run; it must consume what
    // made the descriptor readable itself. Without it the handler runs when
    // the descriptor is readable, and must drain it.
    std::function<bool(bool readable)> check;
    // Ask `check` once as soon as the source resumes, before any wait.
    bool checkAtStart = false;
    // After each delivery the source stays quiet until enable() arms it
    // again (the handler drains the descriptor, then re-arms).
    bool rearmManually = false;
    // The source closes the descriptor when it is cancelled.
    bool ownsFd = false;
    // Called on the watcher thread when poll fails (errno); the source stops.
    std::function<void(int error)> onPollError;
  };

  // fd may be -1 when a tick is given: the source then only ticks.
  ReadSource(int fd, Handler handler, Options options);
  // Cancels.
  ~ReadSource();
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

  // Starts the watcher thread; false when it could not start (no thread, no
  // wake-up descriptor), and the source is then cancelled.
  bool resume();
  // Arms a source made with rearmManually after its handler has drained.
  void enable();
  // Stops the watcher thread and closes an owned descriptor. No handler
  // starts after it returns when it is called on the target queue; one that
  // is running goes on to its end.
  void cancel();
  bool isCancelled() const;
  // Resumed and not cancelled.
  bool isRunning() const;
  int fd() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv::dispatch
