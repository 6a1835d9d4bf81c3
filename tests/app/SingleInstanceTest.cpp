// Starts of the real kova-recorder beside a running one: a second start
// without a URL brings the running window forward and ends; one with a URL
// hands it over and ends; of two started at the same moment only one keeps
// running; and connections to the hand-over socket that send nothing can
// neither end the running one nor keep a URL from arriving.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/AppProcess.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/TempDir.h"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(builtApp())) << builtApp();
    // One user's settings and runtime folder, shared by every start.
    env_ = appEnvironment(dir_.path(), {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"});
    // start() hands out references into it.
    started_.reserve(16);
  }
  void TearDown() override {
    for (auto& s : started_) stopApp(s);
  }

  AppProcess& start(const std::string& argument = "") {
    AppProcess s;
    EXPECT_TRUE(startApp(s, env_, argument));
    started_.push_back(std::move(s));
    return started_.back();
  }

  // Reads what every start wrote until done() holds or the limit passes.
  template <typename Done>
  bool readUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::vector<pollfd> fds;
      for (auto& s : started_)
        if (s.out >= 0) fds.push_back({s.out, POLLIN, 0});
      poll(fds.data(), fds.size(), 100);
      for (auto& s : started_) {
        char buf[4096];
        for (ssize_t n; s.out >= 0 && (n = read(s.out, buf, sizeof buf)) > 0;) s.log.append(buf, size_t(n));
      }
    }
    return true;
  }

  // Whether the process listens on a UNIX socket in the runtime folder (the
  // kernel's table of UNIX sockets, matched against the process's files).
  bool listensInRuntimeFolder(pid_t pid) const {
    std::set<std::string> listening;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, path;
      if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
      const bool accepting = std::stoul(flags, nullptr, 16) & 0x10000;  // __SO_ACCEPTCON
      if (accepting && path.starts_with((dir_ / "XDG_RUNTIME_DIR").string()))
        listening.insert("socket:[" + inode + "]");
    }
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code linkError;
      if (listening.count(fs::read_symlink(fd.path(), linkError).string())) return true;
    }
    return false;
  }

  TempDir dir_{"kvsingle"};
  std::vector<std::string> env_;
  std::vector<AppProcess> started_;
};

TEST_F(SingleInstanceTest, OfTwoStartedTogetherOneRunsAndTakesTheURLsOfALaterStart) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& s : started_) stopApp(s);
    started_.clear();
    start();
    start();
    // One hands its start over to the other and ends; the other is up.
    int status = -1;
    AppProcess* ended = nullptr;
    ASSERT_TRUE(readUntil(
        [&] {
          for (auto& s : started_)
            if (appEnded(s, &status)) ended = &s;
          return ended != nullptr;
        },
        std::chrono::seconds(60)))
        << started_[0].log << "\n----\n"
        << started_[1].log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ended->log;
    EXPECT_EQ(ended->log.find("App Launch"), std::string::npos) << "both opened a window";
    AppProcess& running = ended == &started_[0] ? started_[1] : started_[0];
    ASSERT_TRUE(
        readUntil([&] { return running.log.find("App Launch") != std::string::npos; }, std::chrono::seconds(60)))
        << running.log;
    EXPECT_TRUE(listensInRuntimeFolder(running.pid));

    const std::string url = "kova-test://callback/round" + std::to_string(round);
    AppProcess& third = start(url);
    ASSERT_TRUE(readUntil([&] { return appEnded(third, &status); }, std::chrono::seconds(30))) << third.log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the URL was not handed over\n" << third.log;
    EXPECT_EQ(third.log.find("App Launch"), std::string::npos) << "the third start opened a window of its own";
    ASSERT_TRUE(readUntil([&] { return running.log.find(url) != std::string::npos; }, std::chrono::seconds(30)))
        << running.log;
    EXPECT_EQ(running.log.find("hand-over socket"), std::string::npos) << running.log;
  }
}

// The soft limit of descriptors of a process, from /proc; nullopt when unknown.
std::optional<std::pair<std::string, std::string>> openFilesLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    if (fields >> soft >> hard) return std::make_pair(soft, hard);
  }
  return std::nullopt;
}

// A process of this user holding more connections to the hand-over socket
// than the usual 1024 descriptors, all silent: the running instance, which
// keeps the usual limit, lives on, and a URL handed over meanwhile still
// arrives.
TEST_F(SingleInstanceTest, IdleConnectionsNeitherEndTheRunningOneNorKeepAURLOut) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit too low";
  // Started with the usual soft limit, which it keeps (so its children, the
  // browser and other applications, get it too); this side needs more.
  rlimit usual = own;
  usual.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  AppProcess& first = start();
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? 4096 : own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(readUntil([&] { return first.log.find("App Launch") != std::string::npos; }, std::chrono::seconds(60)))
      << first.log;
  const auto limit = openFilesLimit(first.pid);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->first, "1024") << "the soft limit it started with was changed";

  std::string socketPath;
  for (const auto& entry : fs::directory_iterator(dir_ / "XDG_RUNTIME_DIR"))
    if (entry.path().extension() == ".sock") socketPath = entry.path().string();
  ASSERT_FALSE(socketPath.empty());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  std::vector<int> idle;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (idle.size() < 1100 && Clock::now() < until) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      idle.push_back(fd);
    } else {
      ::close(fd);
      poll(nullptr, 0, 2);  // the queue is full until the instance takes some
    }
  }
  EXPECT_EQ(idle.size(), 1100u);

  const std::string url = "kova-test://callback/despite-idle";
  AppProcess& second = start(url);
  int status = -1;
  ASSERT_TRUE(readUntil([&] { return appEnded(second, &status); }, std::chrono::seconds(30))) << second.log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << second.log;
  EXPECT_TRUE(readUntil([&] { return first.log.find(url) != std::string::npos; }, std::chrono::seconds(30)))
      << first.log;
  readUntil([] { return false; }, std::chrono::seconds(1));
  EXPECT_FALSE(appEnded(first, &status)) << first.log;
  EXPECT_EQ(first.log.find("Too many open files"), std::string::npos) << first.log;
  for (int fd : idle) ::close(fd);
}

// ---------------------------------------------------------------------------
// A second start without a URL on a real X display: the running window,
// minimised and without the keyboard, is shown again and gets it.

// The X side of the test: finds the program's window and reads its state.
class XSide {
 public:
  explicit XSide(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XSide() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

  // The 32-bit values of a window's property.
  std::vector<unsigned long> property(Window w, const char* name) const {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(dpy_, w, atom(name), 0, 64, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32)
      values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data) XFree(data);
    return values;
  }

  // The program's normal window: _NET_WM_PID is its process.
  Window windowOf(pid_t pid) const { return search(root(), pid); }

  bool viewable(Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  bool iconic(Window w) const {
    auto state = property(w, "WM_STATE");
    return !state.empty() && state[0] == IconicState;
  }
  // Whether the keyboard's focus is in w (w or one of its children).
  bool focused(Window w) const {
    Window focus = 0;
    int revert;
    XGetInputFocus(dpy_, &focus, &revert);
    for (Window f = focus; f && f != PointerRoot; f = parent(f))
      if (f == w) return true;
    return false;
  }
  bool windowManager() const { return !property(root(), "_NET_SUPPORTING_WM_CHECK").empty(); }

 private:
  Window parent(Window w) const {
    Window rootReturn, parentReturn, *children = nullptr;
    unsigned n;
    if (!XQueryTree(dpy_, w, &rootReturn, &parentReturn, &children, &n)) return 0;
    if (children) XFree(children);
    return parentReturn == rootReturn ? 0 : parentReturn;
  }
  Window search(Window w, pid_t pid) const {
    auto pids = property(w, "_NET_WM_PID");
    auto types = property(w, "_NET_WM_WINDOW_TYPE");
    if (!pids.empty() && pid_t(pids[0]) == pid && !types.empty() && types[0] == atom("_NET_WM_WINDOW_TYPE_NORMAL"))
      return w;
    Window rootReturn, parentReturn, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy_, w, &rootReturn, &parentReturn, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) found = search(children[i], pid);
      if (children) XFree(children);
    }
    return found;
  }

  Display* dpy_;
};

class SecondStartRaisesTest : public SingleInstanceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    display_ = std::make_unique<PrivateDisplay>(1280, 800);
    if (!display_->ok()) GTEST_SKIP() << "no Xvfb";
    // A real program on the display instead of the offscreen platform.
    for (auto& v : env_) {
      if (v.starts_with("QT_QPA_PLATFORM=")) v = "QT_QPA_PLATFORM=xcb";
      if (v.starts_with("DISPLAY=")) v.clear();
    }
    std::erase(env_, std::string());
    env_.push_back("DISPLAY=" + display_->display());
    x_ = std::make_unique<XSide>(display_->display());
    ASSERT_TRUE(x_->dpy());
    if (GetParam()) startWindowManager();
  }
  void TearDown() override {
    SingleInstanceTest::TearDown();
    stopApp(windowManager_);
    x_.reset();
    display_.reset();
  }

  // openbox, where it is installed (it is not needed otherwise).
  void startWindowManager() {
    std::vector<std::string> env = env_;
    env.push_back("HOME=" + (dir_.path() / "XDG_CONFIG_HOME").string());
    std::string path = "/usr/bin/openbox";
    if (!fs::exists(path)) GTEST_SKIP() << "no openbox here";
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string arg = "--sm-disable";
    char* argv[] = {path.data(), arg.data(), nullptr};
    ASSERT_EQ(posix_spawn(&windowManager_.pid, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!x_->windowManager() && Clock::now() < until) poll(nullptr, 0, 50);
    ASSERT_TRUE(x_->windowManager());
  }

  // What a window manager does when asked to minimise (ICCCM 4.1.4); without
  // one the test does it itself: the window unmapped and its WM_STATE iconic.
  void minimise(Window w) {
    if (x_->windowManager()) {
      XIconifyWindow(x_->dpy(), w, DefaultScreen(x_->dpy()));
    } else {
      const unsigned long state[2] = {IconicState, 0};
      const Atom wmState = x_->atom("WM_STATE");
      XChangeProperty(x_->dpy(), w, wmState, wmState, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(state), 2);
      XUnmapWindow(x_->dpy(), w);
    }
    XFlush(x_->dpy());
  }

  // A window of another program that has the keyboard.
  Window otherWindowWithFocus() {
    Window other = XCreateSimpleWindow(x_->dpy(), x_->root(), 50, 50, 300, 200, 0, 0, 0xffffff);
    XMapRaised(x_->dpy(), other);
    XSync(x_->dpy(), False);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!x_->viewable(other) && Clock::now() < until) poll(nullptr, 0, 20);
    XSetInputFocus(x_->dpy(), other, RevertToParent, CurrentTime);
    XSync(x_->dpy(), False);
    return other;
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return readUntil(
        [&] {
          XSync(x_->dpy(), False);
          return done();
        },
        limit);
  }

  std::unique_ptr<PrivateDisplay> display_;
  std::unique_ptr<XSide> x_;
  AppProcess windowManager_;
};

TEST_P(SecondStartRaisesTest, ASecondStartWithoutAURLBringsTheMinimisedWindowForwardAndEnds) {
  AppProcess& first = start();
  Window w = 0;
  ASSERT_TRUE(waitFor([&] { return (w = x_->windowOf(first.pid)) && x_->viewable(w); }, std::chrono::seconds(60)))
      << first.log;
  minimise(w);
  ASSERT_TRUE(waitFor([&] { return !x_->viewable(w) && x_->iconic(w); }, std::chrono::seconds(10)));
  // The program has seen it minimised.
  readUntil([] { return false; }, std::chrono::milliseconds(500));
  const Window other = otherWindowWithFocus();
  ASSERT_TRUE(waitFor([&] { return x_->focused(other); }, std::chrono::seconds(10)));

  AppProcess& second = start();
  int status = -1;
  ASSERT_TRUE(readUntil([&] { return appEnded(second, &status); }, std::chrono::seconds(30))) << second.log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << second.log;
  EXPECT_EQ(second.log.find("App Launch"), std::string::npos) << "the second start opened a window";

  // WM_STATE is the window manager's to change.
  const bool managed = x_->windowManager();
  EXPECT_TRUE(waitFor([&] { return x_->viewable(w) && !(managed && x_->iconic(w)) && x_->focused(w); },
                      std::chrono::seconds(10)))
      << "viewable " << x_->viewable(w) << ", iconic " << x_->iconic(w) << ", focused " << x_->focused(w);
  if (managed) {
    auto active = x_->property(x_->root(), "_NET_ACTIVE_WINDOW");
    EXPECT_TRUE(!active.empty() && Window(active[0]) == w);
  }
  EXPECT_FALSE(appEnded(first, &status)) << first.log;
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, SecondStartRaisesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "NoWindowManager"; });

}  // namespace
}  // namespace kv::test
