#include "recording_kit/KVHelper.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "platform/media/Notifier.h"

namespace {
std::mutex g_mutex;
std::string g_root = "/";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

void KVHelper::setRootPrefix(const std::string& root) {
  std::lock_guard lock(g_mutex);
  g_root = root.empty() ? "/" : root;
}

std::string KVHelper::rootPrefix() {
  std::lock_guard lock(g_mutex);
  return g_root;
}

std::string KVHelper::pathUnderRoot(const std::string& path) {
  std::string root = rootPrefix();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + (path.empty() || path.front() != '/' ? "/" : "") + path;
}

bool KVHelper::isJailbroken() {
  // The trailing slash makes the second check ask for a folder.
  return exists(pathUnderRoot("/Applications/Cydia.app")) || exists(pathUnderRoot("/private/var/lib/apt/"));
}

void KVHelper::showLocalNotification(const std::string& text) {
  kv::media::LocalNotification notification;
  notification.alertBody = text;
  notification.fireDate = std::chrono::system_clock::now();
  notification.soundName = kv::media::Notifier::kDefaultSoundName;
  kv::media::Notifier::shared().schedule(notification);
}
