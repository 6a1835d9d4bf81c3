/*
 * Checks the exact log line prefix layout and that the logging macros reach the captured logger
 * with their level flag and printf-style formatting applied.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "recording_kit/KVLog.h"

TEST(KitLog, PrefixesAreExact) {
  struct Case {
    int flag;
    const char* tag;
    const char* expected;
  } cases[] = {
      {kv::log::kError, KOVA_TAG_OBJC, "[KOVA_OBJC Error] {start:12} "},
      {kv::log::kInfo, KOVA_TAG_IOS, "[KOVA_IOS Info ] {start:12} "},
      {kv::log::kDebug, KOVA_TAG_APP, "[KOVA_APP Debug] {start:12} "},
      {kv::log::kVerbose, KOVA_TAG_IOS, "[KOVA_IOS Verbo] {start:12} "},
  };
  // Level names fill five characters ("Info " is padded, "Verbose" is cut to "Verbo"), followed by
  // the function and line in braces and a trailing space.
  for (auto& c : cases) EXPECT_EQ(kv::kit::linePrefix(c.flag, c.tag, "start", 12), c.expected);
}

TEST(KitLog, LinesGoThroughTheFacilityWithTheirFlag) {
  kv::test::LogCapture cap;
  KVLOG_ERROR(KOVA_TAG_IOS, "%s: %s (%d)", "avio_open2", "Connection refused", -111);
  KVLOG_DEBUG(KOVA_TAG_OBJC, "100%% done");
  auto msgs = cap.logger()->messages();
  // The checks use the list read after flush.
  kv::log::flush();
  msgs = cap.logger()->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].flag, kv::log::kError);
  // Inside a gtest body the function name is TestBody. The line number is taken from the captured
  // message rather than hard-coded.
  EXPECT_EQ(msgs[0].text,
            "[KOVA_IOS Error] {TestBody:" + std::to_string(msgs[0].line) + "} avio_open2: Connection refused (-111)");
  EXPECT_EQ(msgs[1].flag, kv::log::kDebug);
  // "%%" in the format reaches the log as a single percent sign.
  EXPECT_NE(msgs[1].text.find("} 100% done"), std::string::npos);
}
