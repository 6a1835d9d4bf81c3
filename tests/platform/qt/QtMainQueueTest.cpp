/*
 * Checks the Qt main queue from the test side. Tasks posted from a worker thread wait in the queue
 * and later run on the GUI thread, in the order they were posted. A delayed task posted off the
 * GUI thread does not run before the event loop is pumped. Delayed tasks run by due time, with an
 * undelayed post running ahead of them all.
 */
#include "platform/qt/QtMainQueue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/MainQueue.h"
#include "tests/support/qt/GuiTest.h"

namespace {

using namespace std::chrono_literals;

TEST(QtMainQueueTest, TasksFromWorkersRunOnTheGuiThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> allOnMain{true};
  std::thread worker([&] {
    EXPECT_FALSE(kv::dispatch::isMainThread());
    for (int i = 0; i < 100; ++i)
      kv::dispatch::postMain([&, i] {
        if (!kv::dispatch::isMainThread()) allOnMain = false;
        order.push_back(i);
      });
  });
  worker.join();
  // The worker has already joined, so all 100 tasks sit queued until qtWaitUntil spins the event
  // loop. The plain vector is safe to read because the tasks touch it only on the GUI thread.
  ASSERT_TRUE(kv::test::qtWaitUntil([&] { return order.size() == 100; }));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(QtMainQueueTest, DelayedTaskPostedFromAWorkerStartsItsTimerOnTheGuiThread) {
  std::atomic<bool> ran{false}, onMain{false};
  std::thread worker([&] {
    kv::dispatch::MainQueue::get().postDelayed(30ms, [&] {
      onMain = kv::dispatch::isMainThread();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran.load());
  ASSERT_TRUE(kv::test::qtWaitUntil([&] { return ran.load(); }));
  EXPECT_TRUE(onMain);
}

TEST(QtMainQueueTest, DelayedTasksRunInDueOrder) {
  std::vector<int> order;
  auto& q = kv::dispatch::MainQueue::get();
  q.postDelayed(60ms, [&] { order.push_back(2); });
  q.postDelayed(10ms, [&] { order.push_back(1); });
  // Posted last but with no delay, so it runs first; the 10 ms task then runs before the 60 ms one
  // even though it was queued after it, giving 0, 1, 2.
  q.post([&] { order.push_back(0); });
  ASSERT_TRUE(kv::test::qtWaitUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
