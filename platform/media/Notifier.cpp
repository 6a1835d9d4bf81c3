/*
 * Logs each scheduled notification, keeps it in a list, and hands it to an optional listener. One
 * mutex guards the list and the listener pointer.
 */
#include "platform/media/Notifier.h"

#include "platform/foundation/Log.h"

namespace kv::media {

Notifier& Notifier::shared() {
  // Allocated and never freed, so it stays usable even during static destruction at exit.
  static Notifier* notifier = new Notifier();
  return *notifier;
}

void Notifier::schedule(const LocalNotification& notification) {
  KV_LOG_INFO("Notification: %s", notification.alertBody.c_str());
  std::shared_ptr<const Listener> listener;
  {
    std::lock_guard lock(mutex_);
    scheduled_.push_back(notification);
    listener = listener_;
  }
  // The listener runs after the lock is released, so it may call back into the notifier without
  // deadlocking. The shared_ptr copy keeps it alive if setListener replaces it meanwhile.
  if (listener && *listener) (*listener)(notification);
}

void Notifier::setListener(Listener listener) {
  // An empty function is stored as null, so schedule skips it.
  auto held = listener ? std::make_shared<const Listener>(std::move(listener)) : nullptr;
  std::lock_guard lock(mutex_);
  listener_ = std::move(held);
}

std::vector<LocalNotification> Notifier::scheduled() const {
  std::lock_guard lock(mutex_);
  return scheduled_;
}

std::vector<std::string> Notifier::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& n : scheduled_) out.push_back(n.alertBody);
  return out;
}

void Notifier::clear() {
  std::lock_guard lock(mutex_);
  scheduled_.clear();
}

}  // namespace kv::media
