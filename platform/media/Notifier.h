// Local notifications: a text for the user while the application is in the
// background. Here each one is logged; the texts are kept for tests.
#pragma once

#include <chrono>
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

  std::vector<LocalNotification> scheduled() const;
  std::vector<std::string> texts() const;
  void clear();

 private:
  Notifier() = default;
  mutable std::mutex mutex_;
  std::vector<LocalNotification> scheduled_;
};

}  // namespace kv::media
