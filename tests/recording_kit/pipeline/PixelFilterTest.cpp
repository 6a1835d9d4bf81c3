#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "recording_kit/PixelFilter/KVPixelFilterCal.h"
#include "tests/support/LogCapture.h"

using kv::media::PixelBuffer;

namespace {

using Pixel = std::array<uint8_t, 4>;

Pixel px(uint8_t tag) { return {tag, uint8_t(tag + 1), uint8_t(tag + 2), 0xFF}; }

// A w x h source whose pixel (x, y) carries the tag 10 * y + x + 1, with
// rows padded when stride is larger than w * 4.
PixelBuffer source(int w, int h, int stride = 0) {
  PixelBuffer b(w, h, stride);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(b.row(y) + x * 4, px(uint8_t(10 * y + x + 1)).data(), 4);
  return b;
}

Pixel at(const PixelBuffer& b, int x, int y) {
  Pixel p;
  std::memcpy(p.data(), b.row(y) + x * 4, 4);
  return p;
}

// The tag layout of a buffer, row by row.
std::vector<std::vector<int>> tags(const PixelBuffer& b) {
  std::vector<std::vector<int>> rows;
  for (int y = 0; y < b.height(); ++y) {
    rows.emplace_back();
    for (int x = 0; x < b.width(); ++x) rows.back().push_back(at(b, x, y)[0]);
  }
  return rows;
}

TEST(KVPixelFilterCal, TurnsATwoPixelRowByEachQuarter) {
  // Source 2 x 1: A (tag 1) B (tag 2).
  struct Case {
    int rotate;
    std::vector<std::vector<int>> want;
  } cases[] = {
      {90, {{1}, {2}}},
      {270, {{2}, {1}}},
      {180, {{2, 1}}},
  };
  for (const auto& c : cases) {
    PixelBuffer out = KVPixelFilterCal::pixel(source(2, 1), c.rotate);
    ASSERT_FALSE(out.empty()) << c.rotate;
    EXPECT_EQ(tags(out), c.want) << c.rotate;
    EXPECT_EQ(out.stride(), out.width() * 4) << c.rotate;
  }
}

TEST(KVPixelFilterCal, TurnsAPaddedSourceClockwise) {
  // 3 x 2 with padded rows:  1  2  3
  //                         11 12 13
  PixelBuffer src = source(3, 2, 3 * 4 + 8);
  EXPECT_EQ(tags(KVPixelFilterCal::pixel(src, 90)), (std::vector<std::vector<int>>{{11, 1}, {12, 2}, {13, 3}}));
  EXPECT_EQ(tags(KVPixelFilterCal::pixel(src, 270)), (std::vector<std::vector<int>>{{3, 13}, {2, 12}, {1, 11}}));
  EXPECT_EQ(tags(KVPixelFilterCal::pixel(src, 180)), (std::vector<std::vector<int>>{{13, 12, 11}, {3, 2, 1}}));
  // All four bytes of a pixel travel together.
  EXPECT_EQ(at(KVPixelFilterCal::pixel(src, 90), 1, 2), px(3));
}

TEST(KVPixelFilterCal, ZeroGivesTheSourceItselfAndOtherAnglesNothing) {
  PixelBuffer src = source(2, 2);
  PixelBuffer same = KVPixelFilterCal::pixel(src, 0);
  EXPECT_EQ(same.data(), src.data());

  kv::test::LogCapture log;
  for (int angle : {45, -90, 360}) {
    EXPECT_TRUE(KVPixelFilterCal::pixel(src, angle).empty()) << angle;
    EXPECT_TRUE(log.contains("Invalid parameter value, rotate=" + std::to_string(angle))) << angle;
  }
  EXPECT_TRUE(KVPixelFilterCal::pixel(PixelBuffer(), 90).empty());
}

// Each call gets a destination of its own: a larger later source is turned
// whole, and the buffer handed out before keeps its pixels.
TEST(KVPixelFilterCal, EachCallHasItsOwnDestination) {
  PixelBuffer first = KVPixelFilterCal::pixel(source(2, 1), 90);
  const auto firstTags = tags(first);
  PixelBuffer big = KVPixelFilterCal::pixel(source(40, 30), 90);
  ASSERT_EQ(big.width(), 30);
  ASSERT_EQ(big.height(), 40);
  // Destination row x, column c shows source (x, h - 1 - c).
  for (int y = 0; y < big.height(); ++y)
    for (int x = 0; x < big.width(); ++x) ASSERT_EQ(at(big, x, y)[0], uint8_t(10 * (29 - x) + y + 1)) << x << "," << y;
  EXPECT_EQ(tags(first), firstTags);
  PixelBuffer again = KVPixelFilterCal::pixel(source(2, 1), 180);
  EXPECT_EQ(tags(first), firstTags);
  EXPECT_NE(again.data(), first.data());
}

}  // namespace
