// The process's scratch folder: named after the process, removed at exit,
// and folders of processes that died first are removed by the next one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

// A process of its own: its first tempDir clears a dead process's folder,
// and its exit removes its own folder with what is in it.
TEST(AppPathsTempDir, AProcessClearsStaleFoldersAndRemovesItsOwnAtExit) {
  kv::test::TempDir base("kvpaths");
  const fs::path stale = makeFolder(base.path(), folderName(deadPid(), "s7a1e0"));
  const fs::path live = makeFolder(base.path(), folderName(getpid(), "l1ve00"));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    setenv("TMPDIR", base.str().c_str(), 1);
    fs::path dir = AppPaths::tempDir();
    kv::test::writeFile(dir / "kova_parser.mp4", "screen");
    struct stat st {};
    bool ok = stat(dir.c_str(), &st) == 0 && (st.st_mode & 0777) == 0700 &&
              dir.filename().string().rfind(folderName(getpid(), ""), 0) == 0;
    std::string line = (ok ? "" : "!") + dir.string();
    if (write(out[1], line.data(), line.size()) != ssize_t(line.size())) _exit(3);
    close(out[1]);
    std::exit(0);  // runs the exit handlers, as a normal end of the program does
  }
  close(out[1]);
  std::string reported;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) reported.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(reported.empty());
  ASSERT_NE(reported[0], '!') << "folder not named after the process or not private: " << reported.substr(1);
  EXPECT_FALSE(fs::exists(reported)) << "removed at exit";
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live / "kova_cap_1.mp4"));
}

}  // namespace
