/*
 * Device checks and user notices for the recording kit. Paths are looked up under a root prefix
 * read from a backend slot, so tests can point the checks at a folder of their own; notices go out
 * as local notifications fired at once.
 */
#include "recording_kit/KVHelper.h"

#include <sys/stat.h>

#include <chrono>

#include "platform/media/Notifier.h"

namespace {
bool exists(const std::string& path) {
  struct stat st {};
  // Any success counts, file or folder; a failure for any reason reads as absent.
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

kv::foundation::Backends::Slot<std::string>& KVHelper::rootPrefixSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new kv::foundation::Backends::Slot<std::string>("recording.root-prefix", "/");
  return *slot;
}

std::string KVHelper::rootPrefix() {
  std::string root = rootPrefixSlot().get();
  // An empty value falls back to "/".
  return root.empty() ? "/" : root;
}

std::string KVHelper::pathUnderRoot(const std::string& path) {
  std::string root = rootPrefix();
  while (!root.empty() && root.back() == '/') root.pop_back();
  // Trailing slashes are stripped, then exactly one slash joins. Root "/" gives
  // "/Applications/Cydia.app" unchanged, root "/tmp/r/" gives "/tmp/r/Applications/Cydia.app", and
  // a relative "a" becomes "/tmp/r/a".
  return root + (path.empty() || path.front() != '/' ? "/" : "") + path;
}

bool KVHelper::isJailbroken() {
  // The trailing slash makes the second check ask for a folder.
  return exists(pathUnderRoot("/Applications/Cydia.app")) || exists(pathUnderRoot("/private/var/lib/apt/"));
}

void KVHelper::showLocalNotification(const std::string& text) {
  kv::media::LocalNotification notification;
  notification.alertBody = text;
  // Fired now, so it is shown at once.
  notification.fireDate = std::chrono::system_clock::now();
  notification.soundName = kv::media::Notifier::kDefaultSoundName;
  kv::media::Notifier::shared().schedule(notification);
}
