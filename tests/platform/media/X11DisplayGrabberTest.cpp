// The X11 grabber against a real X server: a private Xvfb per test, since
// these tests paint the root window, map windows and change the screen size.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#ifdef KV_HAVE_XRANDR
#include <X11/extensions/Xrandr.h>
#endif

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/media/X11DisplayGrabber.h"
#include "tests/support/PrivateDisplay.h"

using kv::media::FrameChange;
using kv::media::FrameView;
using kv::media::X11DisplayGrabber;
using Bgra = std::array<uint8_t, 4>;

namespace {

// The colour at (x, y); the fourth byte is padding in X11 and reads as 0xFF here.
Bgra at(const FrameView& v, int x, int y) {
  Bgra c;
  // Copies blue, green and red only, so whatever the server leaves in the fourth byte never
  // affects a comparison.
  std::memcpy(c.data(), v.pixel(x, y), 3);
  c[3] = 0xFF;
  return c;
}

// Splits 0xRRGGBB into bytes in memory order blue, green, red, so 0x123456 becomes {0x56, 0x34,
// 0x12, 0xFF}.
Bgra bgra(unsigned long rgb) {
  return {static_cast<uint8_t>(rgb & 0xFF), static_cast<uint8_t>((rgb >> 8) & 0xFF),
          static_cast<uint8_t>((rgb >> 16) & 0xFF), 0xFF};
}

// A client of the test that paints on the private display.
class Painter {
 public:
  // Opens a connection of its own to the named display; ok() reports whether that worked, and the
  // destructor closes it only if it did.
  explicit Painter(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  ~Painter() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  void paintRoot(unsigned long rgb) {
    Window root = DefaultRootWindow(display_);
    XSetWindowBackground(display_, root, rgb);
    XClearWindow(display_, root);
    // XSync waits until the server has processed the repaint, so a grab made right after sees the
    // new colour.
    XSync(display_, False);
  }

  Window showWindow(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes attrs{};
    // override_redirect keeps a window manager from moving or decorating the window, so it lands
    // exactly at (x, y) with size w x h.
    attrs.override_redirect = True;
    attrs.background_pixel = rgb;
    attrs.event_mask = StructureNotifyMask;
    Window win = XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(display_, win);
    XEvent ev;
    // Reads this window's structure events until MapNotify, so the window is on screen before any
    // grab.
    do {
      XWindowEvent(display_, win, StructureNotifyMask, &ev);
    } while (ev.type != MapNotify);
    XSync(display_, False);
    return win;
  }

  void recolour(Window win, unsigned long rgb) {
    XSetWindowBackground(display_, win, rgb);
    // Setting the background alone does not repaint; clearing the window redraws it in the new
    // colour.
    XClearWindow(display_, win);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

struct Mode {
  const char* name;
  bool sharedMemory;
};

class X11Grab : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kv::test::PrivateDisplay>(320, 240);
    // Without Xvfb each parameterised test is skipped rather than failed.
    if (!server_->ok()) GTEST_SKIP() << "no private Xvfb";
    painter_ = std::make_unique<Painter>(server_->display());
    ASSERT_TRUE(painter_->ok());
  }
  // The test parameter picks shared memory or plain GetImage, and watchResizes decides whether the
  // grabber follows screen size events.
  std::unique_ptr<X11DisplayGrabber> openGrabber(bool watchResizes = true) {
    X11DisplayGrabber::Options options;
    options.displayName = server_->display();
    options.useSharedMemory = GetParam().sharedMemory;
    options.watchResizes = watchResizes;
    return X11DisplayGrabber::open(options);
  }
  std::unique_ptr<kv::test::PrivateDisplay> server_;
  std::unique_ptr<Painter> painter_;
};

}  // namespace

TEST_P(X11Grab, ReadsTheRootColourAndAMappedWindowAsBgra) {
  painter_->paintRoot(0x123456);
  Window win = painter_->showWindow(40, 30, 50, 20, 0xAABBCC);
  auto grabber = openGrabber();
  ASSERT_TRUE(grabber);
  int w = 0, h = 0;
  ASSERT_TRUE(grabber->size(&w, &h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);

  FrameView frame;
  ASSERT_TRUE(grabber->grab(&frame));
  EXPECT_EQ(grabber->usesSharedMemory(), GetParam().sharedMemory);
  ASSERT_EQ(frame.width, 320);
  ASSERT_EQ(frame.height, 240);
  EXPECT_GE(frame.stride, 320 * 4);
  EXPECT_EQ(at(frame, 0, 0), bgra(0x123456));
  EXPECT_EQ(at(frame, 319, 239), bgra(0x123456));
  // The window covers x 40..89 and y 30..49, so (39, 30), (90, 49) and (89, 50) must still show
  // the root colour.
  EXPECT_EQ(at(frame, 39, 30), bgra(0x123456));
  EXPECT_EQ(at(frame, 40, 30), bgra(0xAABBCC));
  EXPECT_EQ(at(frame, 89, 49), bgra(0xAABBCC));
  EXPECT_EQ(at(frame, 90, 49), bgra(0x123456));
  EXPECT_EQ(at(frame, 89, 50), bgra(0x123456));

  // The next grab shows what changed since.
  painter_->recolour(win, 0x00FF7F);
  XMoveWindow(painter_->display(), win, 200, 100);
  XSync(painter_->display(), False);
  painter_->paintRoot(0x202020);
  ASSERT_TRUE(grabber->grab(&frame));
  // The old spot now shows the new root colour, while the moved, recoloured window spans (200,
  // 100) to (249, 119).
  EXPECT_EQ(at(frame, 40, 30), bgra(0x202020));
  EXPECT_EQ(at(frame, 200, 100), bgra(0x00FF7F));
  EXPECT_EQ(at(frame, 249, 119), bgra(0x00FF7F));
}

#ifdef KV_HAVE_XRANDR
namespace {
// Xvfb can shrink its screen and grow it back up to the size it started with.
bool resizeScreen(Display* d, int w, int h) {
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  if (!res) return false;
  for (int i = 0; i < res->ncrtc; ++i)
    XRRSetCrtcConfig(d, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  XRRFreeScreenResources(res);
  // The last two arguments are the physical size in millimetres, here a quarter of the pixel
  // counts.
  XRRSetScreenSize(d, root, w, h, w / 4, h / 4);
  XSync(d, False);
  XWindowAttributes a{};
  XGetWindowAttributes(d, root, &a);
  // Success is judged by reading back the root window's size, not by the calls' return values.
  return a.width == w && a.height == h;
}
}  // namespace

TEST_P(X11Grab, AScreenThatShrinksFailsOneFrameThenIsFollowed) {
  painter_->paintRoot(0x336699);
  // Without the resize events, only the X error of the next grab tells.
  auto grabber = openGrabber(false);
  ASSERT_TRUE(grabber);
  FrameView frame;
  ASSERT_TRUE(grabber->grab(&frame));
  ASSERT_TRUE(resizeScreen(painter_->display(), 200, 150));

  EXPECT_FALSE(grabber->grab(&frame));  // the X error fails the frame, the process goes on
  // One failed grab is enough; the very next one succeeds at the new 200x150 size.
  ASSERT_TRUE(grabber->grab(&frame));
  EXPECT_EQ(frame.width, 200);
  EXPECT_EQ(frame.height, 150);
  // Repaints after the resize so the far corner (199, 149) of the smaller root holds a known
  // colour.
  painter_->paintRoot(0x336699);
  ASSERT_TRUE(grabber->grab(&frame));
  EXPECT_EQ(at(frame, 199, 149), bgra(0x336699));
}

TEST_P(X11Grab, AScreenThatGrowsIsFollowedFromItsEvents) {
  // Shrinking before open makes the grabber start at 160x120 and then follow a growth back to
  // 320x240, the size Xvfb started with.
  ASSERT_TRUE(resizeScreen(painter_->display(), 160, 120));
  auto grabber = openGrabber();
  ASSERT_TRUE(grabber);
  FrameView frame;
  ASSERT_TRUE(grabber->grab(&frame));
  ASSERT_EQ(frame.width, 160);
  ASSERT_TRUE(resizeScreen(painter_->display(), 320, 240));
  painter_->paintRoot(0x0A0B0C);
  // The size event may take a moment to arrive; no frame may fail meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    // Every grab in the wait must succeed; the loop stops at the first 320-wide frame or after 10
    // seconds, polling every 10 ms.
    ASSERT_TRUE(grabber->grab(&frame));
    if (frame.width == 320) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(frame.width, 320);
  ASSERT_EQ(frame.height, 240);
  EXPECT_EQ(at(frame, 319, 239), bgra(0x0A0B0C));
  int w = 0, h = 0;
  ASSERT_TRUE(grabber->size(&w, &h));
  EXPECT_EQ(w, 320);
}
#endif

// Each parameterised test runs once per mode, and the test name ends in the mode's name.
INSTANTIATE_TEST_SUITE_P(Modes, X11Grab, ::testing::Values(Mode{"SharedMemory", true}, Mode{"GetImage", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(X11GrabOpen, NoDisplayGivesNoGrabber) {
  X11DisplayGrabber::Options options;
  options.displayName = ":4093";  // nothing listens there
  EXPECT_EQ(X11DisplayGrabber::open(options), nullptr);
}

TEST(X11GrabChanges, ReadsOnlyTheRowsThatChangedAndNothingOfAStillScreen) {
  kv::test::PrivateDisplay server(320, 240);
  if (!server.ok()) GTEST_SKIP() << "no private Xvfb";
  Painter painter(server.display());
  ASSERT_TRUE(painter.ok());
  painter.paintRoot(0x123456);
  Window win = painter.showWindow(40, 100, 50, 20, 0xAABBCC);
  X11DisplayGrabber::Options options;
  options.displayName = server.display();
  auto grabber = X11DisplayGrabber::open(options);
  ASSERT_TRUE(grabber);
  // Change reports depend on XDamage; without it the test is skipped.
  if (!grabber->watchesDamage()) GTEST_SKIP() << "the server has no XDamage";

  FrameView frame;
  FrameChange change;
  ASSERT_TRUE(grabber->grabChanges(&frame, &change));
  // The first report covers the whole screen, and the second, with nothing repainted, reports no
  // change.
  EXPECT_TRUE(change.whole);
  ASSERT_TRUE(grabber->grabChanges(&frame, &change));
  EXPECT_TRUE(change.none());
  // Even a no-change report leaves the complete picture in frame, not just changed rows.
  EXPECT_EQ(at(frame, 45, 105), bgra(0xAABBCC));  // the picture is still all there

  // A window's change counts: rows around it, not the whole screen.
  painter.recolour(win, 0x00FF7F);
  ASSERT_TRUE(grabber->grabChanges(&frame, &change));
  EXPECT_FALSE(change.whole);
  // The window covers rows 100 to 119, with bottom one past the last row, so the band must include
  // at least that yet stay narrower than the 240-row screen.
  EXPECT_LE(change.top, 100);
  EXPECT_GE(change.bottom, 120);
  EXPECT_LT(change.bottom - change.top, 240);
  EXPECT_EQ(at(frame, 45, 105), bgra(0x00FF7F));
  EXPECT_EQ(at(frame, 0, 0), bgra(0x123456));
  EXPECT_EQ(at(frame, 319, 239), bgra(0x123456));
  ASSERT_TRUE(grabber->grabChanges(&frame, &change));
  EXPECT_TRUE(change.none());

  painter.paintRoot(0x202020);
  ASSERT_TRUE(grabber->grabChanges(&frame, &change));
  // A root repaint may be reported as whole or as the full band from 0 to 240.
  EXPECT_TRUE(change.whole || (change.top == 0 && change.bottom == 240));
  EXPECT_EQ(at(frame, 0, 0), bgra(0x202020));
  EXPECT_EQ(at(frame, 319, 239), bgra(0x202020));
  // The window stays above the root, so (45, 105) keeps 0x00FF7F.
  EXPECT_EQ(at(frame, 45, 105), bgra(0x00FF7F));

  // A plain grab in between leaves the next change report whole or wider, never short.
  ASSERT_TRUE(grabber->grab(&frame));
  painter.recolour(win, 0x0000FF);
  ASSERT_TRUE(grabber->grabChanges(&frame, &change));
  EXPECT_TRUE(change.whole || (change.top <= 100 && change.bottom >= 120));
  EXPECT_EQ(at(frame, 45, 105), bgra(0x0000FF));
}
