// The process's scratch folder: named after the process, removed at exit,
// and folders of processes that died first are removed by the next one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/AppPaths.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using kv::foundation::AppPaths;

namespace {

// The pid of a process that has already ended and been reaped.
pid_t deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

fs::path makeFolder(const fs::path& base, const std::string& name) {
  fs::path dir = base / name;
  fs::create_directory(dir);
  kv::test::writeFile(dir / "kova_cap_1.mp4", "screen");
  return dir;
}

std::string folderName(pid_t pid, const char* tail) {
  return std::string(AppPaths::kAppName) + "-" + std::to_string(pid) + "-" + tail;
}

TEST(AppPathsTempDir, OnlyFoldersOfEndedProcessesAreRemoved) {
  kv::test::TempDir base("kvpaths");
  const pid_t dead = deadPid();
  const fs::path stale = makeFolder(base.path(), folderName(dead, "aB3dE9"));
  const fs::path live = makeFolder(base.path(), folderName(getppid(), "xY7zQ1"));
  const fs::path own = makeFolder(base.path(), folderName(getpid(), "oWn123"));
  const fs::path noPid = makeFolder(base.path(), std::string(AppPaths::kAppName) + "-Zq81xP");
  const fs::path other = makeFolder(base.path(), "another-" + std::to_string(dead) + "-x");
  // A link named like a dead process's folder: neither it nor what it
  // points to is touched.
  const fs::path target = makeFolder(base.path(), "precious");
  const fs::path link = base.path() / folderName(dead, "l1nk00");
  fs::create_directory_symlink(target, link);

  EXPECT_EQ(AppPaths::removeStaleTempDirs(base.path()), 1);
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path& kept : {live, own, noPid, other}) EXPECT_TRUE(fs::exists(kept / "kova_cap_1.mp4")) << kept;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / "kova_cap_1.mp4"));
}

// Runs body in a process of its own (tempDir() is made once per process);
// body returns "" when everything held, else what went wrong.
std::string inChild(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    std::string line = body();
    if (line.empty()) line = "ok";
    if (write(out[1], line.data(), line.size()) != ssize_t(line.size())) _exit(3);
    close(out[1]);
    std::exit(0);
  }
  close(out[1]);
  std::string reported;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) reported.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + reported;
  return reported == "ok" ? "" : reported;
}

// A process of its own: its first tempDir clears a dead process's folder,
// and its exit removes its own folder with what is in it.
TEST(AppPathsTempDir, AProcessClearsStaleFoldersAndRemovesItsOwnAtExit) {
  kv::test::TempDir base("kvpaths");
  const fs::path stale = makeFolder(base.path(), folderName(deadPid(), "s7a1e0"));
  const fs::path live = makeFolder(base.path(), folderName(getpid(), "l1ve00"));
  // Returning runs the exit handlers, as a normal end of the program does.
  const std::string reported = inChild([&]() -> std::string {
    setenv("TMPDIR", base.str().c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    AppPaths::setSharedMemoryDirForTesting(base.path() / "no-shm");
    fs::path dir = AppPaths::tempDir();
    kv::test::writeFile(dir / "kova_parser.mp4", "screen");
    struct stat st {};
    bool ok = stat(dir.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700 &&
              dir.filename().string().rfind(folderName(getpid(), ""), 0) == 0;
    return (ok ? "" : "!") + dir.string();
  });
  // A path, or "!" and a path; anything else is the child failing.
  ASSERT_TRUE(!reported.empty() && (reported[0] == '/' || reported[0] == '!')) << reported;
  ASSERT_NE(reported[0], '!') << "folder not named after the process or not private: " << reported.substr(1);
  EXPECT_FALSE(fs::exists(reported)) << "removed at exit";
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live / "kova_cap_1.mp4"));
}

// A shared folder like /tmp: everyone may make names in it, sticky.
fs::path stickyFolder(const kv::test::TempDir& base) {
  fs::path shared = base.path() / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  return shared;
}

bool privateFolder(const fs::path& dir) {
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700;
}

// Another user's ownership where the tests may give it (as root), else a
// mode no private folder has.
void makeForeign(const fs::path& dir) {
  if (geteuid() == 0 && chown(dir.c_str(), 65534, 65534) == 0) return;
  chmod(dir.c_str(), 0777);
}

std::string writeThrough(const fs::path& dir, const std::string& name) {
  int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot make " + (dir / name).string();
  close(fd);
  return "";
}

// The folder vanishes while the process runs (a cleaner) and another user's
// link takes its name: nothing written afterwards reaches the link's target,
// neither through a path taken before nor through the next tempDir().
TEST(AppPathsTempDir, AFolderSwappedForALinkIsNeverWrittenThrough) {
  kv::test::TempDir base("kvpaths");
  const fs::path shared = stickyFolder(base);
  const fs::path victim = base.path() / "victim";
  fs::create_directory(victim);
  const std::string problem = inChild([&]() -> std::string {
    setenv("TMPDIR", shared.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    AppPaths::setSharedMemoryDirForTesting(base.path() / "no-shm");
    const fs::path dir = AppPaths::tempDir();
    if (!privateFolder(dir)) return "not private: " + dir.string();
    const fs::path scratch = AppPaths::scratchDir();
    // Moved away (as good as removed for its name), a link in its place.
    const fs::path moved = base.path() / "moved-away";
    fs::rename(dir, moved);
    fs::create_directory_symlink(victim, dir);
    if (auto e = writeThrough(scratch, "kova_cap_1.mp4"); !e.empty()) return e;
    if (!fs::exists(moved / "kova_cap_1.mp4")) return "the held folder did not get the file";
    const fs::path next = AppPaths::tempDir();
    if (next == dir || !privateFolder(next)) return "the link was taken as the folder: " + next.string();
    if (auto e = writeThrough(AppPaths::scratchDir(), "kova_cap_2.mp4"); !e.empty()) return e;
    if (!fs::exists(next / "kova_cap_2.mp4")) return "the new folder did not get the file";
    return "";
  });
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(fs::is_empty(victim)) << "a file went through the link";
}

// A folder under the same name that is no longer private (another owner, a
// wider mode) is replaced by a new one.
TEST(AppPathsTempDir, AFolderThatIsNoLongerPrivateIsReplaced) {
  kv::test::TempDir base("kvpaths");
  const fs::path shared = stickyFolder(base);
  const std::string problem = inChild([&]() -> std::string {
    setenv("TMPDIR", shared.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    AppPaths::setSharedMemoryDirForTesting(base.path() / "no-shm");
    const fs::path first = AppPaths::tempDir();
    makeForeign(first);
    const fs::path second = AppPaths::tempDir();
    if (second == first || !privateFolder(second)) return "kept " + second.string();
    return "";
  });
  EXPECT_EQ(problem, "");
}

bool onTmpfs(const fs::path& dir) {
  struct statfs st {};
  return statfs(dir.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

// The scratch folder goes to memory where it can: the user's runtime folder
// when that is the user's own, else the shared memory folder when that is a
// real tmpfs folder nobody else can tamper with, else $TMPDIR.
TEST(AppPathsTempDir, TheScratchFolderGoesToMemoryOnlyWhereItIsSafe) {
  kv::test::TempDir base("kvpaths");
  const fs::path shared = stickyFolder(base);
  enum Where { kRuntime, kShm, kTmp };
  struct Case {
    const char* name;
    std::function<std::string()> makeRuntime;  // the XDG_RUNTIME_DIR value, "" to unset
    std::function<std::string()> makeShm;      // the shared memory folder, "" for none
    Where where;
  };
  int n = 0;
  auto folder = [&](unsigned mode) {
    fs::path dir = base.path() / ("run" + std::to_string(++n));
    fs::create_directory(dir);
    chmod(dir.c_str(), mode);
    return dir.string();
  };
  auto none = [] { return std::string(); };
  // Folders on the real tmpfs, removed with the test.
  std::vector<fs::path> shmMade;
  auto shmFolder = [&](unsigned mode) {
    fs::path dir = fs::path("/dev/shm") / ("kvpaths-test-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::create_directory(dir);
    chmod(dir.c_str(), mode);
    shmMade.push_back(dir);
    return dir.string();
  };
  const bool tmpfs = onTmpfs("/dev/shm");
  std::vector<Case> cases = {
      {"private runtime folder", [&] { return folder(0700); }, none, kRuntime},
      {"unset, no shared memory", none, none, kTmp},
      {"runtime folder readable by others", [&] { return folder(0755); }, none, kTmp},
      {"relative runtime folder", [] { return std::string("run-relative"); }, none, kTmp},
      {"a link to a private runtime folder",
       [&] {
         fs::path link = base.path() / "runlink";
         fs::create_directory_symlink(folder(0700), link);
         return link.string();
       },
       none, kTmp},
      {"another owner's runtime folder",
       [&] {
         std::string dir = folder(0700);
         makeForeign(dir);
         return dir;
       },
       none, kTmp},
  };
  if (!onTmpfs(base.path()))
    cases.push_back({"shared memory that is no tmpfs", none, [&] { return folder(01777); }, kTmp});
  if (tmpfs) {
    cases.push_back({"the system's shared memory", none, [] { return std::string("/dev/shm"); }, kShm});
    cases.push_back({"a private runtime folder first", [&] { return folder(0700); },
                     [] { return std::string("/dev/shm"); }, kRuntime});
    cases.push_back({"shared memory of the user's own", none, [&] { return shmFolder(0700); }, kShm});
    cases.push_back({"shared memory everyone may write in, not sticky", none, [&] { return shmFolder(0777); }, kTmp});
    cases.push_back({"a link to shared memory", none,
                     [&] {
                       fs::path link = base.path() / "shmlink";
                       fs::create_directory_symlink("/dev/shm", link);
                       return link.string();
                     },
                     kTmp});
    if (geteuid() == 0)
      cases.push_back({"another user's shared memory", none,
                       [&] {
                         std::string dir = shmFolder(0700);
                         makeForeign(dir);
                         return dir;
                       },
                       kTmp});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runtime = c.makeRuntime();
    std::string shm = c.makeShm();
    if (shm.empty()) shm = (base.path() / "no-shm").string();
    const std::string problem = inChild([&]() -> std::string {
      setenv("TMPDIR", shared.c_str(), 1);
      if (runtime.empty()) unsetenv("XDG_RUNTIME_DIR");
      else setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      AppPaths::setSharedMemoryDirForTesting(shm);
      const fs::path dir = AppPaths::tempDir();
      const fs::path expected = c.where == kRuntime ? fs::path(runtime) : c.where == kShm ? fs::path(shm) : shared;
      if (dir.parent_path() != expected) return "made under " + dir.parent_path().string();
      return privateFolder(dir) ? "" : "not private";
    });
    EXPECT_EQ(problem, "");
  }
  for (const auto& dir : shmMade) fs::remove_all(dir);
}

// The URL hand-over socket's folder without a session's runtime folder: a
// private one of the user under $TMPDIR, and never a name another user took
// first.
TEST(AppPathsRuntimeDir, WithoutASessionFolderOnlyAPrivateFolderIsUsed) {
  kv::test::TempDir base("kvpaths");
  const fs::path shared = stickyFolder(base);
  const fs::path own = shared / (std::string(AppPaths::kAppName) + "-run-" + std::to_string(getuid()));
  std::string problem = inChild([&]() -> std::string {
    setenv("TMPDIR", shared.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    const fs::path dir = AppPaths::runtimeDir();
    if (dir != own) return "used " + dir.string();
    return privateFolder(dir) ? "" : "not private";
  });
  EXPECT_EQ(problem, "");

  // Taken by someone else before the application came.
  fs::remove_all(own);
  fs::create_directory(own);
  makeForeign(own);
  problem = inChild([&]() -> std::string {
    setenv("TMPDIR", shared.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    AppPaths::setRoot(base.path() / "root");
    const fs::path dir = AppPaths::runtimeDir();
    if (dir.empty() || dir == own || dir.string().rfind(shared.string(), 0) == 0) return "used " + dir.string();
    return privateFolder(dir) ? "" : "not private: " + dir.string();
  });
  EXPECT_EQ(problem, "");
}

}  // namespace
