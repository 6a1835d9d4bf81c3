// Every container the muxer core writes, demuxed again with libavformat.
#include <gtest/gtest.h>

#include <filesystem>

#include "MuxerTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/TempDir.h"

using namespace kv::test;

namespace {

const char* kTitle = "Screencasts - Kova Screen Recorder";
const char* kBy = "Kova for iOS | http://kova.tv";
const char* kPitch = "Kova is the most professional iOS Screen Recorder! Get it from http://kova.tv";

struct ContainerCase {
  KVMuxerFormat type;
  const char* fileName;
  const char* demuxer;  // the demuxer name libavformat reports
  // The container keys this FFmpeg writes and reads back (each container
  // keeps its own subset of what the muxer sets).
  std::vector<std::pair<std::string, std::string>> metadata;
  bool keepsRotation;
};

std::ostream& operator<<(std::ostream& os, const ContainerCase& c) { return os << c.fileName; }

class MuxerRoundTrip : public ::testing::TestWithParam<ContainerCase> {
 protected:
  static void SetUpTestSuite() {
    SyntheticVideoOptions o;
    o.frameCount = 60;  // 2 s at 30 fps
    o.gop = 30;
    video_ = new SyntheticVideo(makeSyntheticH264(o));
  }
  static void TearDownTestSuite() {
    delete video_;
    video_ = nullptr;
  }
  static SyntheticVideo* video_;
  TempDir dir_{"muxer-rt"};
};
SyntheticVideo* MuxerRoundTrip::video_ = nullptr;

TEST_P(MuxerRoundTrip, WritesH264AndAacWithMetadataAndRotation) {
  const ContainerCase& c = GetParam();
  ASSERT_TRUE(video_->ok()) << video_->error;
  std::string path = (dir_ / c.fileName).string();

  Muxer* m = muxer_allocate(path.c_str(), c.type, "");
  ASSERT_NE(m, nullptr);
  int a = muxer_add_audio(m, 1, 44100, 64000);
  ASSERT_GE(a, 0);
  EXPECT_EQ(muxer_get_audio_buffer_size(m), 2048);
  int v = addVideoTrack(m, *video_, 90);
  ASSERT_GE(v, 0);
  ASSERT_TRUE(muxer_start(m));
  FeedResult fed = feedMedia(m, v, a, *video_, 2.0, 5000000);
  EXPECT_EQ(fed.videoAccepted, video_->frames.size());
  EXPECT_EQ(fed.audioAccepted, fed.audioBuffers);
  EXPECT_TRUE(muxer_release(m));

  MediaProbeResult r = probeMediaFile(path);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.formatName, c.demuxer);
  const ProbedStream* vs = r.firstStream("video");
  const ProbedStream* as = r.firstStream("audio");
  ASSERT_NE(vs, nullptr);
  ASSERT_NE(as, nullptr);
  EXPECT_EQ(vs->codec, "h264");
  EXPECT_EQ(vs->width, video_->width);
  EXPECT_EQ(vs->height, video_->height);
  EXPECT_EQ(as->codec, "aac");
  EXPECT_EQ(as->sampleRate, 44100);
  EXPECT_EQ(as->channels, 2);
  EXPECT_NEAR(vs->durationSeconds, 2.0, 0.1);
  EXPECT_NEAR(as->durationSeconds, 2.0, 0.1);

  // Every frame arrives, in order, first one a key frame.
  auto vp = r.packetsOf(vs->index);
  ASSERT_EQ(vp.size(), video_->frames.size());
  EXPECT_TRUE(vp.front().key);
  for (size_t i = 1; i < vp.size(); ++i) {
    ASSERT_TRUE(vp[i].hasDts);
    EXPECT_GT(vp[i].dtsSeconds, vp[i - 1].dtsSeconds) << "video packet " << i;
    EXPECT_NEAR(vp[i].ptsSeconds - vp[0].ptsSeconds, video_->frames[i].pts, 0.002) << "video packet " << i;
    EXPECT_EQ(vp[i].key, video_->frames[i].key) << "video packet " << i;
  }
  auto ap = r.packetsOf(as->index);
  ASSERT_GT(ap.size(), 80u);  // 2 s of 1024-sample frames is 87
  for (size_t i = 1; i < ap.size(); ++i) EXPECT_GT(ap[i].dtsSeconds, ap[i - 1].dtsSeconds) << "audio packet " << i;
  // Audio and video start together.
  EXPECT_NEAR(ap.front().ptsSeconds, vp.front().ptsSeconds, 0.05);

  MetadataMap found = r.metadata;
  for (const auto& program : r.programMetadata) found.insert(program.begin(), program.end());
  for (const auto& [key, value] : c.metadata) {
    auto it = found.find(key);
    ASSERT_NE(it, found.end()) << "missing " << key;
    EXPECT_EQ(it->second, value) << key;
  }
  if (c.keepsRotation) {
    ASSERT_TRUE(vs->rotation.has_value());
    EXPECT_DOUBLE_EQ(*vs->rotation, 90.0);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Containers, MuxerRoundTrip,
    ::testing::Values(
        ContainerCase{KVMuxerFormatMPEGTS, "out.ts", "mpegts", {{"service_name", kTitle}, {"service_provider", kBy}}, false},
        // The HLS writer gives its segments no metadata of the playlist's.
        ContainerCase{KVMuxerFormatHLS, "out.m3u8", "hls", {}, false},
        ContainerCase{KVMuxerFormatMatroska, "out.mkv", "matroska,webm",
                      {{"title", kTitle}, {"author", kBy}, {"composer", kBy}, {"comment", kPitch},
                       {"description", kPitch}, {"service_provider", kBy}},
                      true},
        ContainerCase{KVMuxerFormatMP4, "out.mp4", "mov,mp4,m4a,3gp,3g2,mj2",
                      {{"title", kTitle}, {"composer", kBy}, {"comment", kPitch}, {"description", kPitch},
                       {"encoder", "Kova Screen Recorder for Android"}},
                      true},
        ContainerCase{KVMuxerFormatMOV, "out.mov", "mov,mp4,m4a,3gp,3g2,mj2",
                      {{"title", kTitle}, {"artist", kBy}, {"comment", kPitch}}, true},
        ContainerCase{KVMuxerFormatFLV, "out.flv", "flv",
                      {{"title", kTitle}, {"author", kBy}, {"composer", kBy}, {"comment", kPitch},
                       {"description", kPitch}, {"service_provider", kBy},
                       {"encoding_tool", "Kova Screen Recorder for Android"}},
                      false},
        ContainerCase{KVMuxerFormatFLVNoDelay, "out0.flv", "flv", {{"title", kTitle}, {"author", kBy}}, false}));
// clang-format on

}  // namespace
