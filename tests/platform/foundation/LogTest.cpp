/*
 * Checks the logging front end through a captured logger. Messages reach it in order, carrying the
 * file's base name, function, line and flag, and a level mask drops flags below it. A synchronous
 * message is held before log returns. The tests also cover ConsoleLogger's fixed ANSI colours and
 * baseName's rules for folders, extensions and null.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "platform/foundation/Log.h"

using namespace kv::log;

namespace {
// Joins every message field into one line so a test can see exactly what the logger received.
class Upper : public Formatter {
 public:
  std::string format(const Message& m) override {
    return m.fileName + "|" + m.function + "|" + std::to_string(m.line) + "|" + std::to_string(m.flag) + "|" + m.text;
  }
};
}  // namespace

TEST(Log, MessagesCarryFileFunctionLineAndKeepTheirOrder) {
  kv::test::LogCapture cap;
  cap.logger()->setFormatter(std::make_shared<Upper>());
  log(true, kLevelVerbose, kInfo, 0, "/x/y/Some.File.mm", "doIt:with:", 42, nullptr, "first");
  // log does not format its text, so "%s" arrives as written; only logf formats its arguments.
  log(false, kLevelVerbose, kError, 0, "Other.cpp", "fn", 7, nullptr, "second 100%s");
  logf(true, kLevelVerbose, kDebug, "a/B.cpp", "g", 9, nullptr, "n=%d", 5);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Folders and the last extension go, so "Some.File.mm" keeps "Some.File"; kInfo, kError and
  // kDebug print as 4, 1 and 8.
  EXPECT_EQ(lines[0], "Some.File|doIt:with:|42|4|first");
  EXPECT_EQ(lines[1], "Other|fn|7|1|second 100%s");
  EXPECT_EQ(lines[2], "B|g|9|8|n=5");
}

TEST(Log, LevelMaskFiltersFlags) {
  kv::test::LogCapture cap;
  log(false, kLevelWarning, kInfo, 0, "F.cpp", "f", 1, nullptr, "info dropped");
  log(false, kLevelWarning, kWarning, 0, "F.cpp", "f", 1, nullptr, "warning kept");
  log(false, kLevelWarning, kError, 0, "F.cpp", "f", 1, nullptr, "error kept");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"warning kept", "error kept"}));
}

TEST(Log, SynchronousMessageIsWrittenBeforeLogReturns) {
  auto logger = std::make_shared<CaptureLogger>();
  addLogger(logger);
  // A false first argument makes this a synchronous message: the logger must hold it when log
  // returns, with no waiting.
  log(false, kLevelVerbose, kError, 0, "F.cpp", "f", 1, nullptr, "now");
  EXPECT_TRUE(logger->contains("now"));
  // Removes the logger so later tests don't write into it.
  removeLogger(logger);
}

TEST(ConsoleLogger, ColoursEachLevel) {
  struct Case {
    int flag;
    const char* colour;
  } cases[] = {
      {kError, "\x1b[31m"}, {kWarning, "\x1b[33m"}, {kInfo, "\x1b[32m"}, {kDebug, "\x1b[36m"}, {kVerbose, "\x1b[90m"}};
  for (auto& c : cases) EXPECT_STREQ(ConsoleLogger::colourFor(c.flag), c.colour) << c.flag;
  EXPECT_STREQ(ConsoleLogger::kReset, "\x1b[0m");
}

TEST(Log, BaseNameDropsFoldersAndExtension) {
  EXPECT_EQ(baseName("NLUtility/Store/NLStore.m"), "NLStore");
  EXPECT_EQ(baseName("plain"), "plain");
  // A leading dot is not treated as an extension, and null gives an empty name.
  EXPECT_EQ(baseName(".hidden"), ".hidden");
  EXPECT_EQ(baseName(nullptr), "");
}
