/*
 * Exercises KVScreenCapture on its frame-buffer path against a SyntheticSurface installed as every
 * new display source. It checks frame size, rotation and transform per orientation, the rotation a
 * player needs, version gating of turning and the cases where creation fails. It also covers frame
 * contents across grabs, failures and resizes, and incremental conversion to I420 pictures. Each
 * ScreenCapture-fixture test first pins the once-only render-server probe to "no" against an empty
 * root. Displays, versions and root prefixes are set by scoped overrides, so each ends with its
 * block or test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "CaptureTestSupport.h"
#include "platform/media/FrameConverter.h"
#include "recording_kit/KVHelper.h"
#include "recording_kit/KovaKit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

using namespace capture_test;  // the capture tests' own helpers, all of them
using kv::foundation::Backends;
using kv::media::PixelBuffer;
using kv::media::SyntheticSurface;

namespace {

// This process captures through the frame buffer: the once-only probe is
// answered against an empty root before any grabber asks.
void pinFrameBufferPath() {
  // The lambda runs only on the first call in the process. The empty root and its override die
  // with it, but the probe's answer outlives them, so later root overrides in this file cannot
  // move grabbers onto the render-server path.
  static bool pinned = [] {
    kv::test::TempDir empty("kvprobe");
    Backends::Override<std::string> root(KVHelper::rootPrefixSlot(), empty.str());
    return !KovaKit::_useJailbrokenTweak();
  }();
  // If the probe had answered yes, every grabber in this process would take the render-server
  // path. A fatal failure here stops the test before its body runs.
  ASSERT_TRUE(pinned);
}

class ScreenCapture : public ::testing::Test {
 protected:
  void SetUp() override { pinFrameBufferPath(); }
};

// Corners are numbered as in OrientationCase: an odd number picks the right column and 2 or 3
// picks the bottom row. For example, corner 3 on a 6x4 frame gives (5, 3).
std::pair<int, int> cornerPosition(int corner, int w, int h) {
  return {corner % 2 ? w - 1 : 0, corner / 2 ? h - 1 : 0};
}

}  // namespace

// One row of the orientation table: the display size and the requested orientation, then what the
// grabber must report and deliver. originMapsTo is where the grabber's transform sends (0, 0),
// with the origin at the bottom left.
struct OrientationCase {
  int fbWidth, fbHeight, orientation;
  int width, height;  // of the delivered frames
  int rotation;       // degrees, counter-clockwise
  int deliveredOrientation;
  int topLeftLandsAt;  // corner of the frame: 0 TL, 1 TR, 2 BL, 3 BR
  KVPoint originMapsTo;
};

class OrientationTable : public ScreenCapture, public ::testing::WithParamInterface<OrientationCase> {};

TEST_P(OrientationTable, SizeRotationAndWhereTheCornersLand) {
  const OrientationCase c = GetParam();
  auto surface = std::make_shared<SyntheticSurface>(c.fbWidth, c.fbHeight);
  SurfaceInstalled installed(surface);
  auto capture = KVScreenCapture::captureWithOrientaion(c.orientation);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->originalSize(), (KVSize{double(c.fbWidth), double(c.fbHeight)}));
  // The display's own orientation is 2 whenever width >= height, so a square display counts as
  // wide.
  EXPECT_EQ(capture->originalOrientaion(), c.fbWidth >= c.fbHeight ? 2 : 1);
  EXPECT_EQ(capture->size(), (KVSize{double(c.width), double(c.height)}));
  EXPECT_EQ(capture->rotation(), c.rotation);
  EXPECT_EQ(capture->orientation(), c.deliveredOrientation);
  // At the default platform version a turning context exists exactly when the rotation is nonzero.
  EXPECT_EQ(capture->ciContext() != nullptr, c.rotation != 0);
  EXPECT_FALSE(capture->useJailbreakTweak());
  EXPECT_EQ(capture->attributes().pixelFormatType, 0x42475241u);
  // Example: a 6x4 display at orientation 1 turns a quarter counter-clockwise into a 4x6 frame.
  // (0, 0) then lands at (4, 0), the bottom-right corner measured from the bottom left.
  KVPoint origin = capture->transform().apply({0, 0});
  EXPECT_DOUBLE_EQ(origin.x, c.originMapsTo.x);
  EXPECT_DOUBLE_EQ(origin.y, c.originMapsTo.y);

  PixelBuffer frame = capture->createCurrentCapture();
  ASSERT_FALSE(frame.empty());
  ASSERT_EQ(frame.width(), c.width);
  ASSERT_EQ(frame.height(), c.height);
  // Only the corner holding the source's top-left colour is checked for every row, whatever its
  // size.
  auto [x, y] = cornerPosition(c.topLeftLandsAt, c.width, c.height);
  EXPECT_EQ(pixelAt(frame, x, y), SyntheticSurface::kTopLeft);
  // The full check walks every source pixel, so it runs only on surfaces of at most 64 pixels.
  // frameCount() right after the grab is the number of the frame just taken.
  if (c.fbWidth * c.fbHeight <= 64) {
    EXPECT_TRUE(framePixelsFollowTransform(*capture, frame, c.fbWidth, c.fbHeight, surface->frameCount()));
  }
}

// Example row {4, 6, 2, 6, 4, -90, 2, 1, {0, 4}}: a tall display at orientation 2 delivers 6x4
// frames turned -90 degrees. The source's top-left lands in the top-right corner and (0, 0) maps
// to (0, 4).
INSTANTIATE_TEST_SUITE_P(
    Orientations, OrientationTable,
    ::testing::Values(
        // A display wider than tall.
        OrientationCase{6, 4, 0, 6, 4, 0, 2, 0, {0, 0}}, OrientationCase{6, 4, 1, 4, 6, 90, 1, 2, {4, 0}},
        OrientationCase{6, 4, 2, 6, 4, 0, 2, 0, {0, 0}}, OrientationCase{6, 4, 3, 6, 4, 180, 3, 3, {6, 4}},
        OrientationCase{6, 4, 4, 4, 6, -90, 4, 1, {0, 6}},
        // Taller than wide.
        OrientationCase{4, 6, 0, 4, 6, 0, 1, 0, {0, 0}}, OrientationCase{4, 6, 1, 4, 6, 0, 1, 0, {0, 0}},
        OrientationCase{4, 6, 2, 6, 4, -90, 2, 1, {0, 4}}, OrientationCase{4, 6, 3, 6, 4, 90, 3, 2, {6, 0}},
        OrientationCase{4, 6, 4, 4, 6, 180, 4, 3, {4, 6}},
        // Square counts as wide.
        OrientationCase{5, 5, 1, 5, 5, 90, 1, 2, {5, 0}}, OrientationCase{5, 5, 2, 5, 5, 0, 2, 0, {0, 0}},
        // A phone-sized frame buffer.
        OrientationCase{640, 1136, 2, 1136, 640, -90, 2, 1, {0, 640}},
        OrientationCase{640, 1136, 4, 640, 1136, 180, 4, 3, {640, 1136}}));

// The expected degrees undo the capture's own turn. For a wide display, orientation 1 turns frames
// 90, so a player needs 270; -90 needs 90; 180 stays 180. An orientation outside 0..4, such as 7,
// gives 0.
TEST_F(ScreenCapture, CalcRotationTellsPlayersHowToTurnAnUnturnedRecording) {
  struct Case {
    int w, h, orientation, degrees;
  };
  for (const Case& c : {Case{6, 4, 0, 0}, Case{6, 4, 1, 270}, Case{6, 4, 2, 0}, Case{6, 4, 3, 180}, Case{6, 4, 4, 90},
                        Case{4, 6, 2, 90}, Case{4, 6, 3, 270}, Case{4, 6, 4, 180}, Case{6, 4, 7, 0}}) {
    SurfaceInstalled installed(std::make_shared<SyntheticSurface>(c.w, c.h));
    EXPECT_EQ(KVScreenCapture::calcRotaionByOrientaion(c.orientation), c.degrees)
        << c.w << "x" << c.h << " orientation " << c.orientation;
  }
  {
    // Turns that cannot be rendered still tell the rotation.
    VersionSet old("7.1");
    SurfaceInstalled installed(std::make_shared<SyntheticSurface>(6, 4));
    EXPECT_EQ(KVScreenCapture::calcRotaionByOrientaion(4), 90);
  }
  // With no display source at all there is no size to judge by, and the rotation comes out as 0.
  SurfaceInstalled none;
  EXPECT_EQ(KVScreenCapture::calcRotaionByOrientaion(1), 0);
}

TEST_F(ScreenCapture, TurningIsGatedByThePlatformVersion) {
  struct Case {
    const char* version;
    bool turns;
  };
  // The versions compare by number per component: "10.2" turns although it sorts before "8.0" as
  // text, and "7.9.9" stays below 8.
  for (const Case& c : {Case{"7.1", false}, Case{"7.9.9", false}, Case{"8.0", true}, Case{"10.2", true}}) {
    VersionSet version(c.version);
    auto surface = std::make_shared<SyntheticSurface>(6, 4);
    SurfaceInstalled installed(surface);
    auto capture = KVScreenCapture::captureWithOrientaion(1);
    ASSERT_TRUE(capture) << c.version;
    EXPECT_EQ(capture->rotation(), 90) << c.version;
    EXPECT_EQ(capture->ciContext() != nullptr, c.turns) << c.version;
    // Unturned frames keep the display's 6x4 size and its wide orientation 2, so the top-left
    // stays at corner 0. Turned frames are 4x6 and carry it to corner 2.
    EXPECT_EQ(capture->size(), c.turns ? (KVSize{4, 6}) : (KVSize{6, 4})) << c.version;
    EXPECT_EQ(capture->orientation(), c.turns ? 1 : 2) << c.version;
    PixelBuffer frame = capture->createCurrentCapture();
    ASSERT_FALSE(frame.empty());
    auto [x, y] = cornerPosition(c.turns ? 2 : 0, frame.width(), frame.height());
    EXPECT_EQ(pixelAt(frame, x, y), SyntheticSurface::kTopLeft) << c.version;
  }
}

// Four ways for creation to return null: no display source, a display whose size cannot be read, a
// failing test frame, and an orientation outside 0..4.
TEST_F(ScreenCapture, NoGrabberWithoutAReadableDisplayOrAValidOrientation) {
  kv::test::LogCapture log;
  {
    SurfaceInstalled none;
    EXPECT_EQ(KVScreenCapture::captureWithOrientaion(0), nullptr);
  }
  auto surface = std::make_shared<SyntheticSurface>(6, 4);
  SurfaceInstalled installed(surface);
  surface->setSizeUnreadable(true);
  EXPECT_EQ(KVScreenCapture::captureWithOrientaion(0), nullptr);
  surface->setSizeUnreadable(false);
  surface->setFailing(true);  // the test frame fails
  EXPECT_EQ(KVScreenCapture::captureWithOrientaion(0), nullptr);
  surface->setFailing(false);
  // -1 and 5 lie just outside the accepted orientations 0 to 4.
  EXPECT_EQ(KVScreenCapture::captureWithOrientaion(-1), nullptr);
  EXPECT_EQ(KVScreenCapture::captureWithOrientaion(5), nullptr);
  // The construction and destruction messages must both show up in the log taken during these
  // failing calls.
  EXPECT_TRUE(log.contains("[KOVA_OBJC Info ] {captureWithOrientaion:"));
  EXPECT_TRUE(log.contains("SCREEN CAPTURE ALLOC."));
  EXPECT_TRUE(log.contains("SCREEN CAPTURE DEALLOC!"));
}

TEST_F(ScreenCapture, EachFrameShowsTheScreenAsItIsAndAFailedFrameIsNone) {
  auto surface = std::make_shared<SyntheticSurface>(6, 4);
  SurfaceInstalled installed(surface);
  auto capture = KVScreenCapture::captureWithOrientaion(3);
  ASSERT_TRUE(capture);
  PixelBuffer first = capture->createCurrentCapture();
  // The count read right after the first grab is that frame's number; the second grab takes the
  // next one.
  uint64_t firstNumber = surface->frameCount();
  PixelBuffer second = capture->createCurrentCapture();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(framePixelsFollowTransform(*capture, first, 6, 4, firstNumber));
  EXPECT_TRUE(framePixelsFollowTransform(*capture, second, 6, 4, firstNumber + 1));
  // The default surface changes with every frame, so the same target pixel differs between two
  // consecutive grabs.
  EXPECT_NE(pixelAt(first, 2, 2), pixelAt(second, 2, 2));

  // Exactly one grab fails. It yields an empty buffer and logs zero sizes, and the grab after it
  // works again.
  surface->failNext(1);
  kv::test::LogCapture log;
  EXPECT_TRUE(capture->createCurrentCapture().empty());
  EXPECT_TRUE(log.contains("NAL 1PLK ==================== w=0, h=0"));
  EXPECT_FALSE(capture->createCurrentCapture().empty());
}

// The frame size is fixed when the grabber is built; later display sizes are cropped or padded,
// not scaled.
TEST_F(ScreenCapture, FramesKeepTheirSizeWhenTheDisplayChangesSize) {
  auto surface = std::make_shared<SyntheticSurface>(6, 4);
  SurfaceInstalled installed(surface);
  auto capture = KVScreenCapture::captureWithOrientaion(0);
  ASSERT_TRUE(capture);
  surface->resize(8, 5);
  PixelBuffer larger = capture->createCurrentCapture();
  ASSERT_EQ(larger.width(), 6);
  ASSERT_EQ(larger.height(), 4);
  EXPECT_EQ(pixelAt(larger, 0, 0), SyntheticSurface::kTopLeft);
  // The pixel at (5, 3) is source pixel (5, 3) of the 8x5 surface, so the larger display is
  // cropped to its top-left 6x4, not scaled.
  EXPECT_EQ(pixelAt(larger, 5, 3), SyntheticSurface::expectedPixel(5, 3, 8, 5, surface->frameCount()));
  surface->resize(3, 2);
  PixelBuffer smaller = capture->createCurrentCapture();
  ASSERT_EQ(smaller.width(), 6);
  // The 3x2 display fills only the top-left of the 6x4 frame. The rest is opaque black, as (5, 3)
  // shows.
  EXPECT_EQ(pixelAt(smaller, 2, 1), SyntheticSurface::kBottomRight);
  EXPECT_EQ(pixelAt(smaller, 5, 3), (Colour{0, 0, 0, 0xFF}));
  // The frame-buffer size follows the display even though delivered frames keep their original
  // size.
  EXPECT_EQ(capture->getFramebufferSize(), (KVSize{3, 2}));
}

namespace {

// Luma of a picture, and whether two pictures' chroma differ by at most one
// (an average of four pixels may round either way after a turn).
int lumaAt(const PixelBuffer& p, int x, int y) { return p.plane(0)[static_cast<size_t>(y) * p.planeStride(0) + x]; }

::testing::AssertionResult samePicture(const PixelBuffer& a, const PixelBuffer& b) {
  // Sizes are compared first, since the plane walks below read by the sizes of a.
  if (a.width() != b.width() || a.height() != b.height()) return ::testing::AssertionFailure() << "sizes differ";
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (lumaAt(a, x, y) != lumaAt(b, x, y))
        return ::testing::AssertionFailure() << "luma differs at " << x << "," << y;
  // Planes 1 and 2 are the half-size chroma planes, read as width/2 * height/2 contiguous samples.
  // A 16x12 picture has 8 * 6 = 48 per plane.
  for (int p = 1; p < 3; ++p)
    for (int i = 0; i < a.width() / 2 * (a.height() / 2); ++i)
      if (std::abs(a.plane(p)[i] - b.plane(p)[i]) > 1)
        return ::testing::AssertionFailure() << "chroma differs at " << i;
  return ::testing::AssertionSuccess();
}

// The picture that the turned BGRA frame (checked pixel by pixel above) converts to.
PixelBuffer pictureOfFrame(KVScreenCapture& capture) {
  // A fresh BGRA grab, converted in one piece at the grabber's picture size. It is the reference
  // that the incremental picture must match.
  PixelBuffer frame = capture.createCurrentCapture();
  kv::media::FrameConverter converter;
  return converter.convert(kv::media::FrameView{frame.data(), frame.width(), frame.height(), frame.stride()}, 0,
                           capture.pictureWidth(), capture.pictureHeight());
}

}  // namespace

// A still 16x12 surface is used in each of the five orientations, so that only deliberate row
// changes differ between grabs.
TEST_F(ScreenCapture, PicturesOfAStillScreenAreReusedAndAChangeIsConvertedInEveryOrientation) {
  for (int orientation : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(orientation);
    auto surface = std::make_shared<SyntheticSurface>(16, 12);
    surface->setAnimated(false);
    SurfaceInstalled installed(surface);
    auto capture = KVScreenCapture::captureWithOrientaion(orientation);
    ASSERT_TRUE(capture);
    PixelBuffer first = capture->createCurrentPicture();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.format(), kv::media::PixelFormat::I420);
    EXPECT_EQ(first.width(), static_cast<int>(capture->size().width));
    EXPECT_EQ(first.height(), static_cast<int>(capture->size().height));

    // Nothing changed: the very same picture, nothing converted.
    PixelBuffer again = capture->createCurrentPicture();
    // An unchanged screen hands back the previous picture's own bytes, and no row is converted.
    EXPECT_TRUE(again.sharesBytesWith(first));
    EXPECT_EQ(capture->lastConvertedRows(), 0);

    // Two rows change: only they are converted, into a new picture that
    // shows the screen as it is now, turned.
    surface->changeRows(6, 8, 40);
    PixelBuffer changed = capture->createCurrentPicture();
    ASSERT_FALSE(changed.empty());
    EXPECT_FALSE(changed.sharesBytesWith(first));
    EXPECT_EQ(capture->lastConvertedRows(), 2);
    // The incremental picture must equal a full conversion of the current frame, with luma exact
    // and chroma within one.
    EXPECT_TRUE(samePicture(changed, pictureOfFrame(*capture)));
    EXPECT_FALSE(samePicture(changed, first));
  }
}

TEST_F(ScreenCapture, PicturesAreScaledToTheirSizeAndFollowAMovingScreen) {
  auto surface = std::make_shared<SyntheticSurface>(32, 24);
  SurfaceInstalled installed(surface);
  auto capture = KVScreenCapture::captureWithOrientaion(0);
  ASSERT_TRUE(capture);
  // 17 wide rounds down to 16, keeping both sides even for the half-size chroma planes of I420.
  capture->setPictureSize(17, 12);  // odd sides round down, as the encoder's
  PixelBuffer a = capture->createCurrentPicture();
  ASSERT_EQ(a.width(), 16);
  ASSERT_EQ(a.height(), 12);
  PixelBuffer b = capture->createCurrentPicture();
  EXPECT_FALSE(b.sharesBytesWith(a));  // every grab of this surface is a new picture
  // The default surface changes every frame, so all 24 source rows are converted on each grab.
  EXPECT_EQ(capture->lastConvertedRows(), 24);
  surface->failNext(1);
  EXPECT_TRUE(capture->createCurrentPicture().empty());
  EXPECT_FALSE(capture->createCurrentPicture().empty());
}

namespace {

// Paths in dirs, files and links are relative to the temporary root. Link targets are used as
// given, so an absolute one points outside the root.
struct ProbeCase {
  const char* name;
  std::vector<const char*> dirs;
  std::vector<const char*> files;
  std::vector<std::pair<const char*, const char*>> links;  // path -> target
  bool jailbroken;
  bool library;
};

}  // namespace

class ProbeTable : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTable, JailbreakMarksAndTheCompanionLibraryUnderTheRoot) {
  const ProbeCase& c = GetParam();
  kv::test::TempDir root("kvroot");
  for (const char* d : c.dirs) std::filesystem::create_directories(root.path() / d);
  for (const char* f : c.files) {
    std::filesystem::create_directories((root.path() / f).parent_path());
    // The contents are not a real library, yet LibraryOnly expects true, so the probe goes by the
    // kind of path, not its contents.
    kv::test::writeFile(root.path() / f, "not a library");
  }
  for (auto [path, target] : c.links) {
    std::filesystem::create_directories((root.path() / path).parent_path());
    std::filesystem::create_symlink(target, root.path() / path);
  }
  // Each table row is probed twice, with and without a trailing slash on the root, and both must
  // give the same answers.
  for (std::string prefix : {root.str(), root.str() + "/"}) {
    Backends::Override<std::string> under(KVHelper::rootPrefixSlot(), prefix);
    EXPECT_EQ(KVHelper::isJailbroken(), c.jailbroken) << prefix;
    EXPECT_EQ(KovaKit::hasCompanionLibrary(), c.library) << prefix;
  }
}

// The marker counts only as a folder (AptIsAFile). The library counts only as a file that exists:
// a folder or a dangling link does not count. The library alone does not mark the device.
INSTANTIATE_TEST_SUITE_P(
    Roots, ProbeTable,
    ::testing::Values(
        ProbeCase{"Empty", {}, {}, {}, false, false},
        ProbeCase{"Cydia", {"Applications/Cydia.app"}, {}, {}, true, false},
        ProbeCase{"Apt", {"private/var/lib/apt"}, {}, {}, true, false},
        ProbeCase{"AptIsAFile", {}, {"private/var/lib/apt"}, {}, false, false},
        ProbeCase{"CydiaAndLibrary",
                  {"Applications/Cydia.app"},
                  {"Library/MobileSubstrate/DynamicLibraries/Kova.dylib"},
                  {},
                  true,
                  true},
        ProbeCase{"LibraryOnly", {}, {"Library/MobileSubstrate/DynamicLibraries/Kova.dylib"}, {}, false, true},
        ProbeCase{"LibraryIsAFolder",
                  {"Applications/Cydia.app", "Library/MobileSubstrate/DynamicLibraries/Kova.dylib"},
                  {},
                  {},
                  true,
                  false},
        ProbeCase{"LibraryLinkDangles",
                  {"Applications/Cydia.app"},
                  {},
                  {{"Library/MobileSubstrate/DynamicLibraries/Kova.dylib", "/nonexistent/Kova.dylib"}},
                  true,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// A slash between the prefix and the path is not doubled, and a trailing slash on the path is
// kept. An empty prefix reads back as "/".
TEST(KVHelperRoot, DefaultsToTheRealRootAndJoinsPaths) {
  EXPECT_EQ(KVHelper::rootPrefix(), "/");
  EXPECT_EQ(KVHelper::pathUnderRoot("/Applications/Cydia.app"), "/Applications/Cydia.app");
  {
    Backends::Override<std::string> under(KVHelper::rootPrefixSlot(), "/tmp/x/");
    EXPECT_EQ(KVHelper::pathUnderRoot("/private/var/lib/apt/"), "/tmp/x/private/var/lib/apt/");
  }
  Backends::Override<std::string> empty(KVHelper::rootPrefixSlot(), "");
  EXPECT_EQ(KVHelper::rootPrefix(), "/");
}
