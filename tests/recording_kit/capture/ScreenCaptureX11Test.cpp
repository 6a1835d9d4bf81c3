// Screen capture through the real X11 grabber, turned and unturned, on a
// private Xvfb whose root and one window have known colours.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <optional>

#include "CaptureTestSupport.h"
#include "platform/media/X11DisplayGrabber.h"
#include "tests/support/PrivateDisplay.h"

using capture_test::Colour;
using capture_test::pixelAt;
using capture_test::VersionSet;
using kv::media::PixelBuffer;

namespace {

// Splits a 0xRRGGBB value into bytes in blue, green, red, alpha order. For example, kRoot 0x102030
// gives {0x30, 0x20, 0x10, 0xFF}.
Colour bgra(unsigned long rgb) {
  return {static_cast<uint8_t>(rgb & 0xFF), static_cast<uint8_t>((rgb >> 8) & 0xFF),
          static_cast<uint8_t>((rgb >> 16) & 0xFF), 0xFF};
}

constexpr unsigned long kRoot = 0x102030;
constexpr unsigned long kWindow = 0xFF8000;

class ScreenCaptureX11 : public ::testing::Test {
 protected:
  // Starts a private 320x240 server, skipping the test if none is available, and paints through a
  // separate connection. The 40x30 override-redirect window is mapped before any grab. Each new
  // display source then opens an X11DisplayGrabber on the same display name.
  void SetUp() override {
    server_ = std::make_unique<kv::test::PrivateDisplay>(320, 240);
    if (!server_->ok()) GTEST_SKIP() << "no private Xvfb";
    painter_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(painter_, nullptr);
    Window root = DefaultRootWindow(painter_);
    XSetWindowBackground(painter_, root, kRoot);
    XClearWindow(painter_, root);
    // A 40 x 30 window in the top-left corner.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = kWindow;
    attrs.event_mask = StructureNotifyMask;
    Window win = XCreateWindow(painter_, root, 0, 0, 40, 30, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(painter_, win);
    XEvent ev;
    // Mapping is asynchronous, so the loop waits for MapNotify and ignores other structure events.
    // Without it a grab could miss the window.
    do {
      XWindowEvent(painter_, win, StructureNotifyMask, &ev);
    } while (ev.type != MapNotify);
    XSync(painter_, False);
    std::string name = server_->display();
    // The display name is copied into the lambda, so the factory does not read the fixture's
    // members.
    display_.emplace(kv::media::DisplaySource::factorySlot(), [name]() -> std::shared_ptr<kv::media::DisplaySource> {
      kv::media::X11DisplayGrabber::Options options;
      options.displayName = name;
      return kv::media::X11DisplayGrabber::open(options);
    });
  }
  void TearDown() override {
    // The factory override ends before the painter closes. The server itself goes with the
    // fixture's members afterwards.
    display_.reset();
    if (painter_) XCloseDisplay(painter_);
  }
  std::unique_ptr<kv::test::PrivateDisplay> server_;
  Display* painter_ = nullptr;
  std::optional<kv::foundation::Backends::Override<kv::media::DisplaySource::Factory>> display_;
};

}  // namespace

TEST_F(ScreenCaptureX11, UnturnedFramesShowTheScreenAsItIs) {
  auto capture = KVScreenCapture::captureWithOrientaion(0);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->size(), (KVSize{320, 240}));
  PixelBuffer frame = capture->createCurrentCapture();
  ASSERT_EQ(frame.width(), 320);
  ASSERT_EQ(frame.height(), 240);
  EXPECT_EQ(pixelAt(frame, 0, 0), bgra(kWindow));
  EXPECT_EQ(pixelAt(frame, 39, 29), bgra(kWindow));
  // The window covers x 0..39 and y 0..29, so (40, 29) is already root.
  EXPECT_EQ(pixelAt(frame, 40, 29), bgra(kRoot));
  EXPECT_EQ(pixelAt(frame, 319, 239), bgra(kRoot));
}

TEST_F(ScreenCaptureX11, TurnedFramesCarryTheWindowToItsNewCorner) {
  // Orientation 1 on a wide screen turns a quarter counter-clockwise: the
  // top-left corner goes to the bottom left.
  auto capture = KVScreenCapture::captureWithOrientaion(1);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->rotation(), 90);
  PixelBuffer frame = capture->createCurrentCapture();
  ASSERT_EQ(frame.width(), 240);
  ASSERT_EQ(frame.height(), 320);
  // A quarter turn counter-clockwise sends source (x, y) to (y, 319 - x). The window's x 0..39 and
  // y 0..29 becomes x 0..29 and y 280..319, and the pixels one past those edges are root.
  EXPECT_EQ(pixelAt(frame, 0, 319), bgra(kWindow));
  EXPECT_EQ(pixelAt(frame, 29, 280), bgra(kWindow));
  EXPECT_EQ(pixelAt(frame, 30, 280), bgra(kRoot));
  EXPECT_EQ(pixelAt(frame, 29, 279), bgra(kRoot));
  EXPECT_EQ(pixelAt(frame, 0, 0), bgra(kRoot));

  // The next frame follows a change of the screen.
  Window root = DefaultRootWindow(painter_);
  XSetWindowBackground(painter_, root, 0x00FF00);
  XClearWindow(painter_, root);
  // XSync makes sure the server has repainted the root before the next grab.
  XSync(painter_, False);
  frame = capture->createCurrentCapture();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(pixelAt(frame, 0, 0), bgra(0x00FF00));
  EXPECT_EQ(pixelAt(frame, 0, 319), bgra(kWindow));
}

// Below version 8 the frames keep the 320x240 layout with the window at (0, 0). The grabber still
// reports a 90 degree rotation, and players are told to turn by 270.
TEST_F(ScreenCaptureX11, BelowVersion8TheFramesStayUnturned) {
  VersionSet old("7.1");
  auto capture = KVScreenCapture::captureWithOrientaion(1);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->rotation(), 90);
  PixelBuffer frame = capture->createCurrentCapture();
  ASSERT_EQ(frame.width(), 320);
  EXPECT_EQ(pixelAt(frame, 0, 0), bgra(kWindow));
  EXPECT_EQ(KVScreenCapture::calcRotaionByOrientaion(1), 270);
}
