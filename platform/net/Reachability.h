// Network reachability: whether this machine has a route out (a default
// route on an interface that is up), watched on a thread of its own; every
// change is reported on the main queue. Tests give a probe of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kv::net {

class Reachability {
 public:
  enum class Status { Unknown = -1, NotReachable = 0, Reachable = 1 };
  using Probe = std::function<Status()>;
  using Listener = std::function<void(Status)>;

  // The process's monitor, over the system's routing tables.
  static Reachability& shared();

  // With the system probe (routeProbe()) when none is given.
  explicit Reachability(Probe probe = nullptr);
  ~Reachability();
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // Unknown until the first probe has run.
  Status status() const;
  bool isReachable() const { return status() == Status::Reachable; }

  // Probes at once, then every interval; a change of status calls the
  // listener on the main queue. Calling it again while running only changes
  // nothing.
  void startMonitoring(std::chrono::milliseconds interval = std::chrono::seconds(2));
  void stopMonitoring();
  bool monitoring() const;
  void setStatusChangeBlock(Listener listener);

  // Probes once now, on the caller's thread, and updates the status.
  Status refresh();

  // Reads the IPv4 and IPv6 routing tables of the kernel: Reachable with a
  // default route that is up and not a reject route, NotReachable without,
  // Unknown when neither table can be read.
  static Probe routeProbe(std::string ipv4Table = "/proc/net/route", std::string ipv6Table = "/proc/net/ipv6_route");
  static const char* statusText(Status status);

 private:
  void update(Status next);
  void loop(std::chrono::milliseconds interval);

  Probe probe_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Status status_ = Status::Unknown;
  Listener listener_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kv::net
