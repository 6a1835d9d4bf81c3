/*
 * A provider's single outstanding completion is kept under a mutex with an increasing id. begin
 * replaces the completion, finish hands it off once by id, and every hand-off goes through post,
 * so the callback runs on the main queue after the lock is released.
 */
#include "platform/social/PendingCompletion.h"

#include "platform/dispatch/MainQueue.h"

namespace kv::social {

void PendingCompletion::post(Provider::Completion completion, AuthResult result) {
  // An empty completion is dropped without posting anything.
  if (!completion) return;
  kv::dispatch::postMain([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

uint64_t PendingCompletion::begin(Provider::Completion completion) {
  Provider::Completion previous;
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(completion_);
    completion_ = std::move(completion);
    // Ids start at 1, so 0 can mean that none is running.
    id = current_ = ++next_;
  }
  // The replaced completion is posted after the lock is released.
  if (previous) post(std::move(previous), AuthResult::cancel(provider_, "Replaced by a newer sign-in"));
  return id;
}

bool PendingCompletion::finish(uint64_t id, AuthResult result) {
  Provider::Completion completion;
  {
    std::lock_guard lock(mutex_);
    // A stale id from an ended or replaced flow is refused, so a late answer cannot reach a newer
    // flow's completion.
    if (id == 0 || id != current_) return false;
    completion = std::move(completion_);
    completion_ = nullptr;
    current_ = 0;
  }
  // Overwrites whatever provider name the result carried with this one.
  result.provider = provider_;
  post(std::move(completion), std::move(result));
  return true;
}

bool PendingCompletion::finishCurrent(AuthResult result) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = current_;
  }
  return finish(id, std::move(result));
}

bool PendingCompletion::pending() const {
  std::lock_guard lock(mutex_);
  return current_ != 0;
}

uint64_t PendingCompletion::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace kv::social
