// The stand-ins of libraries opened on first use (cmake/LazyLibs.cmake):
// a first call keeps the arguments and errno and leaves a stack that walks
// from inside the library's opening back to the caller and on to the
// program's start; the preflight names a library that is broken or lacks a
// function; and kvrecord, built so for FFmpeg, stops with that name
// before it makes a file. The probe library (probe.c) stands in for FFmpeg
// where the test needs one it can break.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/cmake/ProbeCalls.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace kv::test {
namespace {

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs the command with LD_LIBRARY_PATH set to dir; its output (both
// streams) and "status=N" (128 + N for a signal) at the end.
std::string runWithLibraries(const fs::path& dir, const std::string& command) {
  std::string out;
  runCommand("LD_LIBRARY_PATH='" + dir.string() + "' " + command + " 2>&1; echo \"status=$?\"", &out);
  return out;
}

const char* probeDir() { return KV_PROBE_DIR; }
const char* shortProbeDir() { return KV_PROBE_SHORT_DIR; }

TEST(LazyLibsTest, AFirstCallKeepsArgumentsAndErrnoAndItsStackWalksToTheCaller) {
  // This process's first call of the library (the test runs alone in its
  // program, see main) opens it inside the stand-ins' resolver.
  ASSERT_EQ(std::getenv("KV_LAZY_CHILD"), nullptr);
  EXPECT_EQ(probe::errnoSeenOnFirstCall(4242), 4242) << "the first call changed errno";

  void* frames[64];
  const int n = probe::framesOfFirstCall(frames, 64);
  ASSERT_GT(n, 0);
  // The walk reaches the function that made the first call, and goes on to
  // the program's start (libc's, then _start in the program): it did not
  // stop in the stand-ins.
  const auto caller = reinterpret_cast<uintptr_t>(&probe::errnoSeenOnFirstCall);
  bool reachedCaller = false;
  for (int i = 0; i < n; ++i) {
    const auto a = reinterpret_cast<uintptr_t>(frames[i]);
    if (a > caller && a < caller + 256) reachedCaller = true;
  }
  EXPECT_TRUE(reachedCaller) << "the backtrace from inside the first call does not reach its caller";
  Dl_info last{};
  ASSERT_NE(dladdr(frames[n - 1], &last), 0);
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(last.dli_fname, "/proc/self/exe", ec))
      << "the walk ended in " << last.dli_fname << ", not at the program's start";
  Dl_info beforeLast{};
  ASSERT_GE(n, 2);
  ASSERT_NE(dladdr(frames[n - 2], &beforeLast), 0);
  EXPECT_NE(std::string(beforeLast.dli_fname).find("libc.so"), std::string::npos) << beforeLast.dli_fname;

  // Later calls: the real function's errno, integer, vector and variadic arguments.
  errno = 0;
  EXPECT_EQ(probe::setErrno(EILSEQ), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_DOUBLE_EQ(probe::sum3(0.5, 1.25, 2.0), 3.75);
  EXPECT_EQ(probe::mix(), 7654321L);
  EXPECT_EQ(probe::second(), 2);
  EXPECT_EQ(probe::preflight(), "");

  // Each stand-in's entry is an indirect-branch target (its address may be taken).
  const auto* entry = static_cast<const unsigned char*>(probe::standInAddress());
  const unsigned char endbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
  EXPECT_EQ(std::memcmp(entry, endbr64, 4), 0) << "no endbr64 at a stand-in's entry";
}

TEST(LazyLibsTest, ThePreflightNamesABrokenLibraryOrAMissingFunction) {
  TempDir broken("kv-lazy-broken");
  writeFile(broken / "liblazyprobe.so.1", "this is no ELF file\n");
  const struct {
    const char* name;
    std::string dir;
    const char* expected;
  } cases[] = {
      {"garbage under the soname", broken.str(), "liblazyprobe.so.1"},
      {"missing", (broken / "none").string(), "liblazyprobe.so.1"},
      {"lacks a function", shortProbeDir(), "liblazyprobe.so.1 has no probe_second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = runWithLibraries(c.dir, "KV_LAZY_CHILD=preflight '" + self() + "'");
    const size_t problem = out.find("problem: ");
    EXPECT_NE(problem, std::string::npos) << out;
    EXPECT_NE(out.find(c.expected, problem), std::string::npos) << out;
    EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  }
  // The whole library: nothing is missing.
  const std::string fine = runWithLibraries(probeDir(), "KV_LAZY_CHILD=preflight '" + self() + "'");
  EXPECT_NE(fine.find("status=0"), std::string::npos) << fine;
  // An LD_PRELOAD interposer is reached through the stand-in, as it would
  // be with the library linked at start.
  const std::string interposed = runWithLibraries(probeDir(), std::string("LD_PRELOAD='") + KV_PROBE_INTERPOSER +
                                                                  "' KV_LAZY_CHILD=call '" + self() + "'");
  EXPECT_NE(interposed.find("second: 3"), std::string::npos) << interposed;
  // A road that skipped the preflight cannot be given an error: the process
  // ends at once with a line that names what is missing.
  const std::string skipped = runWithLibraries(shortProbeDir(), "KV_LAZY_CHILD=call '" + self() + "'");
  EXPECT_NE(skipped.find("cannot load probe_second: liblazyprobe.so.1 has no probe_second"), std::string::npos)
      << skipped;
  EXPECT_NE(skipped.find("status=134"), std::string::npos) << skipped;  // SIGABRT
}

#ifdef KV_KVRECORD_PROGRAM
// kvrecord opens FFmpeg on first use: a broken libavcodec or a libavformat
// without its functions is its error line and status 1, and no file.
TEST(LazyLibsTest, KvrecordNamesABrokenFFmpegLibraryAndMakesNoFile) {
  TempDir dir("kv-lazy-kvrecord");
  fs::create_directories(dir / "garbage");
  writeFile(dir / "garbage" / "libavcodec.so.59", std::string(4096, '\x7f'));
  const struct {
    const char* name;
    std::string libraries;
    const char* expected;
  } cases[] = {
      {"garbage libavcodec", (dir / "garbage").string(), "libavcodec.so.59"},
      {"libavformat without functions", KV_EMPTY_AVFORMAT_DIR, "libavformat.so.59 has no "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = dir / "out.mp4";
    const std::string out = runWithLibraries(c.libraries, std::string("'") + KV_KVRECORD_PROGRAM + "' --seconds 1 '" +
                                                              output.string() + "'");
    EXPECT_NE(out.find(std::string("kvrecord: cannot start: a media library cannot be loaded: ")), std::string::npos)
        << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    EXPECT_NE(out.find("status=1\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(output));
  }
}
#endif

}  // namespace
}  // namespace kv::test

// A child run of this program (KV_LAZY_CHILD): "preflight" prints what the
// preflight found and exits 1 when something is missing; "call" calls a
// function without one.
int main(int argc, char** argv) {
  if (const char* mode = std::getenv("KV_LAZY_CHILD")) {
    if (std::strcmp(mode, "preflight") == 0) {
      const std::string problem = kv::test::probe::preflight();
      std::printf("problem: %s\n", problem.c_str());
      return problem.empty() ? 0 : 1;
    }
    std::printf("second: %d\n", kv::test::probe::second());
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
