// The muxer front over the real muxer core: NAL-unit lists and PCM buffers
// in, a file out that demuxes with the right streams, frames and key frames.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MediaProbe.h"
#include "SyntheticMedia.h"
#include "TempDir.h"
#include "recording_kit/KVMuxerFFmpeg.h"

namespace {

// Passed as the muxer type wherever a test wants both an audio and a video track; the tests expect
// both tracks to be accepted.
constexpr int32_t kVideoAndAudio = 0xFF;
// The output format code used for MP4. The round trip also passes 4 for the .mov file and 0 for
// the .ts file.
constexpr int32_t kMP4 = 3;
// micros adds this to every timestamp written, so no frame is stamped at zero.
constexpr int64_t kBase = 7'000'000;  // media-clock microseconds of the first frame

// Describes mono, signed 16-bit packed PCM at 44.1 kHz, 2 bytes per frame. So the 2048-byte
// buffers in writeAll hold 1024 samples.
kv::media::AudioStreamDescription microphone() {
  kv::media::AudioStreamDescription d;
  d.sampleRate = 44100;
  d.formatID = kv::media::kAudioFormatLinearPCM;
  d.formatFlags = kv::media::kAudioFormatFlagIsSignedInteger | kv::media::kAudioFormatFlagIsPacked;
  d.bytesPerPacket = 2;
  d.framesPerPacket = 1;
  d.bytesPerFrame = 2;
  d.channelsPerFrame = 1;
  d.bitsPerChannel = 16;
  return d;
}

// Rounds to the nearest microsecond: 1/30 s gives 7,033,333, and 0.5 s gives 7,500,000.
int64_t micros(double seconds) { return kBase + std::llround(seconds * 1e6); }

class MuxerFront : public ::testing::Test {
 protected:
  // Encodes the 30 test frames once for the whole suite, with a key frame every 10 frames;
  // RoundTripThroughTheCore expects packet i to be a key frame exactly when i % 10 == 0.
  static void SetUpTestSuite() {
    kv::test::SyntheticVideoOptions opts;
    opts.width = 320;
    opts.height = 180;
    opts.frameCount = 30;
    opts.gop = 10;
    video_ = new kv::test::SyntheticVideo(kv::test::makeSyntheticH264(opts));
  }
  static void TearDownTestSuite() {
    delete video_;
    video_ = nullptr;
  }
  // Stops each test early, with the encoder's error message, if the shared video could not be
  // made.
  void SetUp() override { ASSERT_TRUE(video_->ok()) << video_->error; }

  // Each test's files go into its own temporary directory.
  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Writes every synthetic frame, and one second of tone from a second
  // thread when the muxer takes audio.
  void writeAll(KVMuxerFFmpeg& muxer, bool audio, int* videoTaken) {
    std::thread mic;
    if (audio) {
      // The thread holds the muxer by reference, which stays valid because the thread is joined
      // before writeAll returns.
      mic = std::thread([&muxer] {
        auto pcm = kv::test::sineToneBytes(440, 44100);
        // Writes only whole 2048-byte chunks and drops any shorter tail. Chunk k is stamped at k *
        // 1024 / 44100 s, so chunk 43 lands near 0.998 s.
        for (size_t off = 0, k = 0; off + 2048 <= pcm.size(); off += 2048, ++k) {
          kv::media::AudioQueueBuffer b;
          b.audioData = pcm.data() + off;
          b.audioDataByteSize = 2048;
          b.audioDataBytesCapacity = 2048;
          // 2048 bytes at 2 bytes per packet gives 1024 packets.
          b.packetCount = 1024;
          EXPECT_TRUE(muxer.writeAudioData(&b, micros(k * 1024 / 44100.0)));
        }
      });
    }
    *videoTaken = 0;
    // Video is written on the test thread while the audio thread writes, so both paths into the
    // muxer run at once. Each true return adds 1, giving the count of frames taken.
    for (const auto& f : video_->frames) *videoTaken += muxer.writeVideoData(f.nalUnits, micros(f.pts));
    if (mic.joinable()) mic.join();
  }

  static kv::test::SyntheticVideo* video_;
  kv::test::TempDir dir_{"kvfront"};
  kv::test::LogCapture log_;
};

kv::test::SyntheticVideo* MuxerFront::video_ = nullptr;

}  // namespace

TEST_F(MuxerFront, RoundTripThroughTheCore) {
  struct Case {
    int32_t format;
    const char* name;
  } cases[] = {{kMP4, "rt.mp4"}, {4, "rt.mov"}, {0, "rt.ts"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto muxer = KVMuxerFFmpeg::muxerWithType(kVideoAndAudio, c.format, path(c.name), "");
    ASSERT_TRUE(muxer);
    // The rotation is checked after probing, but only in the MP4 and MOV outputs.
    muxer->setVideoRotation(90);
    auto mic = microphone();
    ASSERT_TRUE(muxer->addAudioTrackWithDescription(&mic));
    // With the mono microphone track added, the buffer size is 1024 samples x 2 bytes = 2048.
    EXPECT_EQ(muxer->audioBufferSize(), 2048);
    ASSERT_TRUE(muxer->addVideoTrackWithVideoParams(video_->avcC));
    ASSERT_TRUE(muxer->start());
    int taken = 0;
    writeAll(*muxer, true, &taken);
    EXPECT_EQ(taken, 30);
    EXPECT_TRUE(muxer->stop());

    auto probe = kv::test::probeMediaFile(path(c.name));
    ASSERT_TRUE(probe.ok()) << probe.error;
    const auto* v = probe.firstStream("video");
    const auto* a = probe.firstStream("audio");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(v->codec, "h264");
    EXPECT_EQ(v->width, 320);
    EXPECT_EQ(a->codec, "aac");
    EXPECT_FALSE(probe.packetsOf(a->index).empty());
    auto packets = probe.packetsOf(v->index);
    // Every one of the 30 frames must reach the file, including in TS.
    ASSERT_EQ(packets.size(), 30u);
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].key, i % 10 == 0) << "frame " << i;
      ASSERT_TRUE(packets[i].hasPts);
    }
    // In MP4 and MOV a sample holds the frame as handed over (4-byte lengths
    // in place of the start codes): a P frame is its units plus 4 per unit.
    if (c.format != 0) {
      size_t expected = 0;
      // Frame 1 is a P frame (key frames fall every 10 frames), so its sample size is the sum of
      // its units plus 4 bytes per unit.
      for (const auto& u : video_->frames[1].nalUnits) expected += u.size() + 4;
      EXPECT_EQ(size_t(packets[1].size), expected);
      ASSERT_TRUE(v->rotation.has_value());
      EXPECT_EQ(*v->rotation, 90);
    }
  }
}

TEST_F(MuxerFront, VideoOnlyMuxerRefusesAudioAndStartsWithoutIt) {
  auto muxer = KVMuxerFFmpeg::muxerWithType(KVMuxer::kTypeVideo, kMP4, path("video.mp4"));
  ASSERT_TRUE(muxer);
  auto mic = microphone();
  EXPECT_FALSE(muxer->addAudioTrackWithDescription(&mic));
  // The refusal is logged along with the call name and the type message.
  EXPECT_TRUE(log_.contains("[KOVA_OBJC Error] {addAudioTrackWithDescription:"));
  EXPECT_TRUE(log_.contains("} Call with invalid type."));
  EXPECT_EQ(muxer->audioIndex(), -1);

  // Before any audio track the buffer size is the microphone's default.
  EXPECT_EQ(muxer->audioBufferSize(), 2048);
  // The default comes with this exact log line, which AudioBufferSizeComesFromTheTrack checks is
  // absent once a track exists.
  EXPECT_TRUE(log_.contains("} Called muxer_get_audio_buffer_size in valid state!"));

  ASSERT_TRUE(muxer->addVideoTrackWithVideoParams(video_->avcC));
  ASSERT_TRUE(muxer->start());
  std::vector<uint8_t> pcm(2048);
  kv::media::AudioQueueBuffer b{2048, pcm.data(), 2048, 1024};
  // With no audio track, a well-formed buffer is still refused.
  EXPECT_FALSE(muxer->writeAudioData(&b, kBase));
  int taken = 0;
  writeAll(*muxer, false, &taken);
  EXPECT_EQ(taken, 30);
  EXPECT_TRUE(muxer->stop());
  EXPECT_FALSE(muxer->stop());  // a second stop has nothing to release
  // A write after the muxer has stopped is refused.
  EXPECT_FALSE(muxer->writeVideoData(video_->frames[0].nalUnits, kBase + 2'000'000));

  auto probe = kv::test::probeMediaFile(path("video.mp4"));
  ASSERT_TRUE(probe.ok()) << probe.error;
  // The refused audio track must leave no empty stream in the file.
  EXPECT_EQ(probe.streams.size(), 1u);
  ASSERT_NE(probe.firstStream("video"), nullptr);
  EXPECT_EQ(probe.packetsOf(probe.firstStream("video")->index).size(), 30u);
}

TEST_F(MuxerFront, AudioBufferSizeComesFromTheTrack) {
  auto muxer = KVMuxerFFmpeg::muxerWithType(kVideoAndAudio, kMP4, path("a.mp4"));
  ASSERT_TRUE(muxer);
  auto mic = microphone();
  ASSERT_TRUE(muxer->addAudioTrackWithDescription(&mic));
  EXPECT_EQ(muxer->audioBufferSize(), 2048);  // 1024 mono 16-bit samples
  // The absence of the default's log line shows that 2048 came from the track.
  EXPECT_FALSE(log_.contains("in valid state!"));
  // Stereo input takes twice the bytes per encoder frame.
  auto stereo = KVMuxerFFmpeg::muxerWithType(KVMuxer::kTypeAudio, kMP4, path("s.mp4"));
  ASSERT_TRUE(stereo);
  mic.channelsPerFrame = 2;
  ASSERT_TRUE(stereo->addAudioTrackWithDescription(&mic));
  // 1024 frames x 2 bytes x 2 channels = 4096.
  EXPECT_EQ(stereo->audioBufferSize(), 4096);
}

TEST_F(MuxerFront, CallsOutsideTheTypeOrOrderAreRefused) {
  auto audioOnly = KVMuxerFFmpeg::muxerWithType(KVMuxer::kTypeAudio, kMP4, path("audio.mp4"));
  ASSERT_TRUE(audioOnly);
  EXPECT_FALSE(audioOnly->addVideoTrackWithVideoParams(video_->avcC));
  EXPECT_FALSE(audioOnly->writeVideoData(video_->frames[0].nalUnits, kBase));
  // An audio-type muxer with no audio track refuses to start and logs why.
  EXPECT_FALSE(audioOnly->start());
  EXPECT_TRUE(log_.contains("} NO audio track add?"));

  auto both = KVMuxerFFmpeg::muxerWithType(kVideoAndAudio, kMP4, path("both.mp4"));
  ASSERT_TRUE(both);
  auto mic = microphone();
  ASSERT_TRUE(both->addAudioTrackWithDescription(&mic));
  // A muxer of both types needs both tracks before it starts.
  EXPECT_FALSE(both->start());
  EXPECT_TRUE(log_.contains("} NO video track add?"));

  // Frames before the start are not taken.
  ASSERT_TRUE(both->addVideoTrackWithVideoParams(video_->avcC));
  // The track exists now, but the muxer has not started, so the frame is refused.
  EXPECT_FALSE(both->writeVideoData(video_->frames[0].nalUnits, kBase));
  // A frame with nothing in it is never handed on.
  ASSERT_TRUE(both->start());
  // Both an empty list and a list holding one empty unit are refused.
  EXPECT_FALSE(both->writeVideoData({}, kBase));
  EXPECT_FALSE(both->writeVideoData({{}}, kBase));
  EXPECT_TRUE(both->writeVideoData(video_->frames[0].nalUnits, kBase));
  // A P frame while the core waits for nothing: taken.
  EXPECT_TRUE(both->writeVideoData(video_->frames[1].nalUnits, kBase + 33'333));
  EXPECT_TRUE(both->stop());
}

TEST_F(MuxerFront, FirstNonKeyFrameIsRefused) {
  // With the key-frame test on the IDR slice, a P frame first waits for sync
  // instead of passing as a key frame.
  auto muxer = KVMuxerFFmpeg::muxerWithType(KVMuxer::kTypeVideo, kMP4, path("sync.mp4"));
  ASSERT_TRUE(muxer);
  ASSERT_TRUE(muxer->addVideoTrackWithVideoParams(video_->avcC));
  ASSERT_TRUE(muxer->start());
  // The muxer core's write failure is logged, and the muxer keeps running.
  EXPECT_FALSE(muxer->writeVideoData(video_->frames[1].nalUnits, kBase));
  EXPECT_TRUE(log_.contains("} muxer_write_frame failed!"));
  // A key frame 40 ms later is still accepted after the refused P frame.
  EXPECT_TRUE(muxer->writeVideoData(video_->frames[0].nalUnits, kBase + 40'000));
  EXPECT_TRUE(muxer->stop());
}

TEST_F(MuxerFront, RecordsWithoutParameterSetsAreRefused) {
  auto muxer = KVMuxerFFmpeg::muxerWithType(KVMuxer::kTypeVideo, kMP4, path("bad.mp4"));
  ASSERT_TRUE(muxer);
  // These are an empty record, a record whose declared SPS is cut off, a record with a truncated
  // SPS, and a record with a PPS and no SPS; none holds a whole SPS.
  const std::vector<std::vector<uint8_t>> records = {
      {},
      {1, 77, 64, 30, 0xFF, 0xE1, 0},                                         // 7 bytes
      std::vector<uint8_t>(video_->avcC.begin(), video_->avcC.begin() + 12),  // SPS cut off
      {1, 77, 64, 30, 0xFF, 0xE0, 1, 0, 4, 0x68, 0xEE, 0x3C, 0x80},           // PPS only
  };
  for (const auto& r : records) EXPECT_FALSE(muxer->addVideoTrackWithVideoParams(r)) << r.size();
  // Failed attempts must not leave a half-made video track behind.
  EXPECT_EQ(muxer->videoIndex(), -1);
  EXPECT_FALSE(muxer->start());
}

TEST_F(MuxerFront, OutputsThatCannotBeOpenedGiveNoMuxer) {
  struct Case {
    int32_t format;
    std::string url;
  } cases[] = {
      {8, path("airplay.ts")},              // no such FFmpeg output
      {kMP4, path("missing/dir/out.mp4")},  // folder does not exist
  };
  for (const auto& c : cases) {
    // No muxer is returned when the output cannot be allocated or opened.
    EXPECT_FALSE(KVMuxerFFmpeg::muxerWithType(kVideoAndAudio, c.format, c.url)) << c.url;
  }
  EXPECT_TRUE(log_.contains("} muxer_allocate failed!"));
}

TEST_F(MuxerFront, DroppingAMuxerReleasesItLikeStop) {
  {
    auto muxer = KVMuxerFFmpeg::muxerWithType(KVMuxer::kTypeVideo, kMP4, path("dropped.mp4"));
    ASSERT_TRUE(muxer);
    ASSERT_TRUE(muxer->addVideoTrackWithVideoParams(video_->avcC));
    ASSERT_TRUE(muxer->start());
    // The first 10 frames are one whole group, starting with the key frame.
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(muxer->writeVideoData(video_->frames[i].nalUnits, micros(video_->frames[i].pts)));
  }
  // Leaving the scope destroys the muxer without a stop call, and the destructor logs that it ran.
  EXPECT_TRUE(log_.contains("[KOVA_OBJC Info ] {~KVMuxerFFmpeg:"));
  EXPECT_TRUE(log_.contains("} Dealloc!"));
  auto probe = kv::test::probeMediaFile(path("dropped.mp4"));
  ASSERT_TRUE(probe.ok()) << probe.error;
  ASSERT_NE(probe.firstStream("video"), nullptr);
  // All 10 frames are in a file the probe can read, so destruction finished the file as stop
  // would.
  EXPECT_EQ(probe.packetsOf(probe.firstStream("video")->index).size(), 10u);
}
