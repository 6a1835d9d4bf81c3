// Who is at the other end of a local (AF_UNIX) socket, as the kernel says.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kv::foundation {

// The peer's user id (SO_PEERCRED): for an accepted socket the process that
// connected, for a connected one the process that listens. Nothing when the
// socket has no such peer.
std::optional<uid_t> peerUid(int fd);

// Whether the peer runs as this process's user.
bool peerIsThisUser(int fd);

}  // namespace kv::foundation
