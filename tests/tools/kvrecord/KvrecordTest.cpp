// kvrecord as a user runs it, in a child process: what a recording cut off
// by a full disk, a kill or a lost connection leaves behind and says, and
// what a failed start says.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VMediaKit/Core/MediaReader.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tools/ingest/IngestServer.h"

using namespace kv::test;
using Clock = std::chrono::steady_clock;

namespace {

// One kvrecord run: its output as it arrives, and when the states came.
class KvrecordRun {
 public:
  struct Options {
    std::vector<std::string> args;
    rlim_t maxFileSize = RLIM_INFINITY;                    // RLIMIT_FSIZE of the child
    std::vector<std::pair<std::string, std::string>> env;  // an empty value unsets the name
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
      for (auto& [k, v] : o.env) {
        if (v.empty()) unsetenv(k.c_str());
        else setenv(k.c_str(), v.c_str(), 1);
      }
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
  pid_t pid() const { return pid_; }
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
    killedBySignal_ = WIFSIGNALED(st);
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  void killHard() { kill(pid_, SIGKILL); }
  void sendSignal(int sig) { kill(pid_, sig); }
  // Whether the run ended by a signal's default action (after wait()).
  bool killedBySignal() const { return killedBySignal_; }
  // Waits until stderr holds the text; false when the run ends first.
  bool waitForErr(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        if (err_.find(text) != std::string::npos) return true;
        if (ended_) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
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
  bool killedBySignal_ = false;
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

// Lines in which the movie writer itself says that its file hit the limit.
size_t writerFailures(const std::string& err) {
  size_t n = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Movie writer ", 0) == 0 && line.find("File too large") != std::string::npos) ++n;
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

// Audio is timed by its samples: consecutive AAC packets are one frame
// (1024 samples) apart, give or take the rounding to the stream's ticks;
// only a real gap (samples lost under load) makes a longer step, never a
// shorter one.
void expectEvenAudioSteps(const MediaProbeResult& r) {
  const ProbedStream* a = r.firstStream("audio");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->timeBaseDen, 44100 * a->timeBaseNum) << "ticks of the sample rate";
  const auto packets = r.packetsOf(a->index);
  ASSERT_GT(packets.size(), 50u);
  size_t even = 0, steps = 0;
  for (size_t i = 1; i < packets.size(); ++i) {
    if (!packets[i].hasPts || !packets[i - 1].hasPts) continue;
    const int64_t step = packets[i].pts - packets[i - 1].pts;
    ++steps;
    EXPECT_GE(step, 1022) << "packet " << i << " comes too soon after the one before";
    if (step <= 1026) ++even;
  }
  EXPECT_GE(even, steps * 98 / 100) << even << " of " << steps << " steps are one frame";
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
    // The first interruption ends the recording, as in the application: it
    // stops (the file is finished), says why in one line and is not
    // reported again and again.
    EXPECT_EQ(occurrences(run.out(), "interrupted"), 1u) << run.out();
    EXPECT_TRUE(run.waitForState("stopped")) << run.out();
    EXPECT_EQ(occurrences(run.err(), "kvrecord: the recording was interrupted: "), 1u) << run.err();
    EXPECT_NE(run.err().find("failed"), std::string::npos) << "the reason: " << run.err();
    EXPECT_LT(seconds(Clock::now() - interrupted), 8.0) << "it stopped at the interruption, not at its end";
    // Each file that reaches the limit reports it once, not once per frame
    // after it: the output through the muxer, the scratch movie (the same
    // process, so the same limit) through the movie writer. Either may come
    // first, and the other may still fail while the recording stops.
    const size_t muxer = occurrences(run.err(), "av_interleaved_write_frame: File too large");
    const size_t writer = writerFailures(run.err());
    EXPECT_LE(muxer, 1u) << run.err();
    EXPECT_LE(writer, 1u) << run.err();
    EXPECT_GE(muxer + writer, 1u) << run.err();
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

// SIGTERM or SIGINT (a terminal's Ctrl+C, a service manager's stop) ends
// the recording as its planned end would: the file plays to the signal,
// the scratch folder is gone, and the status names the signal.
TEST_F(KvrecordTest, ASignalStopsTheRecordingAsItsEndDoes) {
  for (int sig : {SIGTERM, SIGINT}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    const std::string path = (dir_ / (name + ".mp4")).string();
    // The scratch folder goes under these, wherever the recorder prefers it.
    const std::filesystem::path scratch = dir_ / ("scratch-" + name);
    std::filesystem::create_directories(scratch);
    std::filesystem::permissions(scratch, std::filesystem::perms::owner_all);
    KvrecordRun run({{"--tone", "--seconds", "120", "--width", "320", path},
                     RLIM_INFINITY,
                     {{"TMPDIR", scratch.string()}, {"XDG_RUNTIME_DIR", scratch.string()}}});
    ASSERT_TRUE(run.started());
    Clock::time_point recording;
    ASSERT_TRUE(run.waitForState("recording", &recording)) << run.out() << run.err();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    bool scratchUsed = false;
    for (const auto& entry : std::filesystem::directory_iterator(scratch))
      scratchUsed |= entry.path().filename().string().find("kova-recorder-") == 0;
    EXPECT_TRUE(scratchUsed) << "the scratch movie is written under the folders given";
    const auto signalled = Clock::now();
    run.sendSignal(sig);
    EXPECT_EQ(run.wait(), 128 + sig) << run.out() << run.err();
    EXPECT_FALSE(run.killedBySignal()) << "a first signal stops the recording, then the process exits";
    EXPECT_TRUE(run.waitForState("stopped")) << run.out();
    EXPECT_NE(run.err().find("kvrecord: stopped by " + name), std::string::npos) << run.err();
    EXPECT_EQ(run.err().find("interrupted"), std::string::npos) << run.err();
    const double recorded = seconds(signalled - recording);
    expectPlayable(path, recorded, name);
    const MediaProbeResult probe = probeMediaFile(path);
    EXPECT_GT(probe.durationSeconds, recorded - 1.0) << "the file plays to the last second";
    expectEvenAudioSteps(probe);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch))
      left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << "scratch left behind: " << (left.empty() ? "" : left.front());
  }
}

TEST_F(KvrecordTest, ASecondSignalEndsAtOnce) {
  const std::string path = (dir_ / "twice.mp4").string();
  KvrecordRun run({{"--tone", "--seconds", "120", "--width", "320", path}, RLIM_INFINITY, {}});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitForState("recording")) << run.out() << run.err();
  run.sendSignal(SIGINT);
  // The note comes from the handler itself, before the stop has begun.
  ASSERT_TRUE(run.waitForErr("a second one ends at once")) << run.err();
  run.sendSignal(SIGINT);
  EXPECT_EQ(run.wait(), 128 + SIGINT) << run.out() << run.err();
  EXPECT_TRUE(run.killedBySignal()) << "ended by the second signal, not after the stop\n" << run.out() << run.err();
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

// Without a session's runtime folder (su, ssh, a service) the scratch movie
// still goes to memory: a private folder under /dev/shm, removed at the end.
TEST_F(KvrecordTest, WithoutARuntimeFolderTheScratchGoesToSharedMemory) {
  struct statfs shm {};
  if (statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC ||
      static_cast<unsigned long long>(shm.f_bavail) * shm.f_bsize < (256ull << 20))
    GTEST_SKIP() << "/dev/shm is no tmpfs with room here";
  const std::string path = (dir_ / "shm.mp4").string();
  const std::filesystem::path tmp = dir_ / "tmp";
  std::filesystem::create_directories(tmp);
  KvrecordRun run({{"--tone", "--seconds", "3", "--width", "320", path},
                   RLIM_INFINITY,
                   {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", tmp.string()}}});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitForState("recording")) << run.out() << run.err();
  const std::string prefix = "kova-recorder-" + std::to_string(run.pid()) + "-";
  auto scratchFolders = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
  };
  const auto during = scratchFolders();
  ASSERT_EQ(during.size(), 1u) << "one scratch folder of the process under /dev/shm";
  struct stat st {};
  ASSERT_EQ(lstat(during.front().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(run.wait(), 0) << run.out() << run.err();
  EXPECT_TRUE(scratchFolders().empty()) << "removed at the end";
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "nothing went to the temporary folder";
  expectPlayable(path, 3.0, "shm.mp4");
}

// The value of a "name: value" line of kvrecord's summary; "" when none.
std::string field(const std::string& out, const std::string& name) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  return "";
}

// The first audio packet against the first video packet of one file, and
// the audio's end against the video's, in seconds.
struct AudioAgainstVideo {
  double start = 0;
  double end = 0;
};

AudioAgainstVideo audioAgainstVideo(const MediaProbeResult& r) {
  const ProbedStream* v = r.firstStream("video");
  const ProbedStream* a = r.firstStream("audio");
  AudioAgainstVideo out;
  if (!v || !a) return out;
  auto span = [&](const ProbedStream& s, double* first, double* end) {
    *first = 1e9;
    *end = -1e9;
    for (const auto& p : r.packetsOf(s.index)) {
      if (!p.hasPts) continue;
      *first = std::min(*first, p.ptsSeconds);
      *end = std::max(*end, p.ptsSeconds + double(p.duration) * s.timeBaseNum / s.timeBaseDen);
    }
  };
  double vFirst, vEnd, aFirst, aEnd;
  span(*v, &vFirst, &vEnd);
  span(*a, &aFirst, &aEnd);
  out.start = aFirst - vFirst;
  out.end = aEnd - vEnd;
  return out;
}

// The same recording into each container: the sound starts with the
// picture in all three (the microphone's late start is silence, not a
// shift) and ends with it.
TEST_F(KvrecordTest, EveryContainerKeepsTheSoundWithThePicture) {
  std::vector<AudioAgainstVideo> figures;
  for (const char* name : {"same.ts", "same.mp4", "same.mov"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir_ / name).string();
    KvrecordRun run({{"--tone", "--seconds", "3", "--width", "320", path}, RLIM_INFINITY, {}});
    ASSERT_TRUE(run.started());
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find("packets refused: 0"), std::string::npos) << run.out();
    const MediaProbeResult r = probeMediaFile(path);
    ASSERT_TRUE(r.ok()) << r.error;
    const AudioAgainstVideo f = audioAgainstVideo(r);
    figures.push_back(f);
    EXPECT_NEAR(f.start, 0.0, 0.05) << "the sound track starts with the picture";
    EXPECT_NEAR(f.end, 0.0, 0.15) << "audio and video end together";
    // The summary's end difference is the file's, as a demuxer reads it.
    const std::string printed = field(run.out(), "audio/video end difference ms");
    ASSERT_FALSE(printed.empty()) << run.out();
    EXPECT_NEAR(std::stod(printed), f.end * 1000.0, 0.051) << run.out();
  }
  ASSERT_EQ(figures.size(), 3u);
  for (const auto& f : figures) EXPECT_NEAR(f.start, figures.front().start, 0.05);
}

// A broadcast whose server goes away in the middle: the connection ends,
// and the reason names it rather than a disk.
TEST_F(KvrecordTest, ABroadcastCutOffByTheServerSaysTheConnectionWasLost) {
  const TestCA& ca = TestCA::shared();
  kv::ingest::IngestServer server(ca.certFile(), ca.keyFile());
  KvrecordRun run(
      {{"--tone", "--seconds", "60", "--width", "320", "--ca", ca.caFile(), server.url()}, RLIM_INFINITY, {}});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitForState("recording")) << run.out() << run.err();
  const auto end = Clock::now() + std::chrono::seconds(20);
  auto received = [&] {
    const auto sessions = server.sessions();
    return sessions.empty() ? uint64_t{0} : sessions.front().bytesReceived;
  };
  while (received() < 64 * 1024 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(received(), 64 * 1024u) << "the broadcast reached the server";
  server.stop();
  Clock::time_point cut = Clock::now(), interrupted;
  ASSERT_TRUE(run.waitForState("interrupted", &interrupted, std::chrono::seconds(30))) << run.out() << run.err();
  EXPECT_LT(seconds(interrupted - cut), 15.0);
  EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
  EXPECT_NE(run.err().find("kvrecord: the recording was interrupted: sending to the server failed (the connection "
                           "was lost); what was recorded until then is kept"),
            std::string::npos)
      << run.err();
  EXPECT_EQ(run.err().find("full disk"), std::string::npos) << run.err();
  EXPECT_EQ(field(run.out(), "audio/video end difference ms"), "n/a") << "no file to read it from";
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
