// kvrecord as a user runs it, in a child process: what a recording cut off
// by a full disk or a kill leaves behind, and what a failed start says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VMediaKit/Core/MediaReader.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/TempDir.h"

using namespace kv::test;
using Clock = std::chrono::steady_clock;

namespace {

// One kvrecord run: its output as it arrives, and when the states came.
class KvrecordRun {
 public:
  struct Options {
    std::vector<std::string> args;
    rlim_t maxFileSize = RLIM_INFINITY;  // RLIMIT_FSIZE of the child
    std::vector<std::pair<std::string, std::string>> env;
  };

  explicit KvrecordRun(const Options& o) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      close(out[1]);
      close(err[1]);
      if (o.maxFileSize != RLIM_INFINITY) {
        // Writes past the limit fail with EFBIG, as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{o.maxFileSize, o.maxFileSize};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      for (auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(KV_KVRECORD_PROGRAM)};
      for (auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, o0 = out[0], e0 = err[0]] { read(o0, e0); });
  }
  ~KvrecordRun() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  // Waits for the state line ("recording", "interrupted", ...) and tells
  // when it arrived; false when the run ends or the time is up first.
  bool waitForState(const std::string& name, Clock::time_point* at = nullptr,
                    std::chrono::seconds timeout = std::chrono::seconds(90)) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        for (auto& [line, when] : lines_)
          if (line.find("state: ") == 0 && line.find(" " + name) != std::string::npos) {
            if (at) *at = when;
            return true;
          }
        if (ended_) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The exit status (or 128 + signal); waits for the end.
  int wait() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  void killHard() { kill(pid_, SIGKILL); }
  std::string out() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (auto& [line, when] : lines_) all += line + "\n";
    return all;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  void read(int out, int err) {
    std::string partial;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      for (auto& f : fds) {
        if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n <= 0) {
          close(f.fd);
          f.fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mutex_);
        if (f.fd == out) {
          partial.append(buf, static_cast<size_t>(n));
          size_t nl;
          while ((nl = partial.find('\n')) != std::string::npos) {
            lines_.emplace_back(partial.substr(0, nl), Clock::now());
            partial.erase(0, nl + 1);
          }
        } else {
          err_.append(buf, static_cast<size_t>(n));
        }
      }
    }
    std::lock_guard lock(mutex_);
    if (!partial.empty()) lines_.emplace_back(partial, Clock::now());
    ended_ = true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  std::string err_;
  bool ended_ = false;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The file demuxes with H.264 and AAC and lasts about `expected` seconds.
void expectPlayable(const std::string& path, double expected, const std::string& what) {
  MediaProbeResult r = probeMediaFile(path);
  ASSERT_TRUE(r.ok()) << what << ": " << r.error;
  const ProbedStream* v = r.firstStream("video");
  const ProbedStream* a = r.firstStream("audio");
  ASSERT_NE(v, nullptr) << what;
  ASSERT_NE(a, nullptr) << what;
  EXPECT_EQ(v->codec, "h264") << what;
  EXPECT_EQ(a->codec, "aac") << what;
  EXPECT_FALSE(r.packetsOf(v->index).empty()) << what;
  EXPECT_FALSE(r.packetsOf(a->index).empty()) << what;
  EXPECT_GT(r.durationSeconds, 0.5) << what;
  EXPECT_NEAR(r.durationSeconds, expected, 3.0) << what;
}

class KvrecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  }
  TempDir dir_{"kvrecord"};
};

TEST_F(KvrecordTest, AFullDiskLeavesAPlayableFileAndAFailingStatus) {
  for (const char* name : {"full.mp4", "full.mov"}) {
    const std::string path = (dir_ / name).string();
    // About 5 s of a still screen and the tone fit under the limit.
    KvrecordRun run({{"--tone", "--seconds", "12", "--width", "320", path}, 48 * 1024, {}});
    ASSERT_TRUE(run.started());
    Clock::time_point recording, interrupted;
    ASSERT_TRUE(run.waitForState("recording", &recording)) << run.out() << run.err();
    ASSERT_TRUE(run.waitForState("interrupted", &interrupted)) << name << "\n" << run.out() << run.err();
    EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
    EXPECT_NE(run.err().find("the recording was interrupted"), std::string::npos) << run.err();
    // The failure is reported once, not once per frame after it.
    EXPECT_EQ(occurrences(run.err(), "av_interleaved_write_frame: File too large"), 1u) << run.err();
    expectPlayable(path, seconds(interrupted - recording), name);
  }
}

TEST_F(KvrecordTest, AKilledRecordingLeavesAPlayableFile) {
  for (const char* name : {"killed.mp4", "killed.mov"}) {
    const std::string path = (dir_ / name).string();
    KvrecordRun run({{"--tone", "--seconds", "120", "--width", "320", path}, RLIM_INFINITY, {}});
    ASSERT_TRUE(run.started());
    Clock::time_point recording;
    ASSERT_TRUE(run.waitForState("recording", &recording)) << run.out() << run.err();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto killed = Clock::now();
    run.killHard();
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    expectPlayable(path, seconds(killed - recording), name);
  }
}

TEST_F(KvrecordTest, ANormalStopGivesTheFullDurationAndSuccess) {
  const std::string path = (dir_ / "whole.mp4").string();
  KvrecordRun run({{"--tone", "--seconds", "4", "--width", "320", path}, RLIM_INFINITY, {}});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait(), 0) << run.out() << run.err();
  expectPlayable(path, 4.0, "whole.mp4");
  // The media kit, which lists recordings, reads the fragmented file's
  // whole duration too.
  auto facts = kv::vmediakit::readMediaFacts(path);
  ASSERT_TRUE(facts);
  ASSERT_TRUE(facts->duration);
  EXPECT_NEAR(*facts->duration, 4.0, 1.5);
}

struct StartFailureCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  const char* because;  // an error line that says why
};

TEST_F(KvrecordTest, AFailedStartShowsTheKitsErrorLinesWithoutVerbose) {
  const StartFailureCase cases[] = {
      {"unwritable output", {"--tone", (dir_ / "missing" / "x.mp4").string()}, {}, "Could not open"},
      {"no microphone",
       {(dir_ / "quiet.mp4").string()},
       {{"PULSE_SERVER", "unix:/nonexistent/pulse"}},
       "Can't create audio input"},
  };
  for (const auto& c : cases) {
    KvrecordRun run({c.args, RLIM_INFINITY, c.env});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait(), 1) << c.name;
    EXPECT_NE(run.out().find(" failed"), std::string::npos) << c.name << "\n" << run.out();
    EXPECT_NE(run.err().find(c.because), std::string::npos) << c.name << "\n" << run.err();
    EXPECT_EQ(run.err().find("[KOVA_OBJC Info]"), std::string::npos) << "errors only, by default";
  }
}

}  // namespace
