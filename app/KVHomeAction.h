// The recorder's delegate for one broadcast or local recording. It outlives
// the session that started it: it forwards every report to the session
// while the session exists and, when its own recorder reports stopped, moves
// that recorder's local file from "Documents/Recordings" into Documents, so
// a recording that ends by an interruption, a sign-out or a failed account
// check still reaches the gallery. The application delegate keeps every
// action in a registry until its recorder has finished.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <sys/types.h>

#include "recording_kit/KVRecorder.h"

class KVHomeActions;

class KVHomeAction : public KVRecorderDelegate, public std::enable_shared_from_this<KVHomeAction> {
 public:
  // Reports go on to `session` (not retained) while it exists.
  KVHomeAction(const std::shared_ptr<KVRecorder>& recorder, bool live, std::weak_ptr<KVRecorderDelegate> session);

  // recorder:stateChanged:, on the main queue.
  void recorder(KVRecorder& recorder, int32_t state) override;

  bool isLive() const { return live_; }
  // The local file this action moves when its recorder stops ("" when live).
  const std::string& localPath() const { return localPath_; }
  // True once the recorder has stopped or failed and the file (if any) has
  // been moved.
  bool isFinished() const { return finished_; }
  // Asks the recorder to stop when it still runs (quitting).
  void stopRecorder();

 private:
  friend class KVHomeActions;
  // The claimed file's identity, taken when the action is made.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // Whether path still is the regular file the recording claimed.
  static bool ownsFileAt(const std::string& path, const FileId& id);
  void finish();

  std::weak_ptr<KVRecorder> recorder_;
  const bool live_;
  std::string localPath_;
  FileId fileId_;
  std::weak_ptr<KVRecorderDelegate> session_;
  bool ending_ = false;
  bool finished_ = false;
  std::weak_ptr<KVHomeActions> registry_;
};

// The actions whose recorders have not finished yet. Main thread only.
class KVHomeActions : public std::enable_shared_from_this<KVHomeActions> {
 public:
  // The application's registry.
  static std::shared_ptr<KVHomeActions> shared();

  void add(const std::shared_ptr<KVHomeAction>& action);
  bool empty() const { return actions_.empty(); }
  size_t size() const { return actions_.size(); }
  // Asks every recorder that still runs to stop.
  void stopAll();
  // Stops every recorder and runs the event loop until each has stopped
  // and its file has been moved, or the limit passes; true when all ended.
  bool stopAllAndWait(std::chrono::milliseconds limit);

 private:
  friend class KVHomeAction;
  void remove(KVHomeAction* action);

  std::set<std::shared_ptr<KVHomeAction>> actions_;
};
