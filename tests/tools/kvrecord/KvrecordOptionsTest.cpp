// kvrecord's command line: every option with its default, one output, and
// the usage errors (exit 2) that stop it before recording. And the CPU time
// it reports for a group of threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/kvrecord/Options.h"
#include "tools/kvrecord/ThreadCpu.h"

namespace kv::kvrecord {
namespace {

// Unlike the golive parser, this one is given no environment lookup.
cli::Parsed<Options> parseLine(std::vector<std::string> args) {
  args.insert(args.begin(), "kvrecord");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse(static_cast<int>(argv.size()), argv.data());
}

TEST(KvrecordOptionsTest, ReadsEveryOptionAndTheOutput) {
  const auto defaults = parseLine({"out.mp4"});
  ASSERT_TRUE(defaults.options) << defaults.message;
  EXPECT_EQ(defaults.options->output, "out.mp4");
  EXPECT_DOUBLE_EQ(defaults.options->seconds, 5);
  // -1 for format means no container was chosen on the command line.
  EXPECT_EQ(defaults.options->format, -1) << "the container then comes from the output's name";
  EXPECT_EQ(defaults.options->bitrate, 1000000);
  EXPECT_EQ(defaults.options->width, 0);
  EXPECT_FALSE(defaults.options->tone);

  // The output stands among the options, and a negative height is accepted as given.
  const auto all = parseLine({"--seconds",
                              "1.5",
                              "--format",
                              "2",
                              "--width",
                              "320",
                              "--height",
                              "-240",
                              "--bitrate",
                              "500000",
                              "--orientation",
                              "3",
                              "--rotation",
                              "90",
                              "--headers",
                              "h.txt",
                              "kvwp://127.0.0.1:1/live/x",
                              "--ca",
                              "ca.pem",
                              "--preset",
                              "ultrafast",
                              "--tone",
                              "--verbose"});
  ASSERT_TRUE(all.options) << all.message;
  const Options& o = *all.options;
  EXPECT_DOUBLE_EQ(o.seconds, 1.5);
  EXPECT_EQ(o.format, 2);
  EXPECT_EQ(o.width, 320);
  EXPECT_EQ(o.height, -240);
  EXPECT_EQ(o.bitrate, 500000);
  EXPECT_EQ(o.orientation, 3);
  EXPECT_EQ(o.rotation, 90);
  EXPECT_EQ(o.headersFile, "h.txt");
  EXPECT_EQ(o.output, "kvwp://127.0.0.1:1/live/x") << "the output may stand among the options";
  EXPECT_EQ(o.caFile, "ca.pem");
  EXPECT_EQ(o.preset, "ultrafast");
  EXPECT_TRUE(o.tone);
  EXPECT_TRUE(o.verbose);
}

// Help exits with 0 wherever it stands and without an output. A missing or empty output, or a
// second one, exits with 2. Number options take only plain decimal integers, so "1e6" and an empty
// string fail. The 20-digit rotation and the 5000000000 bitrate fail because they lie beyond the
// range of int.
TEST(KvrecordOptionsTest, HelpAndUsageErrorsStopBeforeRecording) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;  // the start of what is printed
  } cases[] = {
      {{"-h"}, 0, "usage: kvrecord"},
      {{"out.mp4", "--help"}, 0, "usage: kvrecord"},
      {{}, 2, "usage: kvrecord"},
      {{"--tone"}, 2, "usage: kvrecord"},
      {{""}, 2, "usage: kvrecord"},
      {{"a.mp4", "b.mp4"}, 2, "kvrecord: one output only\n"},
      {{"--fast", "out.mp4"}, 2, "kvrecord: unknown option --fast\nusage: kvrecord"},
      {{"-", "out.mp4"}, 2, "kvrecord: unknown option -\n"},
      {{"out.mp4", "--seconds"}, 2, "kvrecord: --seconds needs a value\n"},
      {{"out.mp4", "--preset"}, 2, "kvrecord: --preset needs a value\n"},
      {{"--seconds", "0", "out.mp4"}, 2, "kvrecord: --seconds needs a positive number\n"},
      {{"--seconds", "-3", "out.mp4"}, 2, "kvrecord: --seconds needs a positive number\n"},
      {{"--seconds", "nan", "out.mp4"}, 2, "kvrecord: --seconds needs a positive number\n"},
      {{"--seconds", "86401", "out.mp4"}, 2, "kvrecord: --seconds needs a positive number\n"},
      {{"--width", "wide", "out.mp4"}, 2, "kvrecord: --width needs a whole number\n"},
      {{"--bitrate", "1e6", "out.mp4"}, 2, "kvrecord: --bitrate needs a whole number\n"},
      {{"--format", "", "out.mp4"}, 2, "kvrecord: --format needs a whole number\n"},
      {{"--rotation", "99999999999999999999", "out.mp4"}, 2, "kvrecord: --rotation needs a whole number\n"},
      {{"--bitrate", "5000000000", "out.mp4"}, 2, "kvrecord: --bitrate needs a whole number\n"},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    std::string line;
    // Arguments are quoted in the label so an empty one stays visible.
    for (const auto& a : c.args) line += "'" + a + "' ";
    const auto parsed = parseLine(c.args);
    EXPECT_FALSE(parsed.options) << line;
    EXPECT_EQ(parsed.exitCode, c.exitCode) << line;
    EXPECT_EQ(parsed.message.substr(0, c.message.size()), c.message) << line;
  }
}

// A named thread that spends CPU time when told to, and ends when told to.
class Burner {
 public:
  // The thread names itself so ThreadCpu can find it by name. It holds mutex_ throughout a burn,
  // so end() called during a burn waits for that burn to finish.
  explicit Burner(const char* name)
      : thread_([this, name] {
          // Linux limits thread names to 15 characters, and both names used here fit.
          pthread_setname_np(pthread_self(), name);
          std::unique_lock lock(mutex_);
          for (;;) {
            cv_.wait(lock, [&] { return spend_ > 0 || end_; });
            // A burn that is pending still runs before end_ is honoured; with no work left and
            // end_ set, the thread returns.
            if (spend_ <= 0) return;
            // Busy-waits on the thread's own CPU clock, so what it spends is CPU time rather than
            // wall time.
            const double until = cpu() + spend_;
            while (cpu() < until) {
            }
            // Zero tells burn() that the work is done.
            spend_ = 0;
            cv_.notify_all();
          }
        }) {}
  // Ends and joins the thread, so no Burner's thread outlives it.
  ~Burner() { end(); }
  // Spends this many seconds of its own CPU time; returns when it has.
  void burn(double seconds) {
    std::unique_lock lock(mutex_);
    spend_ = seconds;
    cv_.notify_all();
    // The wait releases the lock so the worker can run, and returns once spend_ is back to 0.
    cv_.wait(lock, [&] { return spend_ <= 0; });
  }
  // Safe to call twice, as "ended in between" does explicitly and then again through the
  // destructor; the second call only sets end_, since the thread is no longer joinable.
  void end() {
    {
      std::lock_guard lock(mutex_);
      end_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Reads the calling thread's CPU clock, so it measures the burner only when the burner thread
  // calls it.
  static double cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  double spend_ = 0;
  bool end_ = false;
  std::thread thread_;
};

// Between two readings each thread counts for the time it spent since the
// first: one that ended in between for nothing (its earlier time was once
// taken off the figure, which went negative in an interrupted recording),
// one that started in between for all its time, one of another name never.
TEST(KvrecordThreadCpuTest, EachThreadCountsForItsOwnTimeBetweenTheReadings) {
  // Each case expects either 0 or 0.12 seconds between the readings, allowing up to 0.05 more.
  const double kBurn = 0.12;
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Burner>&, const std::function<void()>& read)> run;
    double expected;  // seconds between the readings
  };
  const Case cases[] = {
      {"ended in between",
       [&](std::unique_ptr<Burner>& b, const std::function<void()>& read) {
         b = std::make_unique<Burner>("kvt-enc");
         b->burn(kBurn);
         read();
         b->end();
         read();
       },
       0},
      {"alive at both readings",
       [&](std::unique_ptr<Burner>& b, const std::function<void()>& read) {
         b = std::make_unique<Burner>("kvt-enc");
         b->burn(kBurn);
         read();
         b->burn(kBurn);
         read();
       },
       kBurn},
      {"started in between",
       [&](std::unique_ptr<Burner>& b, const std::function<void()>& read) {
         read();
         b = std::make_unique<Burner>("kvt-enc");
         b->burn(kBurn);
         read();
       },
       kBurn},
      {"another name",
       [&](std::unique_ptr<Burner>& b, const std::function<void()>& read) {
         b = std::make_unique<Burner>("kvt-other");
         read();
         b->burn(kBurn);
         read();
       },
       0},
  };
  // Four traces. In "ended in between", 0.12 s is spent before reading 0 and the thread is gone by
  // reading 1, giving 0. "alive at both readings" spends its second 0.12 s between the readings.
  // "started in between" counts all 0.12 s. "another name" is filtered out by {"kvt-enc"}, giving
  // 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ThreadCpu> readings;
    // Declared outside the run, so in the live cases the thread still exists at the second reading
    // and ends when the loop iteration ends.
    std::unique_ptr<Burner> burner;
    c.run(burner, [&] { readings.push_back(ThreadCpu::read({"kvt-enc"})); });
    ASSERT_EQ(readings.size(), 2u);
    const double spent = readings[0].secondsUntil(readings[1]);
    EXPECT_GE(spent, c.expected);
    // The margin allows for the small CPU time the thread spends starting up and waking before it
    // burns.
    EXPECT_LT(spent, c.expected + 0.05);
  }
}

}  // namespace
}  // namespace kv::kvrecord
