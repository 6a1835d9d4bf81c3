/*
 * Exercises the dispatch primitives. It checks SerialQueue for FIFO order, one task at a time,
 * inline nested sync and its thread name. It checks the global priority queues through
 * dispatchAsync and dispatchAfter, and LimitedQueue for width, start order, pool growth and
 * destruction. It checks the results Semaphore returns for a signal, a timeout and a cancel.
 * Timing checks use lower bounds and generous timeouts.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/LimitedQueue.h"
#include "platform/dispatch/Queues.h"

using namespace std::chrono_literals;
using namespace kv::dispatch;

TEST(SerialQueue, KeepsFifoOrderAcrossThreadsAndRunsOneAtATime) {
  std::vector<std::pair<int, int>> seen;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  {
    SerialQueue q("test.serial");
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          q.async([&, t, i] {
            // running is nonzero before the increment only if another task is inside its body at
            // the same moment.
            if (running.fetch_add(1) != 0) ++overlap;
            // seen has no lock; the test relies on the queue running one task at a time.
            seen.emplace_back(t, i);
            running.fetch_sub(1);
          });
        }
      });
    }
    for (auto& p : producers) p.join();
  }  // the destructor drains the queue
  // 4 producers times 200 tasks each gives 800.
  ASSERT_EQ(seen.size(), 800u);
  EXPECT_EQ(overlap.load(), 0);
  std::vector<int> last(4, -1);
  for (auto [t, i] : seen) {
    // Order is checked per producer: each producer's indices must appear as 0, 1, 2 and so on,
    // while tasks of different producers may interleave.
    EXPECT_EQ(i, last[t] + 1) << "producer " << t << " out of order";
    last[t] = i;
  }
}

TEST(SerialQueue, SyncWaitsAndRunsInlineFromItsOwnThread) {
  SerialQueue q("test.sync");
  int value = 0;
  q.async([&] {
    std::this_thread::sleep_for(20ms);
    value = 1;
  });
  // sync waits behind the sleeping async task, so value goes 0, then 1, then 10; had it not
  // waited, the result would be 0 * 10 = 0.
  q.sync([&] { value *= 10; });
  EXPECT_EQ(value, 10);
  bool inner = false;
  q.sync([&] {
    EXPECT_TRUE(q.isCurrent());
    // A sync issued from the queue's own thread has to run inline, because the thread cannot wait
    // for itself.
    q.sync([&] { inner = true; });  // must not deadlock
  });
  EXPECT_TRUE(inner);
  EXPECT_FALSE(q.isCurrent());
}

// The kernel keeps 15 characters of a thread's name and refuses a longer
// one outright, which would leave the thread unnamed.
TEST(SerialQueue, ItsThreadCarriesTheLabelCutTo15Characters) {
  for (const std::string label : {"kv-capture", "kv-a-much-longer-label"}) {
    SCOPED_TRACE(label);
    kv::dispatch::SerialQueue q(label);
    char name[32] = {0};
    q.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
    // "kv-capture" is kept whole, and "kv-a-much-longer-label" is expected as "kv-a-much-longe".
    EXPECT_EQ(std::string(name), label.substr(0, 15));
  }
}

TEST(GlobalQueues, BlockingTasksDoNotStarveLaterOnes) {
  // Shared so the blocked tasks may outlive the test body safely.
  auto release = std::make_shared<Semaphore>();
  // More background tasks block than there are hardware threads, so the High task can finish
  // within 2s only if blocked tasks do not hold every worker.
  const int n = static_cast<int>(std::thread::hardware_concurrency()) + 4;
  for (int i = 0; i < n; ++i) dispatchAsync(Priority::Background, [release] { release->waitFor(5s); });
  Semaphore done;
  dispatchAsync(Priority::High, [&] { done.signal(); });
  EXPECT_EQ(done.waitFor(2s), WaitResult::Signalled);
  // Cancel ends the blocked waits now instead of after their 5s.
  release->cancel();
}

TEST(GlobalQueues, DispatchAfterWaitsForTheDelay) {
  auto start = std::chrono::steady_clock::now();
  Semaphore done;
  dispatchAfter(Priority::Default, 80ms, [&] { done.signal(); });
  ASSERT_EQ(done.waitFor(2s), WaitResult::Signalled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
}

// A burst waits its turn: never more than the width at once, every task runs,
// in the order given, and the pool does not grow a thread per task.
TEST(LimitedQueue, NeverRunsMoreThanItsWidthAndRunsEverythingInOrder) {
  // Baseline for the growth bound checked at the end.
  const size_t poolBefore = kv::dispatch::globalPoolThreadCount();
  std::mutex m;
  std::vector<int> started;
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    kv::dispatch::LimitedQueue q(Priority::Background, 2);
    for (int i = 0; i < 40; ++i)
      q.async([&, i] {
        {
          std::lock_guard lock(m);
          started.push_back(i);
        }
        int now = ++running;
        int p = peak.load();
        // Raises peak to now unless another task already raised it higher; on failure
        // compare_exchange_weak reloads p, and the loop tries again.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(5ms);
        --running;
        ++done;
      });
    // Polls for up to about 10s until all 40 tasks have finished, before the queue is destroyed.
    for (int i = 0; i < 1000 && done < 40; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done, 40);
  EXPECT_LE(peak, 2);
  EXPECT_GE(peak, 1);
  ASSERT_EQ(started.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(started[i], i) << "started in the order given";
  // Each of the two lanes holds at most one running task and one handed to
  // the pool: the pool grows by the width, not by the burst.
  EXPECT_LE(kv::dispatch::globalPoolThreadCount(), poolBefore + 2 * 2);
}

TEST(LimitedQueue, DestructionDropsQueuedWorkAndWaitsForRunningWork) {
  auto release = std::make_shared<Semaphore>();
  std::atomic<int> ran{0};
  std::atomic<bool> firstEnded{false};
  {
    kv::dispatch::LimitedQueue q(Priority::Default, 1);
    Semaphore started;
    q.async([&] {
      started.signal();
      // The only lane is held for up to 200ms, so the other five tasks are still queued when the
      // scope ends.
      release->waitFor(200ms);
      ++ran;
      firstEnded = true;
    });
    for (int i = 0; i < 5; ++i) q.async([&] { ++ran; });
    // Waiting until the first task has started makes it running work, which the destructor must
    // wait for rather than drop.
    ASSERT_EQ(started.waitFor(2s), WaitResult::Signalled);
  }
  EXPECT_TRUE(firstEnded) << "the destructor waited for the running task";
  // Gives any dropped task that wrongly ran time to raise ran.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 1) << "queued work was dropped";
}

TEST(Semaphore, WaitEndsOnSignalTimeOutAndCancel) {
  Semaphore s;
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    s.signal();
  });
  EXPECT_EQ(s.waitFor(2s), WaitResult::Signalled);
  t.join();

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.waitFor(40ms), WaitResult::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);

  std::atomic<bool> ended{false};
  WaitResult result = WaitResult::Signalled;
  std::thread waiter([&] {
    result = s.wait();
    ended = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ended.load());
  s.cancel();
  waiter.join();
  EXPECT_EQ(result, WaitResult::Cancelled);
  // Cancel stays in effect: a later wait ends at once with Cancelled.
  EXPECT_EQ(s.waitFor(1s), WaitResult::Cancelled) << "later waits end at once";
}

TEST(Semaphore, CountsSignalsGivenBeforeTheWait) {
  // The count starts at 1 and one signal makes it 2, so two zero-timeout waits succeed and the
  // third times out.
  Semaphore s(1);
  s.signal();
  EXPECT_EQ(s.waitFor(0ms), WaitResult::Signalled);
  EXPECT_EQ(s.waitFor(0ms), WaitResult::Signalled);
  EXPECT_EQ(s.waitFor(0ms), WaitResult::TimedOut);
}
