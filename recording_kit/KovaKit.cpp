/*
 * Decides once per process whether the jailbroken capture path applies, from the jailbreak check
 * and a read-only, non-blocking open that confirms the companion library is a regular file.
 */
#include "recording_kit/KovaKit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "recording_kit/KVHelper.h"

bool KovaKit::hasCompanionLibrary() {
  std::string path = KVHelper::pathUnderRoot(kCompanionLibraryPath);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

bool KovaKit::_useJailbrokenTweak() {
  static std::once_flag once;
  static bool useTweak = false;
  std::call_once(once, [] { useTweak = KVHelper::isJailbroken() && hasCompanionLibrary(); });
  return useTweak;
}
