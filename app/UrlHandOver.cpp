#include "app/UrlHandOver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/foundation/PeerCredentials.h"

namespace {

constexpr qsizetype kMaxLine = 8192;

bool socketAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// A non-blocking connection to path within the time limit; -1 when nobody
// listens there.
int connectTo(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un addr;
  if (!socketAddress(path, &addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // EAGAIN: the listener's backlog is full; it may still take us.
    if ((errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
    ::poll(nullptr, 0, 10);
  }
  ::close(fd);
  return -1;
}

}  // namespace

struct UrlHandOverServer::Peer {
  int fd = -1;
  QSocketNotifier* notifier = nullptr;
  QTimer* deadline = nullptr;
  QByteArray pending;
};

UrlHandOverServer::Listening UrlHandOverServer::listen(const std::string& path,
                                                       std::function<void(const QByteArray&)> onLine,
                                                       std::function<void()> onRefused, Limits limits) {
  Listening result;
  auto fail = [&result](const std::string& text) {
    result.error = text;
    return std::move(result);
  };
  sockaddr_un addr;
  if (!socketAddress(path, &addr)) return fail("the socket path is too long");
  const std::string lockPath = path + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return fail(lockPath + ": " + std::strerror(errno));
  // Held for the whole life of the listening instance; the kernel lets it go
  // with the process, however that ends.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    result.otherInstance = true;
    return result;
  }
  // An instance that listens without the lock (an older build still
  // running) keeps its socket; one of another user does not.
  if (const int running = connectTo(path, std::chrono::milliseconds(500)); running >= 0) {
    const bool ours = kv::foundation::peerIsThisUser(running);
    ::close(running);
    if (ours) {
      ::close(lockFd);
      result.otherInstance = true;
      return result;
    }
    result.replacedOtherUsers = true;
  }
  ::unlink(path.c_str());  // what a crashed instance or a squatter left
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const std::string error = std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    ::close(lockFd);
    return fail(path + ": " + error);
  }
  if (limits.maxPeers == 0) limits.maxPeers = 1;
  result.server.reset(new UrlHandOverServer(fd, lockFd, path, limits));
  result.server->onLine_ = std::move(onLine);
  result.server->onRefused_ = std::move(onRefused);
  return result;
}

UrlHandOverServer::UrlHandOverServer(int listenFd, int lockFd, std::string path, Limits limits)
    : listenFd_(listenFd), lockFd_(lockFd), path_(std::move(path)), limits_(limits) {
  notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { accept(); });
}

UrlHandOverServer::~UrlHandOverServer() {
  for (auto& [id, peer] : peers_) {
    delete peer->notifier;
    delete peer->deadline;
    ::close(peer->fd);
  }
  delete notifier_;
  ::close(listenFd_);
  // Ours to remove while the lock is held; the lock file stays, as another
  // start may already have it open.
  ::unlink(path_.c_str());
  ::close(lockFd_);
}

void UrlHandOverServer::accept() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued and the notifier would fire at once
        // again: a moment's pause until descriptors are free.
        notifier_->setEnabled(false);
        QTimer::singleShot(100, this, [this] { notifier_->setEnabled(true); });
      }
      return;
    }
    if (!kv::foundation::peerIsThisUser(fd)) {
      ::close(fd);
      if (onRefused_) onRefused_();
      continue;
    }
    // At the cap the oldest goes: a start that is handing a line over has
    // just connected, and its line is usually read below before it returns.
    while (peers_.size() >= limits_.maxPeers) drop(peers_.begin()->first);
    const uint64_t id = nextPeer_++;
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
    peer->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(peer->notifier, &QSocketNotifier::activated, this, [this, id] { readFrom(id); });
    peer->deadline = new QTimer(this);
    peer->deadline->setSingleShot(true);
    connect(peer->deadline, &QTimer::timeout, this, [this, id] { drop(id); });
    peer->deadline->start(limits_.deadline);
    peers_[id] = std::move(peer);
    // What a start wrote before it was accepted is there already.
    QPointer<UrlHandOverServer> self(this);
    readFrom(id);
    if (!self) return;
  }
}

void UrlHandOverServer::readFrom(uint64_t id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  Peer& peer = *it->second;
  const int fd = peer.fd;
  bool ended = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      peer.pending.append(buffer, n);
      if (peer.pending.size() > 4 * kMaxLine) break;  // read on once the lines are out
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = n == 0 || errno != EAGAIN;
    break;
  }
  std::vector<QByteArray> lines;
  for (qsizetype end; (end = peer.pending.indexOf('\n')) >= 0;) {
    if (end <= kMaxLine) lines.push_back(peer.pending.left(end).trimmed());
    peer.pending.remove(0, end + 1);
  }
  // A line longer than any URL handed over: the peer is not one of ours.
  if (peer.pending.size() > kMaxLine) ended = true;
  if (ended) drop(id);
  QPointer<UrlHandOverServer> self(this);
  for (const QByteArray& line : lines) {
    if (!self) return;
    if (onLine_) onLine_(line);
  }
}

void UrlHandOverServer::drop(uint64_t id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // Called from the notifier's or the timer's own signal: they go once that
  // has returned, and watch nothing meanwhile.
  it->second->notifier->setEnabled(false);
  it->second->notifier->deleteLater();
  it->second->deadline->stop();
  it->second->deadline->deleteLater();
  ::close(it->second->fd);
  peers_.erase(it);
}

UrlHandOverServer::Sent UrlHandOverServer::send(const std::string& path, const QByteArray& line) {
  const int fd = connectTo(path, std::chrono::milliseconds(1000));
  if (fd < 0) return Sent::kNoneListens;
  // A URL may carry a sign-in's code: only an instance of this user gets it.
  if (!kv::foundation::peerIsThisUser(fd)) {
    ::close(fd);
    return Sent::kOtherUser;
  }
  const QByteArray data = line + '\n';
  qsizetype written = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (written < data.size() && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::send(fd, data.constData() + written, size_t(data.size() - written), MSG_NOSIGNAL);
    if (n > 0) {
      written += n;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      break;
    }
  }
  ::close(fd);
  return written == data.size() ? Sent::kSent : Sent::kNoneListens;
}
