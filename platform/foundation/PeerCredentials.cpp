/*
 * Asks the kernel, through SO_PEERCRED, for a local socket peer's user id and compares it with
 * this process's real user id.
 */
#include "platform/foundation/PeerCredentials.h"

#include <sys/socket.h>
#include <unistd.h>

namespace kv::foundation {

std::optional<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A negative fd, a failed call or a short answer all give nullopt.
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

bool peerIsThisUser(int fd) {
  auto uid = peerUid(fd);
  return uid && *uid == getuid();
}

}  // namespace kv::foundation
