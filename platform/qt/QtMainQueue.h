// The process's main queue bound to Qt's event loop: tasks posted from any
// thread run on the GUI thread in the order they were posted.
#pragma once

#include <memory>

#include "platform/dispatch/MainQueue.h"

class QObject;

namespace kv::qt {

class QtMainQueue : public kv::dispatch::MainQueue {
 public:
  // Construct on the GUI thread, after the QApplication.
  QtMainQueue();
  ~QtMainQueue() override;

  void post(kv::dispatch::Task task) override;
  // Qt timers only start on their own thread, so the delay is started by a
  // task that first reaches the GUI thread.
  void postDelayed(std::chrono::milliseconds delay, kv::dispatch::Task task) override;
  bool isMainThread() const override;

  // Makes a queue on the current (GUI) thread and installs it as the
  // process's main queue, before any kit call.
  static std::shared_ptr<QtMainQueue> install();

 private:
  QObject* receiver_;  // lives on the GUI thread; tasks run in its context
};

}  // namespace kv::qt
