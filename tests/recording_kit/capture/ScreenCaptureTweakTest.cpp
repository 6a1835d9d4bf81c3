// The render-server path: this process sees a jailbroken device with the
// companion library, decided once before the first grabber.
#include <gtest/gtest.h>

#include <filesystem>

#include "CaptureTestSupport.h"
#include "recording_kit/KVHelper.h"
#include "recording_kit/KovaKit.h"
#include "tests/support/TempDir.h"

using namespace capture_test;  // the capture tests' own helpers, all of them
using kv::foundation::Backends;
using kv::media::PixelBuffer;
using kv::media::SyntheticSurface;

namespace {

// Builds a root holding the app-folder marker and the companion library and points the root prefix
// at it before any test. The once-only path decision therefore sees them when the first grabber is
// built. The objects live on the heap so they last for the whole suite and end together in
// TearDownTestSuite.
class RenderServerPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new kv::test::TempDir("kvjb");
    std::filesystem::create_directories(root_->path() / "Applications/Cydia.app");
    std::filesystem::create_directories(root_->path() / "Library/MobileSubstrate/DynamicLibraries");
    kv::test::writeFile(root_->path() / "Library/MobileSubstrate/DynamicLibraries/Kova.dylib", "library");
    rootOverride_ = new Backends::Override<std::string>(KVHelper::rootPrefixSlot(), root_->str());
    // The render server keeps its display for the whole process: one surface.
    surface_ = new std::shared_ptr<SyntheticSurface>(std::make_shared<SyntheticSurface>(6, 4));
  }
  static void TearDownTestSuite() {
    // The override goes first, so the root prefix stops naming the folder before the folder itself
    // is removed.
    delete rootOverride_;
    delete root_;
    delete surface_;
  }
  SyntheticSurface& surface() { return **surface_; }
  static kv::test::TempDir* root_;
  static Backends::Override<std::string>* rootOverride_;
  static std::shared_ptr<SyntheticSurface>* surface_;
};
kv::test::TempDir* RenderServerPath::root_ = nullptr;
Backends::Override<std::string>* RenderServerPath::rootOverride_ = nullptr;
std::shared_ptr<SyntheticSurface>* RenderServerPath::surface_ = nullptr;

}  // namespace

// On this path, orientation 4 turns the 6x4 display even at version 7.0. The source's top-left
// lands at (3, 0), the top-right corner of the 4x6 frame.
TEST_F(RenderServerPath, IsChosenOnceAndTurnsFramesEvenBelowVersion8) {
  SurfaceInstalled installed(*surface_);
  VersionSet old("7.0");
  auto capture = KVScreenCapture::captureWithOrientaion(4);
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->useJailbreakTweak());
  ASSERT_NE(capture->ciContext(), nullptr);
  EXPECT_EQ(capture->size(), (KVSize{4, 6}));
  PixelBuffer frame = capture->createCurrentCapture();
  ASSERT_FALSE(frame.empty());
  EXPECT_TRUE(framePixelsFollowTransform(*capture, frame, 6, 4, surface().frameCount()));
  EXPECT_EQ(pixelAt(frame, 3, 0), SyntheticSurface::kTopLeft);

  // Decided once: a later change of the files does not change the path.
  Backends::Override<std::string> elsewhere(KVHelper::rootPrefixSlot(), "/nonexistent");
  // The decision still answers yes under a root without any marks.
  EXPECT_TRUE(KovaKit::_useJailbrokenTweak());
}

// Two grabbers read the one shared surface, and each grab advances its frame count.
TEST_F(RenderServerPath, GrabbersShareTheKitSurfaceWhichFollowsTheDisplay) {
  SurfaceInstalled installed(*surface_);
  auto turned = KVScreenCapture::captureWithOrientaion(3);
  auto plain = KVScreenCapture::captureWithOrientaion(0);
  ASSERT_TRUE(turned);
  ASSERT_TRUE(plain);
  PixelBuffer a = turned->createCurrentCapture();
  EXPECT_TRUE(framePixelsFollowTransform(*turned, a, 6, 4, surface().frameCount()));
  PixelBuffer b = plain->createCurrentCapture();
  EXPECT_TRUE(framePixelsFollowTransform(*plain, b, 6, 4, surface().frameCount()));
  // Frames are copies: a later grab does not change an earlier frame.
  EXPECT_EQ(pixelAt(a, 5, 3), SyntheticSurface::kTopLeft);
  // Frame a was turned 180 degrees one frame earlier, so target (2, 2) shows source (6-1-2, 4-1-2)
  // = (3, 1) of frame count - 1.
  EXPECT_EQ(pixelAt(a, 2, 2), SyntheticSurface::expectedPixel(3, 1, 6, 4, surface().frameCount() - 1));

  surface().resize(3, 2);
  PixelBuffer c = plain->createCurrentCapture();
  ASSERT_EQ(c.width(), 6);
  EXPECT_EQ(pixelAt(c, 2, 1), SyntheticSurface::kBottomRight);
  // The 3x2 display fills only the top-left of the 6-wide frame, and column 3 is opaque black.
  EXPECT_EQ(pixelAt(c, 3, 1), (Colour{0, 0, 0, 0xFF}));
  // The surface is shared by the whole suite, so its size is restored for later tests.
  surface().resize(6, 4);

  surface().failNext(1);
  EXPECT_TRUE(plain->createCurrentCapture().empty());
  EXPECT_FALSE(plain->createCurrentCapture().empty());
}
