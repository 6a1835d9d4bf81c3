/*
 * Checks the value helpers with table cases and exact expected values: hex and MD5 digests of byte
 * data against text, blank detection and trimming, fallback strings, address kinds, compact JSON
 * output and the rounding and moving of frame rectangles. Each test calls only static helpers and
 * stands alone, so the expected strings and rectangles are the contract a change must keep.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "NLUtility/NLFrame.h"
#include "NLUtility/NLStringHelper.h"

TEST(NLDataHelper, HexAndMD5) {
  // Hex output is upper case with two digits per byte, leading zeros kept, as 0x00 giving 00 in
  // the third case.
  EXPECT_EQ(NLDataHelper::toHexString({0x0A, 0xFF}), "0AFF");
  EXPECT_EQ(NLDataHelper::toHexString({}), "");
  EXPECT_EQ(NLDataHelper::toHexString({0x00, 0x7f, 0xab}), "007FAB");
  EXPECT_EQ(NLDataHelper::md5({}), "d41d8cd98f00b204e9800998ecf8427e");
  // Bytes after a zero count for data, not for text.
  EXPECT_EQ(NLDataHelper::md5({'a', 0, 'b'}).size(), 32u);
  EXPECT_NE(NLDataHelper::md5({'a', 0, 'b'}), NLStringHelper::md5(std::string("a\0b", 3)));
  EXPECT_EQ(NLStringHelper::md5(std::string("a\0b", 3)), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(NLStringHelper, BlanksAndRescue) {
  struct Case {
    std::optional<std::string> text;
    bool notBlank;
    const char* trimmed;
  } cases[] = {
      {" \t\r\n ", false, ""},
      {"", false, ""},
      {std::nullopt, false, ""},
      {"  x  ", true, "x"},
      {"\n a b \n", true, "a b"},
      {"\xc2\xa0\xe3\x80\x80", false, ""},
      {"\xe3\x80\x80ok\xc2\xa0", true, "ok"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(NLStringHelper::isNotBlank(c.text), c.notBlank);
    if (c.text) {
      EXPECT_EQ(NLStringHelper::trimmingBlankChats(*c.text), c.trimmed);
    }
  }
  EXPECT_EQ(NLStringHelper::rescueString("", "fallback"), "fallback");
  EXPECT_EQ(NLStringHelper::rescueString(std::nullopt, "fallback"), "fallback");
  // Only an empty or absent value takes the fallback; a single space is kept even though
  // isNotBlank would call it blank.
  EXPECT_EQ(NLStringHelper::rescueString(" ", "fallback"), " ");
}

TEST(NLStringHelper, AddressKinds) {
  struct Case {
    const char* url;
    bool cameraRoll, iPod, local;
  } cases[] = {
      {"assets-library://asset/asset.MOV?id=1", true, false, false},
      {"ipod-library://item/item.mp3?id=42", false, true, false},
      {"/home/u/Videos/a.mp4", false, false, true},
      {"file://localhost/home/u/a.mp4", false, false, true},
      {"file:///home/u/a.mp4", false, false, false},
      {"https://example.org/a.mp4", false, false, false},
      {"", false, false, false},
  };
  // A file URL counts as local only with the localhost host: the three-slash form and a web
  // address do not, a plain path does, and both helpers must agree on every case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(NLStringHelper::isCameraRollURL(c.url), c.cameraRoll);
    EXPECT_EQ(NLStringHelper::isIPodLibraryURL(c.url), c.iPod);
    EXPECT_EQ(NLStringHelper::isLocalhostURL(c.url), c.local);
    EXPECT_EQ(NLURLHelper::isLocalhostURL(c.url), c.local);
  }
}

TEST(NLDictionaryHelper, CompactJSON) {
  nlohmann::json d{{"id", "7"}, {"list", {1, 2.5, "x"}}, {"none", nullptr}, {"nested", {{"ok", true}}}};
  // Keys come out sorted (id, list, nested, none), with no spaces after colons or commas, and the
  // null value is kept.
  EXPECT_EQ(NLDictionaryHelper::toJSONString(d), R"({"id":"7","list":[1,2.5,"x"],"nested":{"ok":true},"none":null})");
  // An invalid UTF-8 byte does not make the dump fail; the expected text carries a three-byte
  // substitute in its place.
  EXPECT_EQ(NLDictionaryHelper::toJSONString(nlohmann::json{{"bad", "a\xff"}}), "{\"bad\":\"a\xef\xbf\xbd\"}");
}

TEST(NLFrame, FixRoundsHalvesAwayFromZero) {
  EXPECT_EQ(NLFrame::fixFrameDim(2.5), 3);
  EXPECT_EQ(NLFrame::fixFrameDim(-2.5), -3);
  EXPECT_EQ(NLFrame::fixFrameDim(2.4), 2);
  EXPECT_EQ(NLFrame::fixFrameDim(NAN), 0);
  // Each field goes through fixFrameDim on its own: 0.5 to 1, -0.5 to -1, NaN to 0 and 10.49 down
  // to 10.
  EXPECT_EQ(NLFrame::fixFrame({0.5, -0.5, NAN, 10.49}), (NLRect{1, -1, 0, 10}));
}

TEST(NLFrame, ResizeMoveAndCentre) {
  NLRect f{10, 20, 100, 50};
  EXPECT_EQ(NLFrame::frameResizeToSize(f, {30, 40}), (NLRect{10, 20, 30, 40}));
  EXPECT_EQ(NLFrame::frameResizeToHeight(f, 7), (NLRect{10, 20, 100, 7}));
  EXPECT_EQ(NLFrame::frameResizeByWidthDeltaHeightDelta(f, -10, 5), (NLRect{10, 20, 90, 55}));
  EXPECT_EQ(NLFrame::frameMoveToXY(f, 1, 2), (NLRect{1, 2, 100, 50}));
  EXPECT_EQ(NLFrame::frameMoveByDelta(f, {-10, 5}), (NLRect{0, 25, 100, 50}));
  NLRect outer{100, 200, 300, 150};
  // x = 100 + (300 - 100) / 2 = 200 and y = 200 + (150 - 50) / 2 = 250, in the outer frame's own
  // coordinates.
  EXPECT_EQ(NLFrame::frameCenterInFrame(f, outer), (NLRect{200, 250, 100, 50}));
  EXPECT_EQ(NLFrame::frameCenterHorizontallyInFrame(f, outer), (NLRect{200, 20, 100, 50}));
  EXPECT_EQ(NLFrame::frameCenterVerticallyInFrame(f, outer), (NLRect{10, 250, 100, 50}));
  EXPECT_EQ(NLFrame::frameIpadLandscape(), (NLRect{0, 0, 1024, 768}));
  EXPECT_EQ(NLFrame::frameIPhonePortrait(), (NLRect{0, 0, 320, 480}));
  // Unlike fixFrameDim, the origin here is truncated toward zero (1.9 to 1, -2.7 to -2), and 320 /
  // 480 prints with two decimals as 0.67.
  EXPECT_EQ(NLFrame::frameDescription({1.9, -2.7, 320, 480}, "Home"),
            "Frame: Home, origin: 1x-2, size: 320x480, ratio (w/h): 0.67");
  EXPECT_EQ(NLFrame::frameDescription({0, 0, NAN, 1}), "Frame: , origin: 0x0, size: 0x1, ratio (w/h): nan");
}
