/*
 * Decides whether this machine has a way out by reading the kernel's IPv4 and IPv6 routing tables,
 * and keeps that status current. The probe is a function fixed at construction. refresh runs it on
 * the caller's thread and hands the result to update, which stores it under the mutex and, only on
 * a change, logs it and posts the listener to the main queue. startMonitoring starts a thread that
 * refreshes, then waits on the condition variable for the interval or a stop; stopMonitoring sets
 * stop_, wakes that thread and joins it.
 */
#include "platform/net/Reachability.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/Log.h"

namespace kv::net {

namespace {

constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT

// -1: unreadable, 0: no default route, 1: a usable default route.
int ipv4DefaultRoute(const std::string& path) {
  // The table has a title line, then one route per line: interface, destination, gateway and
  // flags, with destination and flags in hex. A route counts when its destination is all zeros,
  // its interface is not "lo", and it is up and not a reject route.
  std::ifstream in(path);
  if (!in) return -1;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    // Lines with fewer than four fields are skipped rather than ending the scan.
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination == "00000000" && iface != "lo" && (f & kRouteUp) && !(f & kRouteReject)) return 1;
  }
  return 0;
}

int ipv6DefaultRoute(const std::string& path) {
  // Same result convention as the IPv4 table, but this table has no title line; a default route
  // has a 32-digit all-zero destination and prefix length "00", and the flags are the ninth field.
  std::ifstream in(path);
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, iface;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >> use >> flags >>
          iface))
      continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (destination == std::string(32, '0') && prefix == "00" && iface != "lo" && (f & kRouteUp) && !(f & kRouteReject))
      return 1;
  }
  return 0;
}

}  // namespace

Reachability::Probe Reachability::routeProbe(std::string ipv4Table, std::string ipv6Table) {
  return [ipv4Table = std::move(ipv4Table), ipv6Table = std::move(ipv6Table)] {
    const int v4 = ipv4DefaultRoute(ipv4Table);
    const int v6 = ipv6DefaultRoute(ipv6Table);
    // Either table is enough for Reachable. Example: v4 -1 and v6 0 gives NotReachable; only both
    // tables unreadable gives Unknown.
    if (v4 == 1 || v6 == 1) return Status::Reachable;
    if (v4 == -1 && v6 == -1) return Status::Unknown;
    return Status::NotReachable;
  };
}

const char* Reachability::statusText(Status status) {
  switch (status) {
    case Status::Reachable: return "reachable";
    case Status::NotReachable: return "not reachable";
    default: return "unknown";
  }
}

Reachability& Reachability::shared() {
  static Reachability monitor;
  return monitor;
}

// probe_ is set only here, so refresh can read it without the mutex.
Reachability::Reachability(Probe probe) : probe_(probe ? std::move(probe) : routeProbe()) {}

Reachability::~Reachability() { stopMonitoring(); }

Reachability::Status Reachability::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool Reachability::monitoring() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Reachability::setStatusChangeBlock(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void Reachability::update(Status next) {
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    // An unchanged status logs nothing and calls no listener, so the listener sees changes only.
    if (next == status_) return;
    status_ = next;
    // The listener is copied under the lock and posted outside it, so a concurrent
    // setStatusChangeBlock does not touch the one being called.
    listener = listener_;
  }
  KV_LOG_INFO("Network is %s", statusText(next));
  if (listener) kv::dispatch::postMain([listener, next] { listener(next); });
}

Reachability::Status Reachability::refresh() {
  Status next = probe_ ? probe_() : Status::Unknown;
  update(next);
  return next;
}

void Reachability::startMonitoring(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  stop_ = false;
  // The thread uses this, so the object must outlive it; the destructor's stopMonitoring joins it.
  thread_ = std::thread([this, interval] {
    kv::dispatch::nameCurrentThread("kv-reachability");
    loop(interval);
  });
}

void Reachability::stopMonitoring() {
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stop_ = true;
    running_ = false;
    // The thread is joined outside the lock, because loop needs the mutex to see stop_ and return.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void Reachability::loop(std::chrono::milliseconds interval) {
  for (;;) {
    refresh();
    std::unique_lock lock(mutex_);
    // The predicate catches a stop set before the wait began and ignores spurious wakeups; true
    // means stop_ was set.
    if (cv_.wait_for(lock, interval, [this] { return stop_; })) return;
  }
}

}  // namespace kv::net
