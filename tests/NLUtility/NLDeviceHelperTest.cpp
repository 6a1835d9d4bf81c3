/*
 * Tests NLObjectHelper and NLDeviceHelper against platform backends that can be overridden. The
 * device-kind test sets the main screen size and an idiom override, and the launcher test installs
 * a scripted launcher service. The process test points the process root at a temp directory laid
 * out like a process table. The Backends::Override objects are scoped, so each override ends with
 * its enclosing block or test; the final real-table check relies on this.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "NLUtility/NLDeviceHelper.h"
#include "TempDir.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/launcher/Launcher.h"

using kv::foundation::Backends;
using kv::foundation::DeviceInfo;
namespace fs = std::filesystem;

// 320x568 and 568x320 both count as Phone5, so orientation does not matter for that size. Sizes
// that match none of the four phones, such as 1024x768 and 1920x1080, leave every flag false.
TEST(NLObjectHelper, DeviceKindFollowsTheScreenAndIdiom) {
  struct Case {
    double w, h;
    bool p4, p5, p6, p6plus;
  } cases[] = {{1024, 768, false, false, false, false}, {320, 568, false, true, false, false},
               {568, 320, false, true, false, false},   {320, 480, true, false, false, false},
               {375, 667, false, false, true, false},   {736, 414, false, false, false, true},
               {1920, 1080, false, false, false, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    DeviceInfo::setMainScreenSize({c.w, c.h});
    EXPECT_EQ(NLObjectHelper::isPhone4(), c.p4);
    EXPECT_EQ(NLObjectHelper::isPhone5(), c.p5);
    EXPECT_EQ(NLObjectHelper::isPhone6(), c.p6);
    EXPECT_EQ(NLObjectHelper::isPhone6Plus(), c.p6plus);
  }
  // With the screen size cleared, isPad follows the idiom alone: false by default, and true once
  // the idiom override says pad.
  DeviceInfo::setMainScreenSize({});
  EXPECT_FALSE(NLObjectHelper::isPad());  // a desktop is no pad
  Backends::Override<DeviceInfo::Overrides> pad(DeviceInfo::overridesSlot(), {{"idiom", "pad"}});
  EXPECT_TRUE(NLObjectHelper::isPad());
}

// The helper calls go to whichever LauncherService is installed. A known id resolves to its name
// and an unknown one gives nullopt, this scripted service yields nullopt for running app
// identifiers, and an empty front-most id is returned as is.
TEST(NLDeviceHelper, AsksTheLauncherService) {
  auto scripted = std::make_shared<kv::launcher::ScriptedLauncherService>();
  scripted->frontMost = "firefox-esr";
  scripted->names = {{"firefox-esr", "Firefox-esr"}};
  Backends::Override<std::shared_ptr<kv::launcher::LauncherService>> installed(kv::launcher::serviceSlot(), scripted);
  EXPECT_EQ(NLDeviceHelper::frontMostAppIdentifier(), "firefox-esr");
  EXPECT_EQ(NLDeviceHelper::appNameByIdentifier("firefox-esr"), "Firefox-esr");
  EXPECT_FALSE(NLDeviceHelper::appNameByIdentifier("nothing").has_value());
  EXPECT_FALSE(NLDeviceHelper::runningAppIdentifiers().has_value());
  scripted->frontMost = "";
  EXPECT_EQ(NLDeviceHelper::frontMostAppIdentifier(), "");
}

// Only numeric directories with a comm file become entries, with the trailing newline stripped.
// They are listed highest ID first, 20, 3, 1, and each map has just ProcessID and ProcessName.
TEST(NLDeviceHelper, RunningProcessesListTheLastEntryFirstWithTwoKeys) {
  kv::test::TempDir proc("fakeproc");
  auto add = [&](const std::string& pid, const char* comm) {
    fs::create_directories(proc.path() / pid);
    if (comm) kv::test::writeFile(proc.path() / pid / "comm", std::string(comm) + "\n");
  };
  add("1", "systemd");
  add("20", "Xvfb");
  add("3", "kthreadd");
  // This directory has no comm file, so it must be skipped rather than make the whole list fail.
  add("7", nullptr);  // ended while the table was read
  // Non-numeric entries such as self are left out even though they have a comm file.
  add("self", "ignored");
  kv::test::writeFile(proc.path() / "uptime", "1 1\n");
  {
    Backends::Override<fs::path> root(kv::launcher::processRootSlot(), proc.path());
    auto list = NLDeviceHelper::runningProcesses();
    ASSERT_TRUE(list.has_value());
    std::vector<std::map<std::string, std::string>> expected{{{"ProcessID", "20"}, {"ProcessName", "Xvfb"}},
                                                             {{"ProcessID", "3"}, {"ProcessName", "kthreadd"}},
                                                             {{"ProcessID", "1"}, {"ProcessName", "systemd"}}};
    EXPECT_EQ(*list, expected);
  }
  {
    // A root that does not exist gives nullopt rather than an empty list.
    Backends::Override<fs::path> root(kv::launcher::processRootSlot(), proc.path() / "missing");
    EXPECT_FALSE(NLDeviceHelper::runningProcesses().has_value());
  }

  // Once the overrides have ended, the real process table must be readable and include this test
  // process's own PID.
  auto real = NLDeviceHelper::runningProcesses();
  ASSERT_TRUE(real.has_value());
  bool self = false;
  for (auto& p : *real) self = self || p.at("ProcessID") == std::to_string(getpid());
  EXPECT_TRUE(self);
}
