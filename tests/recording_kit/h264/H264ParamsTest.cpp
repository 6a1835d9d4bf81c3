/*
 * Checks the H.264 bit reader, the SPS decoder, the avcC splitter and the parser built on them,
 * each against byte strings made by hand with the H264TestBits helpers. NALUnit reads Exp-Golomb
 * codes, steps over emulation-prevention bytes and reports overrun. SeqParamSet::Decode takes such
 * a unit and gives the coded size and header fields. avcCHeader points at the SPS and PPS inside a
 * record without copying them. NALUnitParser::initWithParams combines the splitter and the
 * decoder. Inputs that may be read past their end are first copied to the heap by heapCopy, so a
 * sanitizer catches any stray read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "H264TestBits.h"
#include "LogCapture.h"
#include "recording_kit/NALUnit.h"
#include "recording_kit/NALUnitParser.h"

using kv::test::BitWriter;
using kv::test::makeAvcC;
using kv::test::makeSps;
using kv::test::SpsFields;

namespace {

// Bytes on the heap with nothing readable around them worth trusting, so a
// read outside shows up under a sanitizer.
std::unique_ptr<uint8_t[]> heapCopy(const std::vector<uint8_t>& v) {
  // An empty vector still gets a one-byte block, so the pointer handed on is a real allocation.
  // The length given to NALUnit stays 0.
  auto p = std::make_unique<uint8_t[]>(v.empty() ? 1 : v.size());
  if (!v.empty()) std::memcpy(p.get(), v.data(), v.size());
  return p;
}

// Bits are written most significant first, and BitWriter pads the last byte with zeros. For
// example, "010" becomes the single byte 0x40.
std::vector<uint8_t> bitsOf(const std::string& s) {
  BitWriter w;
  for (char c : s) w.bit(c == '1');
  return w.bytes();
}

}  // namespace

// Signed codes map ue k to +(k+1)/2 when k is odd and to -k/2 when k is even: 3 gives 2 and 4
// gives -2. The 31-zero cases give 2^31-1 plus the suffix: an all-ones suffix gives 0xFFFFFFFE,
// which maps to -0x7FFFFFFF, and an all-zeros suffix gives 0x7FFFFFFF, which maps to 0x40000000.
TEST(NALUnitReader, UnsignedAndSignedExpGolomb) {
  struct Case {
    std::string bits;
    uint32_t ue;
    int32_t se;
  } cases[] = {
      {"1", 0, 0},
      {"010", 1, 1},
      {"011", 2, -1},
      {"00100", 3, 2},
      {"00101", 4, -2},
      {"0001000", 7, 4},
      // 31 leading zeros: the largest value a ue(v) can hold.
      {std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu, -0x7FFFFFFF},
      {std::string(31, '0') + "1" + std::string(31, '0'), 0x7FFFFFFFu, 0x40000000},
  };
  for (const auto& c : cases) {
    auto bytes = bitsOf(c.bits);
    NALUnit u(bytes.data(), int32_t(bytes.size()));
    EXPECT_EQ(u.ReadUE(), c.ue) << c.bits;
    EXPECT_FALSE(u.Overrun()) << c.bits;
    // Rewinds to the first bit, so ReadSE parses the same code again.
    u.ResetBits();
    EXPECT_EQ(u.ReadSE(), c.se) << c.bits;
  }
}

TEST(NALUnitReader, OverlongOrMissingCodesAnswerZeroAndMarkOverrun) {
  // clang-format off
  const std::string cases[] = {
      std::string(32, '0') + "1" + std::string(32, '1'),  // would need 33 bits
      std::string(40, '0') + "1",
      std::string(64, '0'),  // never a one
      "0001",                // a one, then its suffix runs past the end
  };
  // clang-format on
  for (const auto& c : cases) {
    auto bytes = bitsOf(c);
    // The string "0001" packs into one byte, so the suffix read stays within the heap block and
    // only the overrun flag tells the cases apart.
    auto heap = heapCopy(bytes);
    NALUnit u(heap.get(), int32_t(bytes.size()));
    if (c == "0001") {
      // 0001 then 0000 pads the byte: the 3-bit suffix is 000, in range.
      EXPECT_EQ(u.ReadUE(), 7u);
      EXPECT_FALSE(u.Overrun());
      EXPECT_EQ(u.ReadUE(), 0u);  // nothing left to count
      EXPECT_TRUE(u.Overrun());
      continue;
    }
    EXPECT_EQ(u.ReadUE(), 0u) << c;
    EXPECT_TRUE(u.Overrun()) << c;
  }
}

// Only a 03 that follows two zero bytes is dropped. The 00 03 00 01 case keeps its 03, and in 00
// 00 03 03 the second 03 is data.
TEST(NALUnitReader, EmulationPreventionBytesAreSkipped) {
  struct Case {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  } cases[] = {
      {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}},
      {{0x00, 0x03, 0x00, 0x01}, {0x00, 0x03, 0x00, 0x01}},
      {{0x01, 0x00, 0x00, 0x03}, {0x01, 0x00, 0x00}},  // a trailing 03 is stepped over too
      {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
  };
  for (const auto& c : cases) {
    NALUnit u(c.in.data(), int32_t(c.in.size()));
    std::vector<uint8_t> got;
    while (!u.NoMoreBits()) got.push_back(uint8_t(u.ReadBits(8)));
    EXPECT_EQ(got, c.out);
    EXPECT_FALSE(u.Overrun());
  }
}

// Worked case {1, 10, 5}: 11 bits are consumed, and bits 11 to 15 of 0xA5 0x3C are 11100, which is
// 0x1C. In the case {4, 2, 6}, bit 6 onward gives 01 from 0xA5 and 0011 from 0x3C, which is 0x13.
TEST(NALUnitReader, SkipBitsConsumesExactlyTheCount) {
  const std::vector<uint8_t> bytes = {0xA5, 0x3C, 0xF0, 0x0F};  // 10100101 00111100 11110000 00001111
  struct Case {
    int before, skip, read;
    uint32_t expected;
  } cases[] = {
      {3, 5, 8, 0x3C},   // exactly the bits left in the byte: none of it remains
      {0, 8, 8, 0x3C},   // a whole byte
      {1, 10, 5, 0x1C},  // across a byte with a remainder
      {4, 2, 6, 0x13},   // inside one byte
      {0, 0, 4, 0xA},    // nothing
      {2, 22, 8, 0x0F},  // several whole bytes
  };
  for (const auto& c : cases) {
    NALUnit u(bytes.data(), int32_t(bytes.size()));
    u.ReadBits(c.before);
    u.SkipBits(c.skip);
    EXPECT_EQ(u.ReadBits(c.read), c.expected) << c.before << "+" << c.skip;
  }
}

// Once past the end, every further read gives zero bits and the overrun flag stays set. Skipping
// further does not change this.
TEST(NALUnitReader, ReadingPastTheEndYieldsZeroBits) {
  auto heap = heapCopy({0xFF});
  NALUnit u(heap.get(), 1);
  EXPECT_EQ(u.ReadBits(8), 0xFFu);
  EXPECT_TRUE(u.NoMoreBits());
  EXPECT_FALSE(u.Overrun());
  EXPECT_EQ(u.ReadBits(16), 0u);
  EXPECT_TRUE(u.Overrun());
  u.SkipBits(100);
  EXPECT_EQ(u.ReadBit(), 0u);
}

TEST(NALUnitReader, EmptyUnitAndCopies) {
  NALUnit empty;
  // An empty unit has type 0 and length 0, and ReadUE on it answers 0.
  EXPECT_EQ(empty.Type(), 0);
  EXPECT_EQ(empty.Length(), 0);
  EXPECT_TRUE(empty.NoMoreBits());
  EXPECT_EQ(empty.ReadUE(), 0u);

  const std::vector<uint8_t> bytes = {0x65, 0x88, 0x84};
  NALUnit idr(bytes.data(), 3);
  // The type is the low five bits of the first byte: 0x65 & 0x1F = 5.
  EXPECT_EQ(idr.Type(), 5);
  idr.ReadBits(12);
  NALUnit copy;
  // The copy shares the start pointer, but its reader is rewound: after 12 bits were read from
  // idr, the copy still reads 0x65 first.
  copy = idr;  // same bytes, reader from the start
  EXPECT_EQ(copy.Start(), bytes.data());
  EXPECT_EQ(copy.Length(), 3);
  EXPECT_EQ(copy.ReadBits(8), 0x65u);
}

// ---------------------------------------------------------------------------

TEST(SeqParamSetDecode, HandMadeSizes) {
  // Uses High profile 100 with a scaling matrix at 80 x 45 macroblocks, which is 1280 x 720.
  // makeSps repeats each list's targets cyclically, and a target of 0 ends the list early.
  auto withList = [](std::vector<std::vector<int>> lists) {
    SpsFields f;
    f.profile = 100;
    f.scalingMatrix = true;
    f.scalingLists = std::move(lists);
    f.widthMbs = 80;
    f.heightMapUnits = 45;
    return f;
  };
  struct Case {
    const char* name;
    SpsFields fields;
    bool ok;
    int64_t width, height;
    // clang-format off
  } cases[] = {
      {"main 640x1136", SpsFields{}, true, 640, 1136},
      {"main 480x853 coded as 480x864", [] { SpsFields f; f.widthMbs = 30; f.heightMapUnits = 54; return f; }(),
       true, 480, 864},
      {"field-coded doubles the map units",
       [] { SpsFields f; f.widthMbs = 120; f.heightMapUnits = 34; f.frameOnly = false; return f; }(), true, 1920,
       1088},
      {"high, flat scaling lists", withList({{16}, {16}, {16}, {16}, {16}, {16}, {16}, {16}}), true, 1280, 720},
      {"high, default and partly-coded lists",
       withList({{0}, {}, {6, 13, 20, 28, 0}, {255, 1, 200, 3}, {}, {9}, {0}, {6, 10, 13, 16, 18, 23, 25, 27}}),
       true, 1280, 720},
      {"high 4:4:4, twelve lists",
       [] {
         SpsFields f;
         f.profile = 244;
         f.chromaFormat = 3;
         f.scalingMatrix = true;
         f.scalingLists = {{}, {16}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {7, 250, 40}};
         f.widthMbs = 40;
         f.heightMapUnits = 30;
         return f;
       }(),
       true, 640, 480},
      {"poc type 1 with a cycle", [] { SpsFields f; f.pocType = 1; f.pocCycle = {2, -7, 300}; return f; }(), true,
       640, 1136},
      {"poc type 2", [] { SpsFields f; f.pocType = 2; return f; }(), true, 640, 1136},
      {"2000 exactly passes", [] { SpsFields f; f.widthMbs = 125; f.heightMapUnits = 125; return f; }(), true,
       2000, 2000},
      {"width above 2000 fails, size kept", [] { SpsFields f; f.widthMbs = 160; f.heightMapUnits = 90; return f; }(),
       false, 2560, 1440},
      {"height above 2000 fails, size kept", [] { SpsFields f; f.widthMbs = 68; f.heightMapUnits = 126; return f; }(),
       false, 1088, 2016},
      {"unknown poc type fails before the size", [] { SpsFields f; f.pocType = 3; return f; }(), false, 0, 0},
      {"a cycle longer than 255 fails", [] { SpsFields f; f.pocType = 1; f.pocCycle.assign(256, 1); return f; }(),
       false, 0, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The decoded width is macroblocks x 16: the default 40 x 71 gives 640 x 1136, and 125 gives
    // exactly 2000. With frameOnly false the map units double, so 34 x 2 x 16 = 1088.
    auto bytes = makeSps(c.fields);
    auto heap = heapCopy(bytes);
    SeqParamSet sps;
    // When the size is over 2000, Decode returns false, but the size it decoded is still reported.
    // A POC type of 3, or a cycle of 256 entries, fails before the size is read, leaving 0 x 0.
    EXPECT_EQ(sps.Decode(NALUnit(heap.get(), int32_t(bytes.size()))), c.ok) << c.name;
    EXPECT_EQ(sps.EncodedWidth(), c.width) << c.name;
    EXPECT_EQ(sps.EncodedHeight(), c.height) << c.name;
    if (c.ok) {
      EXPECT_EQ(sps.Profile(), c.fields.profile) << c.name;
      EXPECT_EQ(sps.Level(), c.fields.level) << c.name;
      EXPECT_EQ(sps.Compatibility(), c.fields.compatibility) << c.name;
      EXPECT_EQ(sps.FrameOnly(), c.fields.frameOnly) << c.name;
      EXPECT_EQ(sps.POCType(), c.fields.pocType) << c.name;
      // FrameBits is the coded value plus 4.
      EXPECT_EQ(sps.FrameBits(), c.fields.frameBitsMinus4 + 4) << c.name;
      // The decoder keeps a pointer to the bytes it was given rather than a copy.
      EXPECT_EQ(sps.nalu().Start(), heap.get()) << c.name;
    }
  }
}

TEST(SeqParamSetDecode, FieldsBehindEmulationPrevention) {
  // Long se(v) codes in a POC cycle give 00 00 0x runs in the RBSP that the
  // writer escapes; every field after them must still line up.
  SpsFields f;
  f.profile = 66;
  f.frameBitsMinus4 = 12;
  f.pocType = 1;
  bool escaped = false;
  std::vector<uint8_t> bytes;
  // Tries up to 64 values from 2^16 upward and stops at the first SPS whose escaped bytes contain
  // 00 00 03.
  for (int v = 1 << 16; v < (1 << 16) + 64 && !escaped; ++v) {
    f.pocCycle = {v, -v, 1};
    bytes = makeSps(f);
    for (size_t i = 2; i < bytes.size(); ++i) escaped |= bytes[i - 2] == 0 && bytes[i - 1] == 0 && bytes[i] == 3;
  }
  ASSERT_TRUE(escaped);
  SeqParamSet sps;
  ASSERT_TRUE(sps.Decode(NALUnit(bytes.data(), int32_t(bytes.size()))));
  // The frame-bits field lies before the POC cycle: 12 + 4 = 16. Width and height come after the
  // escaped run, so matching them shows that the 03 was skipped.
  EXPECT_EQ(sps.FrameBits(), 16);
  EXPECT_EQ(sps.POCType(), 1);
  EXPECT_EQ(sps.EncodedWidth(), 640);
  EXPECT_EQ(sps.EncodedHeight(), 1136);
}

TEST(SeqParamSetDecode, TruncatedUnitsFailCleanly) {
  SpsFields high;
  high.profile = 100;
  high.scalingMatrix = true;
  high.scalingLists = {{16}, {}, {3, 250}, {}, {}, {}, {9, 12}, {}};
  for (const SpsFields& f : {SpsFields{}, high}) {
    size_t sizeBits = 0;
    auto bytes = makeSps(f, &sizeBits);
    // Rounds the bit count up to whole bytes. The cropping and VUI flags that follow may fall past
    // the end; the decode is still expected to succeed.
    const size_t needed = (sizeBits + 7) / 8;
    ASSERT_LE(needed, bytes.size());
    for (size_t n = 1; n < needed; ++n) {
      auto heap = heapCopy({bytes.begin(), bytes.begin() + n});
      SeqParamSet sps;
      // Every shorter prefix must fail, and must leave the size at 0 rather than half-decoded.
      EXPECT_FALSE(sps.Decode(NALUnit(heap.get(), int32_t(n)))) << n;
      EXPECT_EQ(sps.EncodedWidth(), 0) << n;
      EXPECT_EQ(sps.EncodedHeight(), 0) << n;
    }
    SeqParamSet sps;
    EXPECT_TRUE(sps.Decode(NALUnit(bytes.data(), int32_t(needed))));
    EXPECT_EQ(sps.EncodedWidth(), f.widthMbs * 16);
  }
}

TEST(SeqParamSetDecode, OnlySpsUnitsAreDecoded) {
  auto bytes = makeSps(SpsFields{});
  // The header 0x68 has type 8, so the decode refuses it before reading any field.
  bytes[0] = 0x68;  // a PPS header
  SeqParamSet sps;
  EXPECT_FALSE(sps.Decode(NALUnit(bytes.data(), int32_t(bytes.size()))));
  EXPECT_FALSE(sps.Decode(NALUnit()));
  EXPECT_EQ(sps.EncodedWidth(), 0);
}

// ---------------------------------------------------------------------------

TEST(AvcCHeaderSplit, Records) {
  const std::vector<uint8_t> sps = makeSps(SpsFields{});
  const std::vector<uint8_t> pps = {0x68, 0xEE, 0x3C, 0x80};
  const std::vector<uint8_t> good = makeAvcC(sps, pps);
  auto twoSps = [&] {
    std::vector<uint8_t> r(good.begin(), good.begin() + 6);
    // Keeps the 6-byte header and changes the count byte so that two SPS are declared; the
    // splitter is expected to return only the first.
    r[5] = 0xE2;
    const std::vector<uint8_t> other = {0x67, 0x42, 0x00, 0x1E, 0xAB};
    for (const auto* s : {&sps, &other}) {
      r.push_back(uint8_t(s->size() >> 8));
      r.push_back(uint8_t(s->size()));
      r.insert(r.end(), s->begin(), s->end());
    }
    r.insert(r.end(), {1, 0, 4});
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
  }();
  auto spsTooLong = good;
  // Sets the low byte of the SPS length to the size of the whole record, so the SPS would run past
  // the end.
  spsTooLong[7] = uint8_t(good.size());  // 16-bit length beyond the end
  auto ppsTooLong = good;
  // Offset: 6 header bytes, 2 length bytes, the SPS, the PPS count byte, then the PPS length's
  // high and low bytes. The length 5 claims one byte more than the 4 that remain.
  ppsTooLong[6 + 2 + sps.size() + 2] = 5;
  auto noPps = makeAvcC(sps, {});
  // Keeps the PPS count and its 2-byte length but drops the PPS bytes themselves.
  auto cut3 = std::vector<uint8_t>(good.begin(), good.begin() + 6 + 2 + sps.size() + 3);
  auto ppsOnly = makeAvcC({}, pps);
  // Sets 2-byte NAL lengths, which the header stores as 0xFC | 1.
  auto twoByteLength = makeAvcC(sps, pps, 2);

  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    std::vector<uint8_t> sps, pps;
    int lengthSize;
  } cases[] = {
      {"well formed", good, sps, pps, 4},
      {"two byte lengths", twoByteLength, sps, pps, 2},
      {"first of two SPS", twoSps, sps, pps, 4},
      {"7 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 7), {}, {}, 0},
      {"SPS runs past the end", spsTooLong, {}, {}, 4},
      {"PPS runs past the end", ppsTooLong, sps, {}, 4},
      {"no PPS", noPps, sps, {}, 4},
      {"three bytes after the SPS", cut3, sps, {}, 4},
      {"no SPS", ppsOnly, {}, pps, 4},
  };
  for (const auto& c : cases) {
    auto heap = heapCopy(c.record);
    avcCHeader h(heap.get(), int32_t(c.record.size()));
    // The 7-byte record reports a length size of 0; every longer case reports the size the record
    // declares.
    EXPECT_EQ(h.lengthSize(), c.lengthSize) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(h.sps().Start(), h.sps().Start() + h.sps().Length()), c.sps) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(h.pps().Start(), h.pps().Start() + h.pps().Length()), c.pps) << c.name;
    if (!c.sps.empty()) {
      // 6 header bytes plus a 2-byte length put the SPS at offset 8 of the buffer that was passed
      // in.
      EXPECT_EQ(h.sps().Start(), heap.get() + 8) << c.name;  // no copy
    }
  }
}

TEST(NALUnitParserParams, FromRecords) {
  const std::vector<uint8_t> pps = {0x68, 0xEE, 0x3C, 0x80};
  const auto sps640 = makeSps(SpsFields{});
  SpsFields wide;
  wide.widthMbs = 160;
  wide.heightMapUnits = 90;
  const auto sps2560 = makeSps(wide);
  SpsFields huge;
  // 2^28 macroblocks x 16 is 2^32 pixels, which does not fit in int32: the parser reports width 0
  // but keeps the height of 1136.
  huge.widthMbs = 1 << 28;  // 2^32 pixels
  const auto spsHuge = makeSps(huge);
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    std::vector<uint8_t> sps, pps;
    int32_t width, height;
  } cases[] = {
      {"640x1136", makeAvcC(sps640, pps), sps640, pps, 640, 1136},
      // The decode fails the 2000 test; the decoded size is still reported.
      {"2560x1440", makeAvcC(sps2560, pps), sps2560, pps, 2560, 1440},
      {"no SPS", makeAvcC({}, pps), {}, pps, 0, 0},
      {"width past 32 bits", makeAvcC(spsHuge, pps), spsHuge, pps, 0, 1136},
      {"7 bytes", {1, 77, 64, 41, 0xFF, 0xE1, 0}, {}, {}, 0, 0},
      {"truncated SPS",
       makeAvcC({sps640.begin(), sps640.begin() + 6}, pps),
       {sps640.begin(), sps640.begin() + 6},
       pps,
       0,
       0},
  };
  for (const auto& c : cases) {
    // The SPS and PPS bytes are copied out of the record even when the SPS fails to decode, as the
    // truncated case shows.
    auto p = NALUnitParser::initWithParams(c.record);
    EXPECT_EQ(p->sps(), c.sps) << c.name;
    EXPECT_EQ(p->pps(), c.pps) << c.name;
    EXPECT_EQ(p->width(), c.width) << c.name;
    EXPECT_EQ(p->height(), c.height) << c.name;
  }
}

TEST(NALUnitParserParams, ReleaseLogsDealloc) {
  kv::test::LogCapture cap;
  { auto p = NALUnitParser::initWithParams(makeAvcC(makeSps(SpsFields{}), {0x68, 0xCE})); }
  EXPECT_TRUE(cap.contains("[KOVA_OBJC Info ] {~NALUnitParser:"));
  EXPECT_TRUE(cap.contains("} Dealloc!"));
}
