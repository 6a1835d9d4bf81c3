// Local notifications: a text for the user while the application is in the
// background. Here each one is logged; the texts are kept for tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::media {

struct LocalNotification {
  std::string alertBody;
  std::chrono::system_clock::time_point fireDate;
  std::string soundName;  // kDefaultSoundName for the platform's sound
};

class Notifier {
 public:
  static constexpr const char* kDefaultSoundName = "default";

  static Notifier& shared();

  void schedule(const LocalNotification& notification);

  // Called with each scheduled notification after it is recorded, on the
  // scheduling thread and outside the notifier's lock (so a desktop layer can
  // show it); null removes the listener.
  using Listener = std::function<void(const LocalNotification&)>;
  void setListener(Listener listener);

  std::vector<LocalNotification> scheduled() const;
  std::vector<std::string> texts() const;
  void clear();

 private:
  Notifier() = default;
  mutable std::mutex mutex_;
  std::vector<LocalNotification> scheduled_;
  std::shared_ptr<const Listener> listener_;
};

}  // namespace kv::media
