/*
 * Checks the reachability monitor in two ways. First, the route probe reads temporary route tables
 * written for each case. Second, the monitor runs with a stub probe on a pumped main queue that
 * the test installs. The second test changes the stub's answer between pumps, so that repeated
 * equal answers can be told apart from one real change. It removes the queue again at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dispatch/MainQueue.h"
#include "platform/net/Reachability.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using kv::dispatch::MainQueue;
using kv::dispatch::PumpedMainQueue;
using kv::net::Reachability;
using Status = Reachability::Status;

namespace {

// The header line is written before each case's IPv4 rows, so the probe always sees a headed IPv4
// table. The IPv6 tables are written with no header.
const char* kV4Header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

}  // namespace

TEST(Reachability, RouteProbeLooksForAUsableDefaultRoute) {
  kv::test::TempDir dir;
  struct Case {
    const char* name;
    const char* v4;  // nullptr: the table is missing
    const char* v6;
    Status expected;
  } cases[] = {
      {"ipv4 default route", "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "", Status::Reachable},
      {"only a local subnet", "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", "",
       Status::NotReachable},
      {"default route down", "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", "",
       Status::NotReachable},
      {"ipv6 default route", "",
       "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
       "00000400 00000001 00000000 00000003     eth0\n",
       Status::Reachable},
      {"ipv6 reject route on lo", "",
       "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
       "ffffffff 00000001 00000000 00200200       lo\n",
       Status::NotReachable},
      {"no tables", nullptr, nullptr, Status::Unknown},
      {"only ipv6 table, empty", nullptr, "", Status::NotReachable},
  };
  int n = 0;
  for (auto& c : cases) {
    // Each case gets its own numbered pair of paths. A table written for an earlier case therefore
    // never lingers where a later case expects the file to be missing.
    auto v4 = dir / ("route4_" + std::to_string(n));
    auto v6 = dir / ("route6_" + std::to_string(n++));
    if (c.v4) kv::test::writeFile(v4, std::string(kV4Header) + c.v4);
    if (c.v6) kv::test::writeFile(v6, c.v6);
    // routeProbe returns a callable, and the trailing () runs it against the files just written.
    // For example, the "no tables" case writes neither file and expects Unknown. The case with
    // only an empty IPv6 table expects NotReachable.
    EXPECT_EQ(Reachability::routeProbe(v4.string(), v6.string())(), c.expected) << c.name;
  }
}

TEST(Reachability, ReportsEachChangeOnceOnTheMainQueue) {
  auto q = std::make_shared<PumpedMainQueue>();
  MainQueue::install(q);
  // The stub counts its calls and answers with whatever next holds when it is called. This lets
  // the test change the answer between pumps.
  std::atomic<int> probes{0};
  std::atomic<Status> next{Status::NotReachable};
  Reachability monitor([&] {
    ++probes;
    return next.load();
  });
  // No probe has run yet, so the status starts as Unknown.
  EXPECT_EQ(monitor.status(), Status::Unknown);
  std::vector<Status> seen;
  bool onMain = true;
  monitor.setStatusChangeBlock([&](Status s) {
    // onMain turns false as soon as any report arrives off the queue's main thread, and stays
    // false.
    onMain = onMain && q->isMainThread();
    seen.push_back(s);
  });
  monitor.startMonitoring(10ms);
  // The first answer, NotReachable, differs from the starting Unknown, so exactly one report is
  // awaited here.
  ASSERT_TRUE(q->runUntil([&] { return seen.size() == 1; }, 5s));
  // Several more probes with the same answer report nothing new.
  int before = probes;
  // Three more probes that give the same answer must add nothing to seen. This shows that only
  // changes are reported.
  ASSERT_TRUE(q->runUntil([&] { return probes >= before + 3; }, 5s));
  EXPECT_EQ(seen.size(), 1u);
  next = Status::Reachable;
  ASSERT_TRUE(q->runUntil([&] { return seen.size() == 2; }, 5s));
  monitor.stopMonitoring();
  EXPECT_FALSE(monitor.monitoring());
  // The monitor probes every 10 ms, so running the queue for 30 ms leaves room for about three
  // periods. Any report still pending after the stop would land here and show up in the comparison
  // below.
  q->runFor(30ms);
  EXPECT_EQ(seen, (std::vector<Status>{Status::NotReachable, Status::Reachable}));
  EXPECT_TRUE(onMain);
  // isReachable follows the last status reported, which is Reachable.
  EXPECT_TRUE(monitor.isReachable());
  MainQueue::install(nullptr);
}
