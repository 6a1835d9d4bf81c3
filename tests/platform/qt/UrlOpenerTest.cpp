#include "platform/qt/UrlOpener.h"

#include "ScriptedUrlOpener.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/GuiTest.h"

namespace {

using kv::qt::ScriptedUrlOpener;
using kv::qt::UrlOpener;
using namespace std::chrono_literals;

// The opener's answer for the scheme, which never comes within the call.
std::optional<bool> askCanOpen(UrlOpener& opener, const QString& scheme) {
  auto answer = std::make_shared<std::optional<bool>>();
  opener.canOpen(scheme, [answer](bool openable) { *answer = openable; });
  EXPECT_FALSE(answer->has_value()) << "answered within the call";
  kv::test::qtWaitUntil([&] { return answer->has_value(); }, 10s);
  return *answer;
}

// The children of this process that the kernel still lists (zombies among
// them), with their state letter.
std::vector<std::pair<pid_t, char>> childrenOfThisProcess() {
  std::vector<std::pair<pid_t, char>> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == getpid()) out.emplace_back(pid, state);
  }
  closedir(proc);
  return out;
}

TEST(UrlOpenerTest, SchemesThatAreNotSchemesAreNeverAskedFor) {
  UrlOpener opener;
  struct Case {
    QString scheme;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"http", true},
      {"HTTPS", true},
      {"file", true},
      {"", false},
      {"1abc", false},
      {"x y", false},
      {"a;rm -rf", false},
      {"--help", false},
      {QString(80, 'a'), false},
      // Well formed but registered nowhere: xdg-mime answers nothing (or is missing).
      {"kvrecorder-test-unregistered", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme.toStdString());
    EXPECT_EQ(askCanOpen(opener, c.scheme), c.expected);
  }
  EXPECT_FALSE(opener.open(QUrl()));
}

// The desktop's opener is a stand-in xdg-open found first in $PATH: it
// waits until the test lets it go, writes its environment and arguments,
// and ends with the status the test chose (or is killed).
class DesktopOpenerTest : public kv::test::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    bin = root().path() / "bin";
    std::filesystem::create_directories(bin);
    const std::string d = root().path().string();
    kv::test::writeFile(bin / "xdg-open",
                        "#!/bin/sh\n"
                        "i=0; while [ ! -e '" +
                            d +
                            "/go' ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\n"
                            "env > '" +
                            d + "/env.tmp' && mv '" + d + "/env.tmp' '" + d +
                            "/env'\n"
                            "printf '%s' \"$1\" > '" +
                            d +
                            "/args'\n"
                            "status=$(cat '" +
                            d +
                            "/status')\n"
                            "[ \"$status\" = killed ] && kill -KILL $$\n"
                            "exit $status\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // The handler query answers only once the test lets it.
    kv::test::writeFile(bin / "xdg-mime",
                        "#!/bin/sh\n"
                        "i=0; while [ ! -e '" +
                            d +
                            "/mime-go' ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\n"
                            "env > '" +
                            d + "/mime-env'\necho viewer.desktop\n");
    ::chmod((bin / "xdg-mime").c_str(), 0755);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    setenv("KOVA_API_KEY", "key-that-stays-here", 1);
    setenv("KOVA_API_SECRET", "secret-that-stays-here", 1);
    setenv("KV_OPENER_TEST_MARK", "passed-on", 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("KOVA_API_KEY");
    unsetenv("KOVA_API_SECRET");
    unsetenv("KV_OPENER_TEST_MARK");
    GuiTest::TearDown();
  }
  std::string read(const char* name) const {
    std::ifstream in(root().path() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path bin;
  std::string oldPath;
};

TEST_F(DesktopOpenerTest, TheAnswerComesFromTheOpenersExitLaterAndItsChildrenGetNoSecrets) {
  // The handler query runs off the GUI thread: the call returns while it
  // still waits, the event loop runs meanwhile, and its answer comes later.
  // It gets the environment without the secrets too.
  {
    auto answer = std::make_shared<std::optional<bool>>();
    UrlOpener().canOpen("kvviewer", [answer](bool openable) { *answer = openable; });
    kv::test::qtPump(300ms);
    EXPECT_FALSE(answer->has_value());
    kv::test::writeFile(root().path() / "mime-go", "");
    ASSERT_TRUE(kv::test::qtWaitUntil([&] { return answer->has_value(); }, 10s));
    EXPECT_TRUE(**answer);
    const std::string queried = read("mime-env");
    EXPECT_NE(queried.find("KV_OPENER_TEST_MARK=passed-on"), std::string::npos);
    EXPECT_EQ(queried.find("that-stays-here"), std::string::npos);
  }

  struct Case {
    const char* name;
    const char* status;
    bool runsPastTheSettleTime;  // the handler is let go only after the answer
    bool opened;
    const char* warning;  // logged once the handler ends late, nullptr for none
  } cases[] = {
      {"ends at once, opened", "0", false, true, nullptr},
      {"ends at once, no handler", "3", false, false, nullptr},
      {"ends at once, the handler failed", "4", false, false, nullptr},
      // A handler run in the foreground (no desktop launcher): a browser
      // that quits later with a failure has opened the link all the same,
      // and its failure is logged.
      {"runs on, then fails", "4", true, true, "(xdg-open: 4)"},
      {"runs on, then is killed", "killed", true, true, "signal 9"},
  };
  const auto mainThread = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"go", "env", "args"}) std::filesystem::remove(root().path() / name);
    kv::test::writeFile(root().path() / "status", c.status);
    kv::test::LogCapture log;
    auto answers = std::make_shared<std::vector<bool>>();
    // Held only by the completion: notes on which thread it is let go of,
    // and how many answers came before.
    struct Release {
      std::mutex mutex;
      std::optional<std::thread::id> thread;
      size_t answersBefore = 0;
      bool done() { return on().has_value(); }
      std::optional<std::thread::id> on() {
        std::lock_guard lock(mutex);
        return thread;
      }
    };
    auto release = std::make_shared<Release>();
    struct Witness {
      std::shared_ptr<Release> release;
      std::shared_ptr<std::vector<bool>> answers;
      ~Witness() {
        std::lock_guard lock(release->mutex);
        release->thread = std::this_thread::get_id();
        release->answersBefore = answers->size();
      }
    };
    {
      UrlOpener opener;
      EXPECT_TRUE(opener.open(QUrl("https://example.org/live?a=1"),
                              [answers, w = std::make_shared<Witness>(release, answers)](bool opened) {
                                answers->push_back(opened);
                              }));
    }
    if (c.runsPastTheSettleTime) {
      ASSERT_TRUE(kv::test::qtWaitUntil([&] { return !answers->empty(); }, UrlOpener::kOpenSettleTime + 10s));
      EXPECT_FALSE(std::filesystem::exists(root().path() / "args")) << "answered after the opener ended";
      // The completion and what it holds go on the GUI thread right after
      // the answer, while the handler still runs.
      EXPECT_TRUE(kv::test::qtWaitUntil([&] { return release->done(); }, 10s))
          << "the completion is kept while the handler runs";
      EXPECT_FALSE(std::filesystem::exists(root().path() / "args")) << "the opener ended before";
      kv::test::writeFile(root().path() / "go", "");
    } else {
      // Started, still running: open() did not wait for it.
      kv::test::qtPump(150ms);
      EXPECT_TRUE(answers->empty());
      kv::test::writeFile(root().path() / "go", "");
      ASSERT_TRUE(kv::test::qtWaitUntil([&] { return !answers->empty(); }));
      EXPECT_TRUE(kv::test::qtWaitUntil([&] { return release->done(); }, 10s));
    }
    EXPECT_EQ(*answers, std::vector<bool>{c.opened});
    EXPECT_EQ(release->on(), std::optional(mainThread)) << "let go of off the GUI thread";
    EXPECT_EQ(release->answersBefore, 1u) << "let go of before the answer";
    // The opener ends by itself, is reaped (no zombie stays), and its end
    // tells nothing more.
    ASSERT_TRUE(kv::test::qtWaitUntil([] { return childrenOfThisProcess().empty(); }, 10s))
        << "child left, state " << childrenOfThisProcess().front().second;
    auto lateWarnings = [&] {
      kv::log::flush();
      std::vector<std::string> out;
      for (const auto& m : log.messages())
        if (m.flag == kv::log::kWarning && m.text.find("after it had opened") != std::string::npos)
          out.push_back(m.text);
      return out;
    };
    if (c.warning) {
      ASSERT_TRUE(kv::test::qtWaitUntil([&] { return !lateWarnings().empty(); }, 10s))
          << "a late failure left no trace";
      EXPECT_NE(lateWarnings().front().find(c.warning), std::string::npos) << lateWarnings().front();
      EXPECT_NE(lateWarnings().front().find("https"), std::string::npos) << lateWarnings().front();
    }
    kv::test::qtPump(100ms);
    EXPECT_EQ(*answers, std::vector<bool>{c.opened});
    EXPECT_EQ(lateWarnings().size(), c.warning ? 1u : 0u);
    // Nothing of the address but its scheme is logged.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("example.org"), std::string::npos) << line;
    EXPECT_EQ(read("args"), "https://example.org/live?a=1");
    const std::string env = read("env");
    EXPECT_NE(env.find("KV_OPENER_TEST_MARK=passed-on"), std::string::npos);
    EXPECT_EQ(env.find("KOVA_API_KEY"), std::string::npos);
    EXPECT_EQ(env.find("KOVA_API_SECRET"), std::string::npos);
    EXPECT_EQ(env.find("that-stays-here"), std::string::npos);
  }

  // No opener at all, or no URL: false at once, and the answer says so too.
  setenv("PATH", (root().path() / "empty").c_str(), 1);
  for (const QUrl& url : {QUrl("https://example.org"), QUrl()}) {
    std::optional<bool> answer;
    EXPECT_FALSE(UrlOpener().open(url, [&](bool opened) { answer = opened; }));
    ASSERT_TRUE(kv::test::qtWaitUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
  }
  // Nor can a handler be asked for without xdg-mime.
  UrlOpener opener;
  EXPECT_EQ(askCanOpen(opener, "kvviewer"), false);
}

TEST(UrlOpenerTest, SharedOpenerCanBeReplacedAndRestored) {
  auto scripted = std::make_shared<ScriptedUrlOpener>(QStringList{"kovatv"});
  std::optional<kv::foundation::Backends::Override<std::shared_ptr<UrlOpener>>> replaced;
  replaced.emplace(UrlOpener::sharedSlot(), scripted);
  EXPECT_EQ(UrlOpener::shared(), scripted);
  EXPECT_EQ(askCanOpen(*UrlOpener::shared(), "kovatv"), true);
  EXPECT_EQ(askCanOpen(*UrlOpener::shared(), "https"), false);
  EXPECT_TRUE(UrlOpener::shared()->open(QUrl("kovatv://live/42")));
  scripted->setFailOpen(true);
  EXPECT_FALSE(UrlOpener::shared()->open(QUrl("https://example.org")));
  ASSERT_EQ(scripted->opened().size(), 1u);
  EXPECT_EQ(scripted->opened()[0], QUrl("kovatv://live/42"));

  replaced.reset();
  EXPECT_NE(UrlOpener::shared(), scripted);
  EXPECT_EQ(askCanOpen(*UrlOpener::shared(), "https"), true);
}

}  // namespace
