// A read source on a file descriptor, delivered on the main queue: when the
// descriptor becomes readable the callback runs once on the main queue, and
// the source stays quiet until enableCallBacks() arms it again (the callback
// is expected to drain the descriptor first). A small poll thread stands in
// for a run-loop source.
#pragma once

#include <functional>
#include <memory>

namespace kv::vmediakit {

class FdReadSource {
 public:
  // Takes ownership of fd: invalidate() closes it. Starts armed.
  FdReadSource(int fd, std::function<void()> onReadable);
  ~FdReadSource();
  FdReadSource(const FdReadSource&) = delete;
  FdReadSource& operator=(const FdReadSource&) = delete;

  // Creation can fail (no thread, no wake-up descriptor).
  bool isValid() const;
  int fd() const;
  void enableCallBacks();
  // Stops the poll thread and closes the descriptor; no callback runs after
  // it returns when called from the main queue.
  void invalidate();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv::vmediakit
