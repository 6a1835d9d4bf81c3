// The muxer front's own logic: joining NAL units, telling key frames, the
// container names and the abstract base.
#include <gtest/gtest.h>

#include <vector>

#include "SyntheticMedia.h"
#include "recording_kit/KVMuxer.h"
#include "recording_kit/KVMuxerFFmpeg.h"

using Units = std::vector<std::vector<uint8_t>>;

namespace {

// Tests of the muxer front's static helpers, checked against fixed tables of cases. annexBFrame is
// expected to put a four-byte start code before each unit. isKeyFrame is expected to say yes only
// when some unit is an IDR slice. formatStringByFormat maps format numbers to container names. A
// bare KVMuxer subclass is expected to end the process. unit() builds a test unit: size bytes of
// fill, with the header byte first when size is above zero.
std::vector<uint8_t> unit(uint8_t header, size_t size, uint8_t fill = 0xAB) {
  std::vector<uint8_t> u(size, fill);
  if (size > 0) u[0] = header;
  return u;
}

}  // namespace

TEST(KVMuxerFront, JoinsUnitsInAnnexBForm) {
  const std::vector<uint8_t> sc = {0, 0, 0, 1};
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto a = unit(0x41, 10, 1), b = unit(0x01, 20, 2), c = unit(0x01, 30, 3);
  struct Case {
    const char* name;
    Units units;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"three units of 10, 20 and 30 bytes", {a, b, c}, cat({sc, a, sc, b, sc, c})},
      {"one unit", {{0x65, 0x88, 0x80}}, {0, 0, 0, 1, 0x65, 0x88, 0x80}},
      {"units that hold start-code-like bytes",
       {{0x06, 0, 0, 1}, {0x65, 0, 0, 0}},
       {0, 0, 0, 1, 0x06, 0, 0, 1, 0, 0, 0, 1, 0x65, 0, 0, 0}},
      {"no unit", {}, {}},
  };
  for (const auto& k : cases) {
    auto joined = KVMuxerFFmpeg::annexBFrame(k.units);
    EXPECT_EQ(joined, k.expected) << k.name;
  }
  // Size check for the three units: 3 start codes × 4 bytes + 10 + 20 + 30 = 72.
  EXPECT_EQ(KVMuxerFFmpeg::annexBFrame({a, b, c}).size(), 72u);
}

TEST(KVMuxerFront, KeyFramesAreFramesWithAnIdrSlice) {
  struct Case {
    const char* name;
    Units units;
    bool key;
  } cases[] = {
      {"SPS, PPS, IDR", {unit(0x67, 8), unit(0x68, 4), unit(0x65, 40)}, true},
      {"SEI then IDR (libx264's first frame)", {unit(0x06, 12), unit(0x65, 40)}, true},
      {"IDR with nal_ref_idc 1", {unit(0x25, 40)}, true},
      {"IDR with nal_ref_idc 2", {unit(0x45, 40)}, true},
      {"IDR in the second slice", {unit(0x65, 40), unit(0x65, 30)}, true},
      {"non-reference slice", {unit(0x01, 40)}, false},
      {"reference P slice 0x61", {unit(0x61, 40)}, false},
      {"reference P slice 0x41 (libx264)", {unit(0x41, 40)}, false},
      {"reference P slice 0x21", {unit(0x21, 40)}, false},
      {"SEI then P slice", {unit(0x06, 12), unit(0x41, 40)}, false},
      {"access unit delimiter then P slice", {unit(0x09, 2), unit(0x41, 40)}, false},
      {"parameter sets only", {unit(0x67, 8), unit(0x68, 4)}, false},
      {"empty units", {{}, {}}, false},
      {"no unit", {}, false},
  };
  // The NAL type is the low five bits of the header byte. 0x65, 0x45 and 0x25 all give 5, an IDR
  // slice. 0x61, 0x41 and 0x21 give 1, an ordinary slice, whatever nal_ref_idc is.
  for (const auto& c : cases) EXPECT_EQ(KVMuxerFFmpeg::isKeyFrame(c.units), c.key) << c.name;
}

TEST(KVMuxerFront, RealLibx264FramesAreClassifiedByTheirSlices) {
  kv::test::SyntheticVideoOptions opts;
  opts.frameCount = 12;
  opts.gop = 5;
  auto video = kv::test::makeSyntheticH264(opts);
  ASSERT_TRUE(video.ok()) << video.error;
  // With 12 frames and a gop of 5, the encoder's key frames are the ones compared against
  // isKeyFrame frame by frame.
  int keys = 0;
  bool pSliceNotFirstByteRule = false;
  for (size_t i = 0; i < video.frames.size(); ++i) {
    const auto& f = video.frames[i];
    EXPECT_EQ(KVMuxerFFmpeg::isKeyFrame(f.nalUnits), f.key) << "frame " << i;
    keys += f.key;
    // A test of the first unit's header byte against 0x01/0x61 alone would
    // take libx264's P frames (0x41) for key frames.
    if (!f.key && !f.nalUnits.empty() && f.nalUnits[0][0] != 0x01 && f.nalUnits[0][0] != 0x61) {
      pSliceNotFirstByteRule = true;
    }
  }
  EXPECT_EQ(keys, 3);  // frames 0, 5 and 10
  // This proves at least one P frame opened with some other byte, so the comparison above really
  // covered such a frame.
  EXPECT_TRUE(pSliceNotFirstByteRule);
}

TEST(KVMuxerFront, ContainerNamesForExtensions) {
  const std::pair<int, const char*> cases[] = {{0, "ts"},  {1, "ts"},  {2, "mkv"}, {3, "mp4"},
                                               {4, "mov"}, {5, "flv"}, {6, "ts"},  {-1, "ts"}};
  // Numbers 0, 1, 6 and -1 all give "ts".
  for (auto [format, name] : cases) EXPECT_EQ(KVMuxer::formatStringByFormat(format), name) << format;
}

TEST(KVMuxerFrontDeathTest, TheAbstractMuxerStopsTheProcess) {
  // The threadsafe style runs each death statement in a freshly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Bare : KVMuxer {};
  // The empty pattern accepts any message, so the test only checks that the process dies.
  EXPECT_DEATH({ Bare().start(); }, "");
  EXPECT_DEATH({ Bare().writeVideoData({{0x65}}, 0); }, "");
  EXPECT_DEATH({ KVMuxer::muxerWithType(3); }, "");
}
