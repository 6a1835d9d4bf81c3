// The descriptor read source: delivery on the main queue or a serial queue,
// re-arming by hand, coalescing, and the owned descriptor closed on cancel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/ReadSource.h"

using namespace std::chrono_literals;
using kv::dispatch::PumpedMainQueue;
using kv::dispatch::ReadSource;

namespace {

// Both ends are non-blocking so that drain stops once the pipe is empty. Only w is closed here; r
// is handed to a ReadSource or closed by the test itself.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (w >= 0) ::close(w);
  }
  void put(const std::string& s) const { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
};

std::string drain(int fd) {
  std::string got;
  char buf[256];
  // The loop ends when read returns 0 at end of file or -1 once the non-blocking pipe is empty.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  return got;
}

// The installed main queue is pumped by this test's thread.
class ReadSourceOnMain : public ::testing::Test {
 protected:
  void SetUp() override {
    main = std::make_shared<PumpedMainQueue>();
    // options.queue is left unset in the test below, and the handler is expected on this main
    // queue.
    kv::dispatch::MainQueue::install(main);
  }
  std::shared_ptr<PumpedMainQueue> main;
};

TEST_F(ReadSourceOnMain, RunsOnTheMainQueueAndStaysQuietUntilReArmed) {
  Pipe pipe;
  std::string got;
  int calls = 0;
  bool onMain = true;
  std::unique_ptr<ReadSource> source;
  ReadSource::Options options;
  // After each delivery the source stays quiet until enable() is called, which the "two" step
  // checks.
  options.rearmManually = true;
  // cancel then closes pipe.r; the second test leaves this off and closes the descriptor itself.
  options.ownsFd = true;
  source = std::make_unique<ReadSource>(
      pipe.r,
      [&] {
        ++calls;
        onMain = onMain && main->isMainThread();
        got += drain(pipe.r);
      },
      options);
  ASSERT_TRUE(source->resume());
  EXPECT_TRUE(source->isRunning());
  pipe.put("one");
  ASSERT_TRUE(main->runUntil([&] { return got == "one"; }, 2s));
  // Not re-armed: more data wakes nothing.
  pipe.put("two");
  // runFor pumps for the whole 150ms, so a stray wake-up would have had time to run.
  main->runFor(150ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, "one");
  source->enable();
  ASSERT_TRUE(main->runUntil([&] { return got == "onetwo"; }, 2s));
  EXPECT_TRUE(onMain);
  // Cancelled: nothing runs, even for a wake-up already posted, and the
  // descriptor it owns is closed.
  source->enable();
  pipe.put("three");
  // Lets the watcher see "three" and possibly post the handler before cancel, so the check covers
  // a wake-up already posted.
  std::this_thread::sleep_for(100ms);
  source->cancel();
  int before = calls;
  main->runFor(100ms);
  EXPECT_EQ(calls, before);
  // fcntl with F_GETFD returns -1 for a descriptor that is no longer open.
  EXPECT_EQ(::fcntl(pipe.r, F_GETFD), -1) << "the owned descriptor is closed";
}

TEST(ReadSource, CheckOnTheWatcherThreadDecidesAndWakeUpsCoalesce) {
  Pipe pipe;
  auto queue = std::make_shared<kv::dispatch::SerialQueue>("kv-test-target");
  std::atomic<int> checks{0}, calls{0}, ticks{0};
  std::string watcherName;
  ReadSource::Options options;
  options.threadName = "kv-test-watch";
  options.queue = queue;
  options.tick = 20ms;
  options.checkAtStart = true;
  // Runs on the watcher thread with readable false on each 20ms tick and true when data arrives;
  // its return value decides whether the handler is posted.
  options.check = [&](bool readable) {
    // checks++ == 0 is true only on the first call, so the thread name is read once.
    if (checks++ == 0) {
      char name[32] = {0};
      pthread_getname_np(pthread_self(), name, sizeof name);
      watcherName = name;
    }
    if (!readable) ++ticks;
    if (readable) drain(pipe.r);
    return readable;
  };
  ReadSource source(
      pipe.r,
      [&] {
        ++calls;
        std::this_thread::sleep_for(100ms);  // a slow handler: wake-ups behind it coalesce
      },
      options);
  ASSERT_TRUE(source.resume());
  for (int i = 0; i < 5; ++i) {
    pipe.put("x");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  // An empty sync waits for handlers already queued on the target before cancel.
  queue->sync([] {});
  source.cancel();
  EXPECT_EQ(watcherName, "kv-test-watch");
  EXPECT_GE(calls, 1);
  // Five writes come within about 50ms while each handler sleeps 100ms, so wake-ups behind a
  // running handler merge and calls stays between 1 and 3.
  EXPECT_LE(calls, 3) << "at most one handler waits at a time";
  EXPECT_GT(ticks, 0) << "the tick wakes the check without data";
  EXPECT_GE(::fcntl(pipe.r, F_GETFD), 0) << "a descriptor it does not own stays open";
  ::close(pipe.r);
}

}  // namespace
