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

namespace {

struct ColourCase {
  const char* name;
  int width, height;  // odd multiples of 16 make x264 write cropping offsets
  AVColorPrimaries primaries;
  AVColorTransferCharacteristic transfer;
  AVColorSpace matrix;
  AVColorRange range;
  AVRational sar;          // 0/1: none; an uncommon ratio is coded as an extended SAR
  const char* x264Params;  // more VUI fields before the colours
  SeqParamSet::VideoSignal expected;
};

// The SPS libx264 writes for a stream with these VUI fields.
std::vector<uint8_t> x264Sps(const ColourCase& c, std::string* error) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    *error = "no libx264";
    return {};
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = c.width;
  ctx->height = c.height;
  ctx->time_base = {1, 24};
  ctx->framerate = {24, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->color_primaries = c.primaries;
  ctx->color_trc = c.transfer;
  ctx->colorspace = c.matrix;
  ctx->color_range = c.range;
  ctx->sample_aspect_ratio = c.sar;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "x264-params", c.x264Params, 0);
  std::vector<uint8_t> sps;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    *error = "cannot open libx264";
  } else {
    for (auto& nal : kv::test::splitAnnexB(ctx->extradata, size_t(ctx->extradata_size)))
      if (!nal.empty() && (nal[0] & 0x1F) == 7 && sps.empty()) sps = nal;
    if (sps.empty()) *error = "no SPS in the extradata";
  }
  avcodec_free_context(&ctx);
  return sps;
}

bool sameSignal(const SeqParamSet::VideoSignal& a, const SeqParamSet::VideoSignal& b) {
  return a.primaries == b.primaries && a.transfer == b.transfer && a.matrix == b.matrix &&
         a.rangeKnown == b.rangeKnown && a.fullRange == b.fullRange;
}

std::string describe(const SeqParamSet::VideoSignal& s) {
  return "primaries " + std::to_string(s.primaries) + ", transfer " + std::to_string(s.transfer) + ", matrix " +
         std::to_string(s.matrix) + (s.rangeKnown ? (s.fullRange ? ", full range" : ", limited range") : ", no range");
}

}  // namespace

// The colour description of the VUI, behind the fields that come before it
// (cropping, sample aspect ratio, overscan, video format), as libx264 writes
// them; a unit cut anywhere inside it declares all or nothing.
TEST(X264Params, TheColourDescriptionOfTheVui) {
  const SeqParamSet::VideoSignal none{};
  // clang-format off
  const ColourCase cases[] = {
      {"nothing declared", 640, 360, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED,
       AVCOL_RANGE_UNSPECIFIED, {0, 1}, "", none},
      {"the screen's pictures", 1280, 720, AVCOL_PRI_BT709, AVCOL_TRC_IEC61966_2_1, AVCOL_SPC_SMPTE170M,
       AVCOL_RANGE_MPEG, {0, 1}, "", {1, 13, 6, true, false}},
      {"cropped, BT.709 at full range", 1920, 1080, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709,
       AVCOL_RANGE_JPEG, {0, 1}, "", {1, 1, 1, true, true}},
      {"extended SAR, overscan and video format first", 854, 482, AVCOL_PRI_BT470BG, AVCOL_TRC_GAMMA28,
       AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, {7, 5}, "overscan=show:videoformat=pal", {5, 5, 5, true, false}},
      {"a range alone", 640, 360, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED, AVCOL_SPC_UNSPECIFIED,
       AVCOL_RANGE_JPEG, {0, 1}, "", {2, 2, 2, true, true}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::vector<uint8_t> bytes = x264Sps(c, &error);
    ASSERT_TRUE(error.empty()) << error;
    SeqParamSet sps;
    ASSERT_TRUE(sps.Decode(NALUnit(bytes.data(), int32_t(bytes.size()))));
    EXPECT_TRUE(sameSignal(sps.Signal(), c.expected)) << describe(sps.Signal());

    // Cut short: every shorter unit that still decodes declares what the
    // whole one does or nothing, never the zeros read past its end.
    for (size_t n = 1; n < bytes.size(); ++n) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
      SeqParamSet part;
      if (!part.Decode(NALUnit(cut.data(), int32_t(n)))) continue;
      EXPECT_TRUE(sameSignal(part.Signal(), c.expected) || sameSignal(part.Signal(), none))
          << n << " bytes: " << describe(part.Signal());
    }
  }
}
