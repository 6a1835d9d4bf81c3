/*
 * Tests X11LauncherService against an X display with no window manager. The front-most app comes
 * from the root's _NET_ACTIVE_WINDOW, through that window's _NET_WM_PID, to the process's /proc
 * comm name. localizedName comes from the window class or from desktop entries chosen by LANG.
 * Cases cover missing or destroyed windows, several threads querying at once, an unreachable
 * display, paths escaping the app folder, and readProcessTable's sorted listing.
 */
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "PrivateDisplay.h"
#include "TempDir.h"
#include "platform/launcher/Launcher.h"

using kv::launcher::X11LauncherService;
namespace fs = std::filesystem;

namespace {

// Reads this process's name as the kernel records it, the identifier the service is expected to
// report.
std::string selfComm() {
  std::ifstream in("/proc/self/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// A top-level window of this process, and the root's _NET_ACTIVE_WINDOW set
// by hand: no window manager runs under Xvfb.
class ActiveWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If this check ends SetUp early, display_ stays null and TearDown does nothing.
    KV_REQUIRE_X_DISPLAY();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    root_ = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root_, 0, 0, 10, 10, 0, 0, 0);
    unsigned long pid = static_cast<unsigned long>(getpid());
    // Format 32 with one item: Xlib takes 32-bit property data as an array of long, hence the
    // unsigned long.
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    // The second field, the class "KvLauncherTest", is what localizedName is expected to return
    // for this process.
    XClassHint hint{const_cast<char*>("kvtest"), const_cast<char*>("KvLauncherTest")};
    XSetClassHint(display_, window_, &hint);
    bare_ = XCreateSimpleWindow(display_, root_, 0, 0, 10, 10, 0, 0, 0);  // no _NET_WM_PID
    // XSync makes the server apply the windows and properties before any query reads them.
    XSync(display_, False);
  }
  void TearDown() override {
    if (!display_) return;
    clearActive();
    XDestroyWindow(display_, window_);
    XDestroyWindow(display_, bare_);
    XCloseDisplay(display_);
  }
  void setActive(Window w) {
    unsigned long v = w;
    XChangeProperty(display_, root_, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&v), 1);
    XSync(display_, False);
  }
  void clearActive() {
    // Deleting the property models no active window at all, a case distinct from setting it to
    // None.
    XDeleteProperty(display_, root_, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False));
    XSync(display_, False);
  }

  Display* display_ = nullptr;
  Window root_ = 0, window_ = 0, bare_ = 0;
};

}  // namespace

TEST_F(ActiveWindowTest, FrontMostIsTheProcessBehindTheActiveWindow) {
  X11LauncherService service;
  setActive(window_);
  EXPECT_EQ(service.frontMostAppIdentifier(), selfComm());
  EXPECT_EQ(service.localizedName(selfComm()), "KvLauncherTest");
  auto running = service.runningAppIdentifiers();
  ASSERT_TRUE(running.has_value());
  // This process must appear exactly once among the running apps.
  EXPECT_EQ(std::count(running->begin(), running->end(), selfComm()), 1);
}

TEST_F(ActiveWindowTest, EmptyWhenNothingCanBeNamed) {
  X11LauncherService service;
  clearActive();
  EXPECT_EQ(service.frontMostAppIdentifier(), "");
  setActive(None);
  EXPECT_EQ(service.frontMostAppIdentifier(), "");
  setActive(bare_);  // a window without a process id
  EXPECT_EQ(service.frontMostAppIdentifier(), "");
  // A window that no longer exists must not end the process.
  Window gone = XCreateSimpleWindow(display_, root_, 0, 0, 1, 1, 0, 0, 0);
  XDestroyWindow(display_, gone);
  setActive(gone);
  EXPECT_EQ(service.frontMostAppIdentifier(), "");
  EXPECT_FALSE(service.localizedName("no-such-program-kv").has_value());
}

TEST_F(ActiveWindowTest, QueriesFromSeveralThreadsAtOnce) {
  setActive(window_);
  std::string expected = selfComm();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread makes its own service; 4 threads of 10 queries must all find this process, 40 in
    // total.
    threads.emplace_back([&] {
      X11LauncherService service;
      for (int i = 0; i < 10; ++i)
        if (service.frontMostAppIdentifier() == expected) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(X11Launcher, NoDisplayGivesEmptyAnswers) {
  // ":4999" names a display that is expected to be absent, so every query has nothing to connect
  // to.
  X11LauncherService service(":4999");
  EXPECT_EQ(service.frontMostAppIdentifier(), "");
  EXPECT_FALSE(service.runningAppIdentifiers().has_value());
  EXPECT_FALSE(service.localizedName("").has_value());
}

TEST(X11Launcher, NamesFromDesktopEntries) {
  kv::test::TempDir apps("kvapps");
  kv::test::writeFile(apps / "foo.desktop",
                      "[Desktop Entry]\nType=Application\nName=Foo App\nName[de]=Foo-Anwendung\nExec=foo %U\n"
                      "[Desktop Action new]\nName=New Window\n");
  kv::test::writeFile(apps / "org.example.Bar.desktop",
                      "# comment\n[Desktop Entry]\nName = Bar Player\nExec=\"/usr/bin/barprog\" --play %f\n");
  // Placed one folder above the apps folder, this file is reachable only as "../secret", which
  // must give nothing.
  kv::test::writeFile(apps.path().parent_path() / "secret.desktop", "[Desktop Entry]\nName=Outside\n");
  X11LauncherService service(":4999", "/proc", {apps.path()});
  // Name[de] wins under a de_DE locale. barprog is found through the Exec program's base name,
  // with quotes and the spaces around "=" handled. An id with no file, a path leaving the folder
  // and an empty id give nothing.
  struct Case {
    const char* lang;
    const char* id;
    std::optional<std::string> name;
  } cases[] = {
      {"C", "foo", "Foo App"},        {"de_DE.UTF-8", "foo", "Foo-Anwendung"}, {"C", "barprog", "Bar Player"},
      {"C", "nothing", std::nullopt}, {"C", "../secret", std::nullopt},        {"C", "", std::nullopt},
  };
  const char* oldLang = getenv("LANG");
  std::string saved = oldLang ? oldLang : "";
  // LC_ALL and LC_MESSAGES take precedence over LANG for the message locale, so they are cleared.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.id);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(service.localizedName(c.id), c.name);
  }
  // Puts LANG back as it was found, unset if it was unset.
  if (oldLang) {
    setenv("LANG", saved.c_str(), 1);
  } else {
    unsetenv("LANG");
  }
  fs::remove(apps.path().parent_path() / "secret.desktop");
}

TEST(ProcessTable, ListsThisProcessInAscendingOrder) {
  auto table = kv::launcher::readProcessTable();
  ASSERT_TRUE(table.has_value());
  // Entries must come sorted by ascending pid, with this process present under its comm name.
  EXPECT_TRUE(std::is_sorted(table->begin(), table->end(), [](auto& a, auto& b) { return a.pid < b.pid; }));
  bool found = false;
  for (auto& p : *table) found = found || (p.pid == getpid() && p.name == selfComm());
  EXPECT_TRUE(found);
  kv::test::TempDir empty("kvproc");
  // A folder without process entries gives no table at all, not an empty one.
  EXPECT_FALSE(kv::launcher::readProcessTable(empty.path()).has_value());
}
