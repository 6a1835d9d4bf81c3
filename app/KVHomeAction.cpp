/*
 * A recorder delegate that passes each state report on to its session while the session lives.
 * When the recorder stops, it moves the claimed local file into the documents directory on a
 * worker thread. When the recorder fails, it deletes the claimed file if the file is still empty.
 * After either, finish runs on the main queue and takes the action out of the registry. The
 * registry holds each action by shared pointer, so an action lives until it finishes.
 * stopAllAndWait runs a local event loop so that those posted finishes can arrive.
 */
#include "app/KVHomeAction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "NLUtility/NLUtility.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/FileURL.h"
#include "platform/foundation/Log.h"
#include "recording_kit/Muxer/kvwp.h"

KVHomeAction::KVHomeAction(const std::shared_ptr<KVRecorder>& recorder, bool live,
                           std::weak_ptr<KVRecorderDelegate> session)
    : recorder_(recorder), live_(live), session_(std::move(session)) {
  // Only a non-live recording to a plain path gets a local path; fileId_ stays all zero when lstat
  // fails or the path is not a regular file, and ownsFileAt then always answers false.
  if (recorder && !live && !kvwp_is_url(recorder->outURL().c_str())) {
    localPath_ = recorder->outURL();
    // The file claimed for this recording: only it is ever moved.
    struct stat st {};
    if (lstat(localPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fileId_ = {st.st_dev, st.st_ino};
  }
}

bool KVHomeAction::ownsFileAt(const std::string& path, const FileId& id) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link put in the file's place fails the regular-file
  // test and the device and inode check.
  return id.ino != 0 && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == id.dev &&
         st.st_ino == id.ino;
}

void KVHomeAction::recorder(KVRecorder& recorder, int32_t state) {
  // Hold on: the session's reaction may drop the last other reference.
  auto self = shared_from_this();
  const auto session = session_.lock();
  if (session) session->recorder(recorder, state);

  switch (state) {
    case KVRecorderStateInterrupted:
      // Nobody is left to reset: stop here so the file is finished.
      if (!session) recorder.stopRecording();
      break;
    case KVRecorderStateStopped:
      // ending_ makes stopped and failed act once between them, whichever comes first and however
      // often they repeat.
      if (ending_) break;
      ending_ = true;
      if (localPath_.empty()) {
        finish();
      } else {
        // A move across file systems copies; keep that off the GUI thread.
        kv::dispatch::dispatchAsync(kv::dispatch::Priority::Default, [self, path = localPath_, id = fileId_] {
          if (ownsFileAt(path, id)) NLUtility::moveItemToDocDir(kv::foundation::fileURLFromPath(path));
          else
            KV_LOG_ERROR("The recording's file %s is gone or is no longer the one it wrote; nothing is moved",
                         path.c_str());
          // finish goes back to the main queue so the registry is only touched there; the captured
          // self keeps the action alive until it has run.
          kv::dispatch::postMain([self] { self->finish(); });
        });
      }
      break;
    case KVRecorderStateFailed:
      if (ending_) break;
      ending_ = true;
      // A claim that never received a byte would only block its name.
      if (!localPath_.empty() && ownsFileAt(localPath_, fileId_)) {
        struct stat st {};
        // The size is read again after the ownership check, and the file is removed only when it
        // holds no bytes.
        if (lstat(localPath_.c_str(), &st) == 0 && st.st_size == 0) unlink(localPath_.c_str());
      }
      finish();
      break;
    default: break;
  }
}

void KVHomeAction::stopRecorder() {
  if (auto recorder = recorder_.lock()) recorder->stopRecording();
}

void KVHomeAction::finish() {
  finished_ = true;
  if (auto registry = registry_.lock()) registry->remove(this);
}

std::shared_ptr<KVHomeActions> KVHomeActions::shared() {
  static auto registry = std::make_shared<KVHomeActions>();
  return registry;
}

void KVHomeActions::add(const std::shared_ptr<KVHomeAction>& action) {
  action->registry_ = weak_from_this();
  actions_.insert(action);
}

void KVHomeActions::remove(KVHomeAction* action) {
  // A linear search by raw pointer; removing an action that is not present does nothing.
  for (auto it = actions_.begin(); it != actions_.end(); ++it)
    if (it->get() == action) {
      actions_.erase(it);
      return;
    }
}

void KVHomeActions::stopAll() {
  // Copy first: a stop may report synchronously in future kits.
  auto actions = actions_;
  for (const auto& action : actions) action->stopRecorder();
}

bool KVHomeActions::stopAllAndWait(std::chrono::milliseconds limit) {
  stopAll();
  // With no action left after the stop requests, it returns at once without running a loop.
  if (actions_.empty()) return true;
  QElapsedTimer timer;
  timer.start();
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    // Every 20 ms the loop checks whether the registry has emptied or the limit has passed;
    // meanwhile exec runs the posted finish calls that empty it.
    if (actions_.empty() || timer.elapsed() >= limit.count()) loop.quit();
  });
  poll.start();
  loop.exec();
  return actions_.empty();
}
