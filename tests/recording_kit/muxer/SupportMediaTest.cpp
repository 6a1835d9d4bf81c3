// The shared media helpers: what they make must demux back as what they say.
#include <gtest/gtest.h>

#include "tests/support/MediaProbe.h"
#include "tests/support/SyntheticMedia.h"
#include "tests/support/TempDir.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

using namespace kv::test;

// With a GOP of 10, frames 0, 10 and 20 are key frames, and frame i sits at 2.0 + i/30 s (frame 10
// at 2.333 s). In avcC, byte 0 is the configuration version and byte 1 the profile. SPS (type 7)
// and PPS (type 8) live only in their own fields, never in frames, and a frame holds an IDR slice
// (type 5) exactly when it is marked key.
TEST(SyntheticMedia, EncodesMainProfileWithPredictableKeyFrames) {
  SyntheticVideoOptions o;
  o.frameCount = 25;
  o.gop = 10;
  o.startPts = 2.0;
  SyntheticVideo v = makeSyntheticH264(o);
  ASSERT_TRUE(v.ok()) << v.error;
  ASSERT_EQ(v.frames.size(), 25u);
  ASSERT_GE(v.avcC.size(), 11u);
  EXPECT_EQ(v.avcC[0], 1);
  EXPECT_EQ(v.avcC[1], 77);  // main profile
  EXPECT_EQ(v.sps[0] & 0x1f, 7);
  EXPECT_EQ(v.pps[0] & 0x1f, 8);
  for (size_t i = 0; i < v.frames.size(); ++i) {
    const auto& f = v.frames[i];
    EXPECT_EQ(f.key, i % 10 == 0) << i;
    EXPECT_DOUBLE_EQ(f.pts, 2.0 + double(i) / 30.0);
    ASSERT_FALSE(f.nalUnits.empty());
    // Splitting the length-prefixed form of each frame must give back the same NAL units as the
    // Annex B form.
    auto split = splitAvcc(f.avcc.data(), f.avcc.size());
    EXPECT_EQ(split, f.nalUnits);
    bool idr = false;
    for (auto& n : f.nalUnits) {
      int t = n[0] & 0x1f;
      EXPECT_NE(t, 7);
      EXPECT_NE(t, 8);
      idr |= t == 5;
    }
    EXPECT_EQ(idr, f.key);
  }
}

// The middle start code is the 3-byte form, and the splitter must break there too. In `bad`, the
// length prefix 9 runs past the 2 bytes that follow, and the whole result is empty rather than
// partial.
TEST(SyntheticMedia, SplittersHandleBothFormsAndRejectBadLengths) {
  const uint8_t annexB[] = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5};
  auto n = splitAnnexB(annexB, sizeof annexB);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], (std::vector<uint8_t>{0x67, 1, 2}));
  EXPECT_EQ(n[1], (std::vector<uint8_t>{0x68, 3}));
  EXPECT_EQ(n[2], (std::vector<uint8_t>{0x65, 4, 5}));
  const uint8_t bad[] = {0, 0, 0, 9, 0x65, 1};
  EXPECT_TRUE(splitAvcc(bad, sizeof bad).empty());
}

// 0.5 s at 44100 Hz gives 22050 samples, peaking near 16383, about half of int16 full scale.
// sineToneBytes(1000, 4) is 4 samples as 8 little-endian bytes, so bytes 2 and 3 rebuild sample 1.
TEST(SyntheticMedia, SineToneHasTheAskedLengthAndLevel) {
  auto s = makeSineToneSeconds(1000, 0.5);
  ASSERT_EQ(s.size(), 22050u);
  int16_t peak = 0;
  for (auto v : s) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(v)));
  EXPECT_NEAR(peak, 16383, 50);
  auto b = sineToneBytes(1000, 4);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(static_cast<int16_t>(b[2] | (b[3] << 8)), s[1]);
}

// Writes an MP4 with libavformat directly, without the muxer, so the probe is checked on its own.
// The default clip is asserted below as 30 frames of 160x96.
TEST(MediaProbe, ReadsBackAnMp4WrittenFromSyntheticFrames) {
  SyntheticVideo v = makeSyntheticH264({});
  ASSERT_TRUE(v.ok()) << v.error;
  TempDir dir;
  std::string path = (dir / "clip.mp4").string();
  AVFormatContext* oc = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&oc, nullptr, "mp4", path.c_str()), 0);
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  st->codecpar->width = v.width;
  st->codecpar->height = v.height;
  // Extradata gets the zeroed padding that FFmpeg readers expect past the end of the buffer.
  st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(v.avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(st->codecpar->extradata, v.avcC.data(), v.avcC.size());
  st->codecpar->extradata_size = static_cast<int>(v.avcC.size());
  st->time_base = {1, 90000};
  // MP4 keeps rotation only as a display matrix; FFmpeg's setter takes
  // clockwise degrees, the "rotate" tag's sense.
  auto* matrix =
      reinterpret_cast<int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
  ASSERT_NE(matrix, nullptr);
  av_display_rotation_set(matrix, 90);
  av_dict_set(&oc->metadata, "title", "probe me", 0);
  ASSERT_GE(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(oc, nullptr), 0);
  for (size_t i = 0; i < v.frames.size(); ++i) {
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, static_cast<int>(v.frames[i].avcc.size()));
    memcpy(p->data, v.frames[i].avcc.data(), v.frames[i].avcc.size());
    // Frame i at 1/30 s becomes i * 3000 ticks of the 1/90000 time base, and each frame lasts 3000
    // ticks.
    p->pts = p->dts = av_rescale_q(static_cast<int64_t>(i), {1, 30}, st->time_base);
    p->duration = av_rescale_q(1, {1, 30}, st->time_base);
    if (v.frames[i].key) p->flags |= AV_PKT_FLAG_KEY;
    ASSERT_GE(av_interleaved_write_frame(oc, p), 0);
    av_packet_free(&p);
  }
  av_write_trailer(oc);
  avio_closep(&oc->pb);
  avformat_free_context(oc);

  // Thirty frames of 3000 ticks make 90000 / 90000 = 1.0 s. The last frame starts at 29/30 s, and
  // the display matrix reads back as 90 degrees.
  MediaProbeResult r = probeMediaFile(path);
  ASSERT_TRUE(r.ok()) << r.error;
  const ProbedStream* vs = r.firstStream("video");
  ASSERT_NE(vs, nullptr);
  EXPECT_EQ(vs->codec, "h264");
  EXPECT_EQ(vs->width, 160);
  EXPECT_EQ(vs->height, 96);
  EXPECT_NEAR(vs->durationSeconds, 1.0, 0.05);
  ASSERT_TRUE(vs->rotation.has_value());
  EXPECT_DOUBLE_EQ(*vs->rotation, 90.0);
  EXPECT_EQ(r.metadata["title"], "probe me");
  auto pk = r.packetsOf(vs->index);
  ASSERT_EQ(pk.size(), 30u);
  EXPECT_TRUE(pk[0].key);
  EXPECT_NEAR(pk[29].ptsSeconds, 29.0 / 30, 1e-3);

  // The same bytes from memory.
  MediaProbeResult m = probeMediaBuffer(readFile(path));
  // Probing the same bytes from memory must find as many packets as probing the file.
  ASSERT_TRUE(m.ok()) << m.error;
  EXPECT_EQ(m.packets.size(), r.packets.size());
}

// A missing path, text that is not media, an empty buffer and an unknown format name must each
// yield a result that is not ok.
TEST(MediaProbe, BadInputGivesAnErrorText) {
  EXPECT_FALSE(probeMediaFile("/nonexistent/file.mp4").ok());
  EXPECT_FALSE(probeMediaBuffer(std::string("this is not media at all, not even close....")).ok());
  EXPECT_FALSE(probeMediaBuffer(std::string()).ok());
  EXPECT_FALSE(probeMediaBuffer(std::string("xx"), "no-such-format").ok());
}
