/*
 * Tests PumpedMainQueue. Work posted from any thread waits until the test's own thread pumps the
 * queue with runUntil or runFor, and then runs in post order, or by due time for delayed work. The
 * queue can also be installed as the shared main queue, which postMain and isMainThread then use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.h"

using namespace std::chrono_literals;
using kv::dispatch::PumpedMainQueue;

TEST(MainQueue, RunsPostedWorkInOrderOnThePumpingThread) {
  PumpedMainQueue q;
  std::vector<int> order;
  std::thread::id ranOn;
  bool sawMain = false;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) q.post([&, i] { order.push_back(i); });
    q.post([&] {
      ranOn = std::this_thread::get_id();
      sawMain = q.isMainThread();
    });
    // The posting thread is not the pumping thread, so isMainThread is false here but true inside
    // the posted work, which sawMain checks.
    EXPECT_FALSE(q.isMainThread());
  });
  poster.join();
  // After the join all 101 posts have been made, so an empty order shows that posting alone runs
  // nothing.
  EXPECT_TRUE(order.empty()) << "nothing runs until the queue is pumped";
  ASSERT_TRUE(q.runUntil([&] { return order.size() == 100 && sawMain; }, 2s));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainQueue, DelayedWorkRunsAfterItsDelayAndInDueOrder) {
  PumpedMainQueue q;
  std::vector<int> order;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point firstRan;
  // Posted out of due order (120ms before 60ms), with an immediate post last, so the expected
  // order is 0, 1, 2.
  q.postDelayed(120ms, [&] { order.push_back(2); });
  q.postDelayed(60ms, [&] {
    order.push_back(1);
    firstRan = std::chrono::steady_clock::now();
  });
  q.post([&] { order.push_back(0); });
  ASSERT_TRUE(q.runUntil([&] { return order.size() == 3; }, 2s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(firstRan - start, 60ms);
}

TEST(MainQueue, RunUntilTimesOutWhenThePredicateNeverHolds) {
  PumpedMainQueue q;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.runUntil([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(MainQueue, WorkPostedByWorkRunsInTheSamePump) {
  PumpedMainQueue q;
  int depth = 0;
  q.post([&] {
    depth = 1;
    // Work posted from inside running work must also run before runUntil returns, or depth stays 1
    // and the wait times out.
    q.post([&] { depth = 2; });
  });
  EXPECT_TRUE(q.runUntil([&] { return depth == 2; }, 1s));
}

TEST(MainQueue, InstalledQueueIsTheSharedOne) {
  auto q = std::make_shared<PumpedMainQueue>();
  kv::dispatch::MainQueue::install(q);
  std::atomic<bool> ran{false};
  std::thread([&] { kv::dispatch::postMain([&] { ran = kv::dispatch::isMainThread(); }); }).join();
  EXPECT_TRUE(q->runUntil([&] { return ran.load(); }, 1s));
  // Resets the installed queue so that later tests do not post to this one.
  kv::dispatch::MainQueue::install(nullptr);
}
