// URLs handed from a second start of the application to the running one
// over a UNIX socket in the user's private runtime folder. Plain sockets
// with Qt's event loop: Qt Network (with Kerberos and libproxy behind it)
// would be loaded before the first window for this alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

class UrlHandOverServer : public QObject {
 public:
  // Listens at path when no other instance does: the instance holding the
  // lock beside the socket (path + ".lock") is the one that listens, so of
  // two starting together only one does. A socket a crashed instance or
  // another user left is replaced. Each line a peer of this user writes (at
  // most 8 KiB, without its end of line) goes to onLine on the GUI thread;
  // peers of other users are refused (onRefused).
  struct Listening {
    std::unique_ptr<UrlHandOverServer> server;  // null when not listening
    bool otherInstance = false;                 // because another instance does
    bool replacedOtherUsers = false;            // a socket of another user was there
    std::string error;                          // why not, otherwise
  };
  static Listening listen(const std::string& path, std::function<void(const QByteArray&)> onLine,
                          std::function<void()> onRefused);
  ~UrlHandOverServer() override;

  enum class Sent { kSent, kNoneListens, kOtherUser };
  // Writes line and an end of line to the instance listening at path, if
  // one of this user does (waits at most about a second).
  static Sent send(const std::string& path, const QByteArray& line);

 private:
  UrlHandOverServer(int listenFd, int lockFd, std::string path);
  void accept();
  void readFrom(int fd);
  void drop(int fd);

  struct Peer;
  int listenFd_;
  int lockFd_;
  std::string path_;
  QSocketNotifier* notifier_;
  std::map<int, std::unique_ptr<Peer>> peers_;
  std::function<void(const QByteArray&)> onLine_;
  std::function<void()> onRefused_;
};
