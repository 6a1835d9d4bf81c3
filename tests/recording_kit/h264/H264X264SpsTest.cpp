// Parameter sets as libx264 really writes them.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <string>
#include <vector>

#include "H264TestBits.h"
#include "SyntheticMedia.h"
#include "recording_kit/NALUnit.h"
#include "recording_kit/NALUnitParser.h"

namespace {

// The SPS and PPS of a High-profile libx264 stream with custom quantisation
// matrices. libx264 sends its matrices in the PPS and writes the SPS with the
// High-profile fields (chroma format, bit depths); the SPS-side scaling lists
// are covered by hand-made units.
struct HighSps {
  std::string error;
  std::vector<uint8_t> sps, pps;
};

HighSps encodeHighProfile(int width, int height, AVPixelFormat format, const char* profile) {
  HighSps out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    out.error = "no libx264";
    return out;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = {1, 30};
  ctx->framerate = {30, 1};
  ctx->pix_fmt = format;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(ctx->priv_data, "profile", profile, 0);
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  std::string cqm4 = "6,13,20,28,13,20,28,32,20,28,32,37,28,32,37,42";
  std::string cqm8;
  for (int i = 0; i < 64; ++i) cqm8 += (i ? "," : "") + std::to_string(6 + (i * 7) % 60);
  std::string params = "log=-1:8x8dct=1:cqm4=" + cqm4 + ":cqm8=" + cqm8;
  av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
  int err = avcodec_open2(ctx, codec, nullptr);
  if (err < 0) {
    out.error = "cannot open libx264";
  } else {
    for (auto& nal : kv::test::splitAnnexB(ctx->extradata, size_t(ctx->extradata_size))) {
      if (nal.empty()) continue;
      if ((nal[0] & 0x1F) == 7 && out.sps.empty()) out.sps = nal;
      if ((nal[0] & 0x1F) == 8 && out.pps.empty()) out.pps = nal;
    }
    if (out.sps.empty() || out.pps.empty()) out.error = "no parameter sets in the extradata";
  }
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace

TEST(X264Params, CodedSizesFromTheAvcCRecord) {
  struct Case {
    int width, height;
    int32_t codedWidth, codedHeight;
    bool decodes;
  } cases[] = {
      {640, 1136, 640, 1136, true},
      // The movie writer rounds 853 down to even; the coded size is aligned.
      {480, 852, 480, 864, true},
      {1920, 1080, 1920, 1088, true},
      {2560, 1440, 2560, 1440, false},  // above 2000: the decode fails, the size stays
  };
  for (const auto& c : cases) {
    kv::test::SyntheticVideoOptions opts;
    opts.width = c.width;
    opts.height = c.height;
    opts.frameCount = 1;
    auto video = kv::test::makeSyntheticH264(opts);
    ASSERT_TRUE(video.ok()) << video.error;

    auto parser = NALUnitParser::initWithParams(video.avcC);
    EXPECT_EQ(parser->width(), c.codedWidth) << c.width << "x" << c.height;
    EXPECT_EQ(parser->height(), c.codedHeight) << c.width << "x" << c.height;
    EXPECT_EQ(parser->sps(), video.sps);
    EXPECT_EQ(parser->pps(), video.pps);

    SeqParamSet sps;
    EXPECT_EQ(sps.Decode(NALUnit(video.sps.data(), int32_t(video.sps.size()))), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(sps.Profile(), 77);  // main
      EXPECT_TRUE(sps.FrameOnly());
    }
  }
}

TEST(X264Params, HighProfiles) {
  struct Case {
    AVPixelFormat format;
    const char* profile;
    int width, height;
    int profileIdc;
    uint32_t chromaFormat;
    int32_t codedHeight;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, "high", 1280, 720, 100, 1, 720},
      {AV_PIX_FMT_YUV444P, "high444", 854, 480, 244, 3, 480},
  };
  for (const auto& c : cases) {
    auto high = encodeHighProfile(c.width, c.height, c.format, c.profile);
    ASSERT_TRUE(high.error.empty()) << high.error;
    NALUnit reader(high.sps.data(), int32_t(high.sps.size()));
    reader.SkipBits(32);
    reader.ReadUE();
    ASSERT_EQ(reader.ReadUE(), c.chromaFormat) << c.profile;

    auto parser = NALUnitParser::initWithParams(kv::test::makeAvcC(high.sps, high.pps));
    EXPECT_EQ(parser->width(), (c.width + 15) / 16 * 16) << c.profile;
    EXPECT_EQ(parser->height(), c.codedHeight) << c.profile;
    SeqParamSet sps;
    ASSERT_TRUE(sps.Decode(NALUnit(high.sps.data(), int32_t(high.sps.size())))) << c.profile;
    EXPECT_EQ(sps.Profile(), c.profileIdc);
  }
}
