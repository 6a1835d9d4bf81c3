/*
 * Checks the formatter that turns a log message into one line of local time, file, function, level
 * letter, line number and text, and the static logging shortcuts that feed it. Each test pins the
 * time zone first, since the formatter prints the instant in the local zone.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "NLUtility/NLLog.h"
#include "TimeZone.h"

using kv::log::Message;

namespace {
// Builds a message at a fixed instant whose text holds printf and object placeholders, so the
// tests see that text passes through unformatted.
Message messageAt(int flag) {
  Message m;
  m.timestamp = newYearsWeekInstant();
  m.flag = flag;
  m.fileName = "NLStore";
  m.function = "objectForKey:";
  m.line = 32;
  m.text = "value 100%d %@ kept";
  return m;
}
}  // namespace

TEST(NXVLogFormatter, FormatsEveryLevelAtAFixedInstantWithTheCalendarYear) {
  ScopedTimeZone utc("UTC");
  struct Case {
    int flag;
    const char* letter;
  } cases[] = {{1, "E"}, {2, "W"}, {4, "I"}, {8, "D"}, {16, "V"}, {3, "V"}, {0, "V"}, {-1, "V"}};
  NXVLogFormatter formatter;
  for (auto& c : cases) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(formatter.formatLogMessage(messageAt(c.flag)),
              std::string("(2024-12-30 13:04:05:006) [NLStore objectForKey:][") + c.letter +
                  ":32]: value 100%d %@ kept");
  }
}

TEST(NXVLogFormatter, UsesTheLocalTimeZoneAndPadsMilliseconds) {
  ScopedTimeZone tokyo("Asia/Tokyo");  // UTC+9, no daylight saving
  auto t =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1704038399000LL));  // 2023-12-31 15:59:59.000 UTC
  EXPECT_EQ(NXVLogFormatter::dateString(t), "2024-01-01 00:59:59:000");
}

TEST(NLLog, OnlyErrorAndWarningShortcutsWriteVerbatimLines) {
  ScopedTimeZone utc("UTC");
  kv::test::LogCapture cap;
  cap.logger()->setFormatter(std::make_shared<NXVLogFormatter>());
  NLLog::info("info line", "f", "a/Info.mm", 1);
  NLLog::debug("debug line", "f", "a/Debug.mm", 2);
  NLLog::verbose("verbose line", "f", "a/Verbose.mm", 3);
  NLLog::error("disk 100%s full %d", "-[KTFoo bar:]", "/src/KTComm/KTFoo.mm", 41);
  NLLog::warn("careful", "warnFn", "Warn.cpp", 7);
  auto lines = cap.lines();
  // Info, debug and verbose write nothing; the file shown is the path's last component without
  // extension, so /src/KTComm/KTFoo.mm prints as KTFoo.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(") [KTFoo -[KTFoo bar:]][E:41]: disk 100%s full %d"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(") [Warn warnFn][W:7]: careful"), std::string::npos) << lines[1];
  for (auto& m : cap.messages()) {
    EXPECT_EQ(m.level, 3);
    EXPECT_EQ(m.context, 0);
    EXPECT_EQ(m.tag, "");
  }
}
