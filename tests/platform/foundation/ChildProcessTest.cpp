// Detached children: what their reaping thread tells, and that it lets go of
// the caller's completion as soon as that has answered, not when the child
// ends (a browser runs for hours).
#include "platform/foundation/ChildProcess.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;

// What the reaping thread did, in order, and on which thread.
class Journal {
 public:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  bool has(const std::string& what) const {
    auto e = events();
    return std::find(e.begin(), e.end(), what) != e.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

// Notes when the function holding it is let go of.
struct Witness {
  std::shared_ptr<Journal> journal;
  std::string what;
  ~Witness() { journal->note(what); }
};

TEST(ChildProcessTest, TheCompletionIsLetGoOfOnceItHasAnsweredAndALaterEndIsTold) {
  kv::test::TempDir dir("kvchild");
  // Ends as the case says, at once or only once the test lets it go.
  const std::string script =
      "mode=$1; go=$2\n"
      "case $mode in later-*) i=0; while [ ! -e \"$go\" ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done ;; "
      "esac\n"
      "case $mode in *-killed) kill -KILL $$ ;; *-fails) exit 4 ;; *-three) exit 3 ;; esac\n"
      "exit 0\n";
  // What the reaping thread does, in order: the completion's answer, its
  // release, the later end (when the completion did not report it), and the
  // thread's own end (`ended` let go of).
  struct Case {
    const char* mode;
    std::vector<std::string> events;
  } cases[] = {
      {"now-ok", {"settled 0", "completion released", "reaper done"}},
      {"now-three", {"settled 3", "completion released", "reaper done"}},
      {"now-killed", {"settled -1", "completion released", "reaper done"}},
      // Still running at the settle time: the completion goes while it runs.
      {"later-ok", {"settled running", "completion released", "ended exit 0", "reaper done"}},
      {"later-fails", {"settled running", "completion released", "ended exit 4", "reaper done"}},
      {"later-killed", {"settled running", "completion released", "ended signal 9", "reaper done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const bool later = std::string(c.mode).starts_with("later-");
    const auto go = dir / (std::string(c.mode) + ".go");
    auto journal = std::make_shared<Journal>();
    std::string error;
    const pid_t pid = kv::foundation::spawnDetached(
        {"sh", "-c", script, "child", c.mode, go.string()}, &error,
        [journal, w = std::make_shared<Witness>(journal, "completion released")](std::optional<int> code) {
          journal->note("settled " + (code ? std::to_string(*code) : std::string("running")));
        },
        // Long enough for a child that ends at once on a loaded machine; a
        // later one is let go only after the answer.
        later ? 300ms : 20s,
        [journal, w = std::make_shared<Witness>(journal, "reaper done")](int status) {
          journal->note(WIFSIGNALED(status) ? "ended signal " + std::to_string(WTERMSIG(status))
                                            : "ended exit " + std::to_string(WEXITSTATUS(status)));
        });
    ASSERT_GT(pid, 0) << error;
    ASSERT_TRUE(kv::test::eventually([&] { return journal->has("completion released"); }, 20s))
        << "the completion is still kept; so far: " << ::testing::PrintToString(journal->events());
    if (later) {
      EXPECT_EQ(journal->events(), std::vector<std::string>(c.events.begin(), c.events.begin() + 2));
      EXPECT_EQ(::kill(pid, 0), 0) << "the child did not run on";
      kv::test::writeFile(go, "");
    }
    ASSERT_TRUE(kv::test::eventually([&] { return journal->has("reaper done"); }, 20s));
    EXPECT_EQ(journal->events(), c.events);
    // All on the reaping thread: the completion went where it answered.
    const auto threads = journal->threads();
    EXPECT_NE(threads[0], std::this_thread::get_id());
    for (const auto& t : threads) EXPECT_EQ(t, threads[0]);
  }
}

}  // namespace
