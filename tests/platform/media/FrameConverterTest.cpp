// Display frames into I420 pictures: the turns, the partial update of a
// changed band and the reuse of an unchanged picture, each checked against a
// whole conversion of the same screen.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/media/FrameConverter.h"
#include "platform/media/PixelTurn.h"

using kv::media::FrameConverter;
using kv::media::FrameView;
using kv::media::PixelBuffer;

namespace {

// A w x h screen of 2 x 2 blocks, each block a colour of its own (so that
// a turned block is the same block: its chroma cannot differ by rounding).
// The fourth byte is junk, as X11 leaves it.
struct Screen {
  int width, height;
  std::vector<uint8_t> bytes;
  Screen(int w, int h) : width(w), height(h), bytes(static_cast<size_t>(w) * h * 4) { paint(0, h, 0); }
  void paint(int top, int bottom, int salt) {
    for (int y = top; y < bottom; ++y)
      for (int x = 0; x < width; ++x) {
        uint8_t* p = &bytes[(static_cast<size_t>(y) * width + x) * 4];
        const int bx = x / 2, by = y / 2;
        p[0] = static_cast<uint8_t>(bx * 37 + salt);
        p[1] = static_cast<uint8_t>(by * 53 + 3 * salt);
        p[2] = static_cast<uint8_t>((bx + by) * 29 + 7 * salt);
        p[3] = static_cast<uint8_t>(x * 11 + y);
      }
  }
  FrameView view() const { return FrameView{bytes.data(), width, height, width * 4}; }
};

std::vector<uint8_t> bytesOf(const PixelBuffer& p) {
  return std::vector<uint8_t>(p.data(), p.data() + PixelBuffer::i420Size(p.width(), p.height()));
}

// What a fresh converter makes of the whole screen.
std::vector<uint8_t> wholeConversion(const Screen& screen, int degrees, int width, int height) {
  FrameConverter fresh;
  PixelBuffer p = fresh.convert(screen.view(), degrees, width, height);
  return p.empty() ? std::vector<uint8_t>() : bytesOf(p);
}

int luma(const PixelBuffer& p, int x, int y) { return p.plane(0)[static_cast<size_t>(y) * p.planeStride(0) + x]; }

}  // namespace

TEST(FrameConverter, TurnsAreRightInAllFourOrientations) {
  Screen screen(16, 12);
  for (int degrees : {0, 90, 180, 270}) {
    SCOPED_TRACE(degrees);
    int w = 0, h = 0;
    kv::media::turnedSize(16, 12, degrees, &w, &h);
    FrameConverter converter;
    PixelBuffer turned = converter.convert(screen.view(), degrees, w, h);
    ASSERT_FALSE(turned.empty());
    ASSERT_EQ(turned.width(), w);
    ASSERT_EQ(turned.height(), h);
    // The same as turning the pixels first (the tested BGRA turn) and
    // converting the turned screen as it is.
    PixelBuffer bgra(w, h);
    ASSERT_TRUE(kv::media::turnBGRA(screen.view(), degrees, bgra));
    FrameConverter plain;
    PixelBuffer expected = plain.convert(FrameView{bgra.data(), w, h, bgra.stride()}, 0, w, h);
    EXPECT_EQ(bytesOf(turned), bytesOf(expected));
    // And spelled out for one corner: where the screen's top-left block goes.
    const int cornerX = degrees == 90 || degrees == 180 ? w - 1 : 0;
    const int cornerY = degrees == 180 || degrees == 270 ? h - 1 : 0;
    PixelBuffer unturned = plain.convert(screen.view(), 0, 16, 12);
    EXPECT_EQ(luma(turned, cornerX, cornerY), luma(unturned, 0, 0));
  }
}

TEST(FrameConverter, ABandThatChangedIsConvertedAloneAndGivesTheWholePicture) {
  struct Case {
    int degrees, width, height;  // of the picture; 64 x 48 unturned is the screen's own size
  };
  for (const Case& c :
       {Case{0, 64, 48}, Case{90, 48, 64}, Case{180, 64, 48}, Case{270, 48, 64}, Case{0, 32, 24}, Case{90, 24, 32}}) {
    SCOPED_TRACE(testing::Message() << c.degrees << " degrees, " << c.width << "x" << c.height);
    Screen screen(64, 48);
    FrameConverter converter;
    PixelBuffer first = converter.convert(screen.view(), c.degrees, c.width, c.height);
    ASSERT_FALSE(first.empty());
    const std::vector<uint8_t> firstBytes = bytesOf(first);
    // Rows 21 to 25 change: an odd first row takes its chroma partner along.
    screen.paint(21, 26, 9);
    PixelBuffer second = converter.update(first, screen.view(), 21, 26, c.degrees, c.width, c.height);
    ASSERT_FALSE(second.empty());
    EXPECT_FALSE(second.sharesBytesWith(first));
    EXPECT_EQ(converter.lastConvertedRows(), 6);
    EXPECT_EQ(bytesOf(second), wholeConversion(screen, c.degrees, c.width, c.height));
    EXPECT_NE(bytesOf(second), firstBytes);
    EXPECT_EQ(bytesOf(first), firstBytes);  // a picture handed out is never written again
  }
}

TEST(FrameConverter, NoChangedRowsGiveTheSamePicture) {
  Screen screen(32, 16);
  FrameConverter converter;
  PixelBuffer first = converter.convert(screen.view(), 90, 16, 32);
  PixelBuffer again = converter.update(first, screen.view(), 7, 7, 90, 16, 32);
  EXPECT_TRUE(again.sharesBytesWith(first));
  EXPECT_EQ(converter.lastConvertedRows(), 0);
}

TEST(FrameConverter, WhatCannotBuildOnTheLastPictureIsConvertedWhole) {
  struct Case {
    const char* what;
    bool olderPicture;
    int degrees, width, height, top, bottom;
  };
  for (const Case& c :
       {Case{"an older picture", true, 0, 32, 16, 0, 2}, Case{"another size", false, 0, 16, 8, 0, 2},
        Case{"another turn", false, 180, 32, 16, 0, 2}, Case{"a change of most rows", false, 0, 32, 16, 0, 14}}) {
    SCOPED_TRACE(c.what);
    Screen screen(32, 16);
    FrameConverter converter;
    PixelBuffer older = converter.convert(screen.view(), 0, 32, 16);
    PixelBuffer last = converter.convert(screen.view(), 0, 32, 16);
    screen.paint(0, 14, 5);
    PixelBuffer p =
        converter.update(c.olderPicture ? older : last, screen.view(), c.top, c.bottom, c.degrees, c.width, c.height);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(converter.lastConvertedRows(), 16);
    EXPECT_EQ(bytesOf(p), wholeConversion(screen, c.degrees, c.width, c.height));
  }
}

TEST(FrameConverter, UnusableSizesAndAnglesGiveNoPicture) {
  Screen screen(8, 8);
  FrameConverter converter;
  EXPECT_TRUE(converter.convert(screen.view(), 45, 8, 8).empty());
  EXPECT_TRUE(converter.convert(screen.view(), 0, 7, 8).empty());
  EXPECT_TRUE(converter.convert(screen.view(), 0, 0, 8).empty());
  EXPECT_TRUE(converter.convert(FrameView{}, 0, 8, 8).empty());
}
