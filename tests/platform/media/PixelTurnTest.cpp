/*
 * Checks turnBGRA and turnedSize against a separately written mapping of clockwise turns, testing
 * every pixel and the four corner colours of a 5x3 SyntheticSurface. It also covers targets larger
 * or smaller than the turned picture, and refused angles or empty buffers. It checks
 * SyntheticSurface's own frame numbering, scripted failures, resizing and unreadable size. It
 * checks that systemVersionNumber reads the leading number of whatever string an Override puts in
 * systemVersionSlot.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/media/DisplaySource.h"
#include "platform/media/PixelTurn.h"
#include "platform/testing/SyntheticSurface.h"

using kv::media::FrameView;
using kv::media::PixelBuffer;
using kv::media::SyntheticSurface;
using Colour = SyntheticSurface::Colour;

namespace {

// Reads the four bytes of pixel (x, y) from the buffer's row, starting at byte offset x * 4.
Colour at(const PixelBuffer& b, int x, int y) {
  Colour c;
  std::memcpy(c.data(), b.row(y) + x * 4, 4);
  return c;
}

Colour at(const FrameView& v, int x, int y) {
  Colour c;
  std::memcpy(c.data(), v.pixel(x, y), 4);
  return c;
}

// Where target pixel (tx, ty) comes from after a clockwise turn of a w x h
// source, written out independently of the code under test.
std::pair<int, int> sourceOf(int degrees, int tx, int ty, int w, int h) {
  // For a 90-degree turn of a 5x3 source the target is 3x5, and target (0, 0) takes source (0, 2),
  // the bottom-left. This matches corner 0 in the {1, 3, 0, 2} row of the table.
  switch (degrees) {
    case 90: return {ty, h - 1 - tx};
    case 180: return {w - 1 - tx, h - 1 - ty};
    case 270: return {w - 1 - ty, tx};
    default: return {tx, ty};
  }
}

}  // namespace

struct TurnCase {
  int degrees;
  int width, height;  // of the turned picture
  // Where the source's top-left, top-right, bottom-left and bottom-right
  // corner colours land, as target corners (0 TL, 1 TR, 2 BL, 3 BR).
  std::array<int, 4> corners;
};

class PixelTurnTable : public ::testing::TestWithParam<TurnCase> {};

TEST_P(PixelTurnTable, EveryPixelAndCornerLandsWhereTheTurnSays) {
  const TurnCase c = GetParam();
  SyntheticSurface surface(5, 3);
  FrameView source;
  ASSERT_TRUE(surface.grab(&source));
  int w = 0, h = 0;
  // Width and height swap for 90 and 270, so the 5x3 source becomes 3x5 there and stays 5x3 for 0
  // and 180.
  kv::media::turnedSize(5, 3, c.degrees, &w, &h);
  ASSERT_EQ(w, c.width);
  ASSERT_EQ(h, c.height);
  PixelBuffer target(w, h);
  ASSERT_TRUE(kv::media::turnBGRA(source, c.degrees, target));
  for (int ty = 0; ty < h; ++ty) {
    for (int tx = 0; tx < w; ++tx) {
      auto [sx, sy] = sourceOf(c.degrees, tx, ty, 5, 3);
      ASSERT_EQ(at(target, tx, ty), at(source, sx, sy)) << "at " << tx << "," << ty;
    }
  }
  const std::array<std::pair<int, int>, 4> targetCorners{{{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}};
  const std::array<Colour, 4> colours{SyntheticSurface::kTopLeft, SyntheticSurface::kTopRight,
                                      SyntheticSurface::kBottomLeft, SyntheticSurface::kBottomRight};
  for (int i = 0; i < 4; ++i) {
    // c.corners[i] picks the target corner that must hold source corner colour i.
    auto [x, y] = targetCorners[c.corners[i]];
    EXPECT_EQ(at(target, x, y), colours[i]) << "corner " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Turns, PixelTurnTable,
                         ::testing::Values(TurnCase{0, 5, 3, {0, 1, 2, 3}}, TurnCase{90, 3, 5, {1, 3, 0, 2}},
                                           TurnCase{180, 5, 3, {3, 2, 1, 0}}, TurnCase{270, 3, 5, {2, 0, 3, 1}}));

TEST(PixelTurn, TargetOfAnotherSizeIsCutOrPaddedWithOpaqueBlack) {
  SyntheticSurface surface(4, 4);
  FrameView source;
  ASSERT_TRUE(surface.grab(&source));
  const Colour black{0, 0, 0, 0xFF};

  // Turning the 4x4 source by 90 fills only the top-left 4x4 of the 6x5 target, so column 4 onward
  // and row 4 must be opaque black.
  PixelBuffer larger(6, 5);
  ASSERT_TRUE(kv::media::turnBGRA(source, 90, larger));
  EXPECT_EQ(at(larger, 0, 0), SyntheticSurface::kBottomLeft);
  EXPECT_EQ(at(larger, 3, 3), SyntheticSurface::kTopRight);
  EXPECT_EQ(at(larger, 4, 0), black);
  EXPECT_EQ(at(larger, 5, 4), black);
  EXPECT_EQ(at(larger, 0, 4), black);

  PixelBuffer smaller(2, 2);
  ASSERT_TRUE(kv::media::turnBGRA(source, 180, smaller));
  EXPECT_EQ(at(smaller, 0, 0), SyntheticSurface::kBottomRight);
  // The 2x2 target keeps only the top-left of the turned picture, and its (1, 1) comes from source
  // (4-1-1, 4-1-1), that is (2, 2).
  EXPECT_EQ(at(smaller, 1, 1), at(source, 2, 2));
}

TEST(PixelTurn, RefusesOtherAnglesAndEmptyBuffers) {
  SyntheticSurface surface(2, 2);
  FrameView source;
  ASSERT_TRUE(surface.grab(&source));
  PixelBuffer target(2, 2);
  EXPECT_FALSE(kv::media::turnBGRA(source, 45, target));
  EXPECT_FALSE(kv::media::turnBGRA(source, -90, target));
  PixelBuffer none;
  // A default PixelBuffer has no storage, so the turn is refused, as it is for a default FrameView
  // source.
  EXPECT_FALSE(kv::media::turnBGRA(source, 0, none));
  EXPECT_FALSE(kv::media::turnBGRA(FrameView{}, 0, target));
}

TEST(SyntheticSurface, CountsFramesFailsOnDemandAndChangesSize) {
  SyntheticSurface surface(4, 3);
  FrameView frame;
  ASSERT_TRUE(surface.grab(&frame));
  ASSERT_TRUE(surface.grab(&frame));
  EXPECT_EQ(surface.frameCount(), 2u);
  EXPECT_EQ(at(frame, 1, 1), (Colour{1, 1, 2, 0xFF}));  // R carries the frame number
  EXPECT_EQ(at(frame, 3, 2), SyntheticSurface::kBottomRight);

  surface.failNext(2);
  EXPECT_FALSE(surface.grab(&frame));
  EXPECT_FALSE(surface.grab(&frame));
  EXPECT_TRUE(surface.grab(&frame));
  // Failed grabs are not counted, so two failures followed by one success leave the count at 3.
  EXPECT_EQ(surface.frameCount(), 3u);

  surface.setFailing(true);
  EXPECT_FALSE(surface.grab(&frame));
  surface.setFailing(false);

  surface.resize(7, 2);
  ASSERT_TRUE(surface.grab(&frame));
  EXPECT_EQ(frame.width, 7);
  EXPECT_EQ(frame.height, 2);
  EXPECT_EQ(at(frame, 6, 0), SyntheticSurface::kTopRight);

  surface.setSizeUnreadable(true);
  int w = -1, h = -1;
  EXPECT_FALSE(surface.size(&w, &h));
  // A refused size query still resets w to 0, and an unreadable size also makes grab fail.
  EXPECT_EQ(w, 0);
  EXPECT_FALSE(surface.grab(&frame));
}

TEST(SystemVersion, IsReadAsALeadingNumber) {
  const std::string saved = kv::media::systemVersion();
  EXPECT_EQ(saved, "8.0");
  struct Case {
    const char* text;
    double number;
  };
  // Only the leading number counts. "7.1.2" reads as 7.1, "7,9" stops at the comma as 7, and text
  // with no leading number gives 0.
  for (const Case& c : {Case{"8.0", 8.0}, Case{"7.1.2", 7.1}, Case{"10.3", 10.3}, Case{"9", 9.0}, Case{"", 0.0},
                        Case{"beta", 0.0}, Case{"7,9", 7.0}}) {
    // The override holds only for this pass of the loop, and the last check confirms the saved
    // version is back once each override ends.
    kv::foundation::Backends::Override<std::string> version(kv::media::systemVersionSlot(), c.text);
    EXPECT_DOUBLE_EQ(kv::media::systemVersionNumber(), c.number) << c.text;
  }
  EXPECT_EQ(kv::media::systemVersion(), saved);
}
