#include "platform/qt/UrlOpener.h"

#include "ScriptedUrlOpener.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/TempDir.h"
#include "tests/support/qt/GuiTest.h"

namespace {

using kv::qt::ScriptedUrlOpener;
using kv::qt::UrlOpener;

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
    EXPECT_EQ(opener.canOpen(c.scheme), c.expected);
  }
  EXPECT_FALSE(opener.open(QUrl()));
}

// The desktop's opener is a stand-in xdg-open found first in $PATH: it
// waits until the test lets it go, writes its environment and arguments,
// and ends with the status the test chose.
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
                            "exit $(cat '" +
                            d + "/status')\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    kv::test::writeFile(bin / "xdg-mime", "#!/bin/sh\nenv > '" + d + "/mime-env'\necho viewer.desktop\n");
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
  // The handler query gets the environment without the secrets too.
  EXPECT_TRUE(UrlOpener().canOpen("kvviewer"));
  const std::string queried = read("mime-env");
  EXPECT_NE(queried.find("KV_OPENER_TEST_MARK=passed-on"), std::string::npos);
  EXPECT_EQ(queried.find("that-stays-here"), std::string::npos);

  struct Case {
    int status;
    bool opened;
  } cases[] = {{0, true}, {3, false}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove(root().path() / "go");
    std::filesystem::remove(root().path() / "env");
    kv::test::writeFile(root().path() / "status", std::to_string(c.status));
    std::optional<bool> answer;
    UrlOpener opener;
    EXPECT_TRUE(opener.open(QUrl("https://example.org/live?a=1"), [&](bool opened) { answer = opened; }));
    // Started, still running: open() did not wait for it.
    kv::test::qtPump(std::chrono::milliseconds(150));
    EXPECT_FALSE(answer.has_value());
    kv::test::writeFile(root().path() / "go", "");
    ASSERT_TRUE(kv::test::qtWaitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.opened);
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
}

TEST(UrlOpenerTest, SharedOpenerCanBeReplacedAndRestored) {
  auto scripted = std::make_shared<ScriptedUrlOpener>(QStringList{"kovatv"});
  std::optional<kv::foundation::Backends::Override<std::shared_ptr<UrlOpener>>> replaced;
  replaced.emplace(UrlOpener::sharedSlot(), scripted);
  EXPECT_EQ(UrlOpener::shared(), scripted);
  EXPECT_TRUE(UrlOpener::shared()->canOpen("kovatv"));
  EXPECT_FALSE(UrlOpener::shared()->canOpen("https"));
  EXPECT_TRUE(UrlOpener::shared()->open(QUrl("kovatv://live/42")));
  scripted->setFailOpen(true);
  EXPECT_FALSE(UrlOpener::shared()->open(QUrl("https://example.org")));
  ASSERT_EQ(scripted->opened().size(), 1u);
  EXPECT_EQ(scripted->opened()[0], QUrl("kovatv://live/42"));

  replaced.reset();
  EXPECT_NE(UrlOpener::shared(), scripted);
  EXPECT_TRUE(UrlOpener::shared()->canOpen("https"));
}

}  // namespace
