// URLs handed from a second start of the application to the running one
// over a UNIX socket in the user's private runtime folder. Plain sockets
// with Qt's event loop: Qt Network (with Kerberos and libproxy behind it)
// would be loaded before the first window for this alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// How many hand-over connections at once, and how long each may stay.
struct UrlHandOverLimits {
  size_t maxPeers = 16;
  std::chrono::milliseconds deadline{3000};
};

class UrlHandOverServer : public QObject {
 public:
  // Listens at path when no other instance does: the instance holding the
  // lock beside the socket (path + ".lock") is the one that listens, so of
  // two starting together only one does. A socket a crashed instance or
  // another user left is replaced. Each line a peer of this user writes (at
  // most 8 KiB, without its end of line) goes to onLine on the GUI thread;
  // peers of other users are refused (onRefused). A start writes its line
  // at once: a connection still open after the deadline is dropped, and of
  // more than maxPeers at once the oldest goes, so connections that send
  // nothing cannot use up the process's descriptors.
  using Limits = UrlHandOverLimits;
  struct Listening {
    std::unique_ptr<UrlHandOverServer> server;  // null when not listening
    bool otherInstance = false;                 // because another instance does
    bool replacedOtherUsers = false;            // a socket of another user was there
    std::string error;                          // why not, otherwise
  };
  static Listening listen(const std::string& path, std::function<void(const QByteArray&)> onLine,
                          std::function<void()> onRefused, Limits limits = {});
  ~UrlHandOverServer() override;

  enum class Sent { kSent, kNoneListens, kOtherUser };
  // Writes line and an end of line to the instance listening at path, if
  // one of this user does (waits at most about a second).
  static Sent send(const std::string& path, const QByteArray& line);

 private:
  UrlHandOverServer(int listenFd, int lockFd, std::string path, Limits limits);
  void accept();
  void readFrom(uint64_t id);
  void drop(uint64_t id);

  struct Peer;
  int listenFd_;
  int lockFd_;
  std::string path_;
  Limits limits_;
  QSocketNotifier* notifier_;
  // By the order of their acceptance: the first is the oldest. Not by
  // descriptor, which a later connection may be given again.
  std::map<uint64_t, std::unique_ptr<Peer>> peers_;
  uint64_t nextPeer_ = 0;
  std::function<void(const QByteArray&)> onLine_;
  std::function<void()> onRefused_;
};
