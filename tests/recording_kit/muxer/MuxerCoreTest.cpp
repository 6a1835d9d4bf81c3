// The muxer core's frame gate, release and audio path, on real FFmpeg.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "MuxerTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/TempDir.h"

using namespace kv::test;

namespace {

// The queued-byte count the gate test drives the queue to: the ReachesLimit step sizes its frame
// so that the queue plus the frame meets this exactly, and OneBelowLimit stops one byte short.
constexpr size_t kLimit = 8294400;  // 1920 x 1080 x 4

// Builds an Annex B H.264 slice: a four-byte start code, then a NAL header byte (0x65 is an IDR
// slice, type 5; 0x41 is a non-IDR slice, type 1), then 0x5A filler. The size must be at least 5.
std::vector<uint8_t> fakeSlice(size_t size, bool idr) {
  std::vector<uint8_t> b(size, 0x5A);
  b[0] = b[1] = b[2] = 0;
  b[3] = 1;
  b[4] = idr ? 0x65 : 0x41;
  return b;
}

// Generated on the first call and then reused by every test in this file, so the synthetic stream
// is encoded only once per process.
const SyntheticVideo& sharedVideo() {
  static SyntheticVideo v = makeSyntheticH264({});
  return v;
}

// ---- frame gate -----------------------------------------------------------

// A muxer whose muxing thread is stuck writing into a full pipe, so the queue
// holds exactly what the test puts in after that.
class StalledMuxer : public ::testing::Test {
 protected:
  // The muxer writes into a pipe that nothing reads until TearDown, so once the pipe is full the
  // muxing thread blocks and the queue stops draining.
  void SetUp() override {
    ASSERT_TRUE(sharedVideo().ok());
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    m_ = muxer_allocate(("pipe:" + std::to_string(fds_[1])).c_str(), KVMuxerFormatMPEGTS, "");
    ASSERT_NE(m_, nullptr);
    audio_ = muxer_add_audio(m_, 1, 44100, 64000);
    video_ = addVideoTrack(m_, sharedVideo(), 0);
    ASSERT_GE(audio_, 0);
    ASSERT_GE(video_, 0);
    // Kept because a key frame enters the queue with this many extra bytes in front of it, and the
    // gate arithmetic has to count them.
    extradata_ = static_cast<size_t>(m_->format_ctx->streams[video_]->codecpar->extradata_size);
    ASSERT_TRUE(muxer_start(m_));

    // A 1 MiB key frame is enough on its own to fill the pipe, so the muxing thread blocks inside
    // its write.
    auto big = fakeSlice(1 << 20, true);  // far more than the pipe and the I/O buffer hold
    ASSERT_EQ(muxer_write_frame(m_, video_, big.data(), big.size(), videoPts_, true), big.size());
    // Eight buffers of 1024 samples each. nextAudioPts steps 23220 µs per buffer, which is 1024 /
    // 44100 s.
    auto pcm = sineToneBytes(440, 1024);
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(muxer_write_frame(m_, audio_, pcm.data(), pcm.size(), nextAudioPts(), true), pcm.size());
    }
    // A frame after the sound lets the sound go (it waits for the picture).
    videoPts_ = audioPts_ + 100000;
    // This frame is stamped 100 ms after the last audio buffer, so the queued audio is no longer
    // held back waiting for a later picture.
    auto next = fakeSlice(100, false);
    ASSERT_EQ(muxer_write_frame(m_, video_, next.data(), next.size(), videoPts_, false), next.size());
    // Full: the pipe's pages are taken (a small write may leave part of one
    // empty) and nothing more arrives.
    const int capacity = fcntl(fds_[0], F_GETPIPE_SZ);
    // Leaves a page of slack, because a small write can leave part of a page unused and the pipe
    // may then never report full capacity.
    const int nearlyFull = capacity - 4096;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // steady counts the polls in a row where FIONREAD did not change. The loop stops when the pipe
    // is full, or when it is past nearlyFull and unchanged for 20 polls (about 200 ms at 10 ms a
    // poll).
    int queued = 0, steady = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      int now = 0;
      ioctl(fds_[0], FIONREAD, &now);
      steady = now == queued ? steady + 1 : 0;
      queued = now;
      if (queued >= capacity || (queued > nearlyFull && steady >= 20)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(queued, nearlyFull) << "the muxing thread never filled the pipe";
  }

  // A reader thread empties the pipe while muxer_release runs, so the muxing thread's blocked
  // write can finish. The 50 ms poll timeout lets the thread see done soon after release returns,
  // and a read of zero or less ends it early.
  void TearDown() override {
    if (m_) {
      std::atomic<bool> done{false};
      std::thread drain([&] {
        char buf[65536];
        while (!done) {
          pollfd p{fds_[0], POLLIN, 0};
          if (poll(&p, 1, 50) > 0 && read(fds_[0], buf, sizeof buf) <= 0) break;
        }
      });
      muxer_release(m_);
      done = true;
      drain.join();
    }
    close(fds_[0]);
    close(fds_[1]);
  }

  // Advances the stamp and then returns it: the first call gives 1023220.
  int64_t nextAudioPts() { return audioPts_ += 23220; }

  int fds_[2] = {-1, -1};
  Muxer* m_ = nullptr;
  int audio_ = -1;
  int video_ = -1;
  size_t extradata_ = 0;
  // Both clocks start at 1 s. videoPts_ is later moved past the audio in SetUp, then advances
  // 33333 µs per gate step.
  int64_t videoPts_ = 1000000;
  int64_t audioPts_ = 1000000;
};

// Size picks how the frame size is computed from the current queue; Pts applies only to audio
// steps, since video always moves forward.
enum class Size { ReachesLimit, OneBelowLimit, Small };
enum class Pts { Next, Same, Earlier };

// One row of the gate table. accepted sets both the expected return value and the expected growth
// of the queue.
struct GateStep {
  const char* what;
  bool video;
  bool key;
  Size size;
  Pts pts;
  bool accepted;
  const char* logNeedle;  // "" for none
};

// The steps run in order, and each one starts from the queue the previous steps left, because the
// stalled thread removes nothing. Step 1 would bring the queue to kLimit and is dropped. Step 2
// brings it to kLimit - extradata_ - 1. Step 3 adds 2048 bytes past that and is dropped. Key video
// and audio are still let through above the limit.
TEST_F(StalledMuxer, GateDropsOnlyWhatTheRulesSay) {
  const GateStep steps[] = {
      {"non-key video reaching the limit", true, false, Size::ReachesLimit, Pts::Next, false, "too slow!!!"},
      {"non-key video one byte below", true, false, Size::OneBelowLimit, Pts::Next, true, ""},
      {"non-key video over the limit", true, false, Size::Small, Pts::Next, false, "too slow!!!"},
      {"key video over the limit", true, true, Size::Small, Pts::Next, true, ""},
      {"audio over the limit", false, true, Size::Small, Pts::Next, true, ""},
      {"audio with the same time stamp", false, true, Size::Small, Pts::Same, false, "not after"},
      {"audio with an earlier time stamp", false, true, Size::Small, Pts::Earlier, false, "not after"},
      {"audio after a drop", false, true, Size::Small, Pts::Next, true, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Read before the write, so the check afterwards measures only this step's growth.
    uint64_t queued = packet_queue_size(&m_->queue);
    size_t extra = s.video ? extradata_ : 0;
    size_t size = 2048;
    // Every video size subtracts extradata_, key frame or not, so the sum queued + extradata_ +
    // frame is what lands on kLimit.
    if (s.size == Size::ReachesLimit) size = kLimit - queued - extra;
    if (s.size == Size::OneBelowLimit) size = kLimit - queued - extra - 1;
    // Audio asks for size / 2 samples; at two bytes per sample, as the other tests count them,
    // 2048 bytes make 1024 samples.
    std::vector<uint8_t> bytes = s.video ? fakeSlice(size, s.key) : sineToneBytes(440, size / 2);
    int64_t pts;
    if (s.video) {
      pts = videoPts_ += 33333;
    } else if (s.pts == Pts::Next) {
      pts = nextAudioPts();
    } else {
      // Same reuses the last accepted audio stamp, and Earlier goes 1 ms before it. Rejected steps
      // never move audioPts_, so "audio after a drop" continues from step 5's stamp.
      pts = s.pts == Pts::Same ? audioPts_ : audioPts_ - 1000;
    }
    // Created for each step, so a needle can only match lines logged by this write.
    LogCapture log;
    size_t got = muxer_write_frame(m_, s.video ? video_ : audio_, bytes.data(), bytes.size(), pts, s.key);
    EXPECT_EQ(got, s.accepted ? bytes.size() : 0u);
    // A key frame is queued behind the SPS and PPS; the answer counts only the frame.
    uint64_t grown = s.accepted ? bytes.size() + (s.video && s.key ? extradata_ : 0) : 0;
    EXPECT_EQ(packet_queue_size(&m_->queue), queued + grown);
    // Rows with an empty needle check no log line.
    if (*s.logNeedle) {
      EXPECT_TRUE(log.contains(s.logNeedle));
    }
  }
}

// Each test gets its own temporary folder. fileMuxer records path_ so the written file can be
// probed after release.
class MuxerCore : public ::testing::Test {
 protected:
  Muxer* fileMuxer(KVMuxerFormat type = KVMuxerFormatMPEGTS, const char* name = "out.ts") {
    path_ = (dir_ / name).string();
    return muxer_allocate(path_.c_str(), type, nullptr);
  }
  TempDir dir_{"muxer-core"};
  std::string path_;
};

// Checks the start/pause lifecycle: a write before start is refused with a log line, start fails
// on null and on a second call, and writes are refused again after pause.
TEST_F(MuxerCore, FramesBeforeTheStartAreRefused) {
  Muxer* m = fileMuxer();
  ASSERT_NE(m, nullptr);
  int v = addVideoTrack(m, sharedVideo(), 0);
  auto key = annexB(sharedVideo().frames[0].nalUnits);
  LogCapture log;
  EXPECT_EQ(muxer_write_frame(m, v, key.data(), key.size(), 1000, true), 0u);
  EXPECT_TRUE(log.contains("muxer_write_frame paused!!!!"));
  EXPECT_FALSE(muxer_start(nullptr));
  ASSERT_TRUE(muxer_start(m));
  EXPECT_FALSE(muxer_start(m));  // only once
  EXPECT_TRUE(muxer_pause(m));
  EXPECT_EQ(muxer_write_frame(m, v, key.data(), key.size(), 1000, true), 0u);
  muxer_release(m);
}

struct SyncCase {
  const char* what;
  bool audioFirst;  // an audio buffer is accepted before the video
  bool firstVideoKey;
  int64_t firstPts;
  bool nonKeyAccepted;  // a non-key frame sent right after
  int64_t startPts;
};

// Row 1 sends nothing before the non-key frame, so it is refused and start_pts stays unset. Row 3
// shows that an audio buffer alone lifts the wait for a key frame. Row 4 shows a first stamp of
// -40 recorded as 0.
TEST_F(MuxerCore, NeedSyncAndTheStartTimeStamp) {
  const SyncCase cases[] = {
      {"non-key first", false, false, 5000, false, AV_NOPTS_VALUE},
      {"key first", false, true, 5000, true, 5000},
      {"audio first clears need sync", true, false, 7000, true, 7000},
      {"a first time stamp of zero or less starts at 0", false, true, -40, true, 0},
  };
  const auto& v = sharedVideo();
  auto key = annexB(v.frames[0].nalUnits);
  auto inter = annexB(v.frames[1].nalUnits);
  auto pcm = sineToneBytes(440, 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Muxer* m = fileMuxer();
    ASSERT_NE(m, nullptr);
    int a = muxer_add_audio(m, 1, 44100, 64000);
    int vi = addVideoTrack(m, v, 0);
    ASSERT_TRUE(muxer_start(m));
    LogCapture log;
    if (c.audioFirst) {
      EXPECT_EQ(muxer_write_frame(m, a, pcm.data(), pcm.size(), c.firstPts, true), pcm.size());
    } else if (c.firstVideoKey) {
      EXPECT_EQ(muxer_write_frame(m, vi, key.data(), key.size(), c.firstPts, true), key.size());
    }
    // The probe frame in every row: a non-key frame 33333 µs after the row's first stamp.
    size_t got = muxer_write_frame(m, vi, inter.data(), inter.size(), c.firstPts + 33333, false);
    EXPECT_EQ(got, c.nonKeyAccepted ? inter.size() : 0u);
    EXPECT_EQ(log.contains("need sync!!!"), !c.nonKeyAccepted);
    EXPECT_EQ(m->start_pts, c.startPts);
    muxer_release(m);
  }
}

// Each of these types fails in allocation, logs the URL it was given, and leaves no file behind.
TEST_F(MuxerCore, TheLocalNetworkAndAirPlayTypesNeverAllocate) {
  for (KVMuxerFormat type : {KVMuxerFormatRTSP, KVMuxerFormatAirPlay, KVMuxerFormatAirTunes}) {
    LogCapture log;
    std::string url = (dir_ / "x.out").string();
    EXPECT_EQ(muxer_allocate(url.c_str(), type, nullptr), nullptr) << type;
    EXPECT_TRUE(log.contains("avformat_alloc_output_context2 '" + url + "'")) << type;
    EXPECT_FALSE(std::filesystem::exists(url));
  }
}

TEST_F(MuxerCore, UnknownTypesWriteMpegTs) {
  // 42 names no enum member; the muxer falls back to MPEG-TS for it.
  Muxer* m = fileMuxer(static_cast<KVMuxerFormat>(42));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->format_ctx->oformat->name, "mpegts");
  muxer_release(m);
}

// The first muxer gets a track but is never started, so release deletes its file. The second
// writes one key frame (stamp 1) and the file must survive and probe.
TEST_F(MuxerCore, ReleaseDeletesAFileThatNeverGotItsHeaderAndKeepsAWrittenOne) {
  Muxer* m = fileMuxer(KVMuxerFormatMP4, "never.mp4");
  ASSERT_NE(m, nullptr);
  addVideoTrack(m, sharedVideo(), 0);
  EXPECT_TRUE(std::filesystem::exists(path_));
  LogCapture log;
  EXPECT_TRUE(muxer_release(m));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(log.contains("with corrupt file " + path_));
  EXPECT_TRUE(log.contains("Succeed to delete " + path_));

  m = fileMuxer(KVMuxerFormatMP4, "kept.mp4");
  ASSERT_NE(m, nullptr);
  int v = addVideoTrack(m, sharedVideo(), 0);
  ASSERT_TRUE(muxer_start(m));
  auto key = annexB(sharedVideo().frames[0].nalUnits);
  EXPECT_EQ(muxer_write_frame(m, v, key.data(), key.size(), 1, true), key.size());
  EXPECT_TRUE(muxer_release(m));
  EXPECT_TRUE(probeMediaFile(path_).ok());
}

// The parent folder does not exist, so opening fails, and no deletion is attempted because nothing
// was created.
TEST_F(MuxerCore, AnOutputThatCannotBeOpenedFailsTheAllocation) {
  LogCapture log;
  std::string url = (dir_ / "missing-folder" / "out.ts").string();
  EXPECT_EQ(muxer_allocate(url.c_str(), KVMuxerFormatMPEGTS, nullptr), nullptr);
  EXPECT_TRUE(log.contains("Could not open '" + url + "'"));
  EXPECT_FALSE(log.contains("Trying to delete"));
}

// A packet whose time goes back in the middle of a recording is refused by
// the format: it is logged, counted and left out, and the recording goes on
// (no failure reaches the listener); the file plays with every other frame.
TEST_F(MuxerCore, APacketTheFormatRefusesIsCountedAndTheRecordingGoesOn) {
  struct Case {
    KVMuxerFormat type;
    const char* name;
  };
  for (const Case& c : {Case{KVMuxerFormatMPEGTS, "back.ts"}, Case{KVMuxerFormatMP4, "back.mp4"}}) {
    SCOPED_TRACE(c.name);
    Muxer* m = fileMuxer(c.type, c.name);
    ASSERT_NE(m, nullptr);
    std::atomic<int> failures{0};
    // The context pointer is &failures, and the callback adds one to it on each call, so any
    // failure reported to the listener would show in the count.
    m->listener = new MuxerListener{
        &failures, [](void* f, int32_t, int32_t, int32_t) { ++*static_cast<std::atomic<int>*>(f); }, nullptr};
    int v = addVideoTrack(m, sharedVideo(), 0);
    ASSERT_TRUE(muxer_start(m));
    LogCapture log;
    const auto& frames = sharedVideo().frames;
    // 1.0 s, 1.1 s, then one stamped back at 1.05 s, then on from 1.2 s.
    const int64_t times[] = {1000000, 1100000, 1050000, 1200000, 1300000, 1400000};
    for (size_t i = 0; i < std::size(times); ++i) {
      auto bytes = annexB(frames[i].nalUnits);
      EXPECT_EQ(muxer_write_frame(m, v, bytes.data(), bytes.size(), times[i], frames[i].key), bytes.size());
    }
    while (packet_queue_size(&m->queue) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(muxer_refused_packets(m), 1);
    int64_t refused = -1;
    muxer_release(m, &refused);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(failures.load(), 0) << "a refused packet is no failure of the output";
    EXPECT_TRUE(log.contains("FIXME: Should I continue under this situation?"));
    EXPECT_TRUE(log.contains("The video packet at")) << "the line names the packet";
    EXPECT_TRUE(log.contains("1 packets refused by the container"));
    const MediaProbeResult r = probeMediaFile(path_);
    ASSERT_TRUE(r.ok()) << r.error;
    const ProbedStream* vs = r.firstStream("video");
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(r.packetsOf(vs->index).size(), std::size(times) - 1) << "every other frame is in the file";
  }
}

struct PcmCase {
  const char* what;
  std::vector<size_t> bufferBytes;
};

// Every sample handed in comes out as AAC: buffers shorter or longer than
// one encoder frame are taken whole, and the filter and the encoder are
// drained before the trailer.
TEST_F(MuxerCore, EveryPcmSampleIsEncoded) {
  // 2048 bytes is one 1024-sample AAC frame. Row 1 totals 10290 samples, so it needs at least 11
  // frames; row 2 is four frames per buffer; row 3 is 150 samples, less than one frame.
  const PcmCase cases[] = {
      {"ten frames and a short tail", {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 100}},
      {"buffers of four frames", {8192, 8192, 8192}},
      {"one short buffer", {300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Muxer* m = fileMuxer();
    ASSERT_NE(m, nullptr);
    int a = muxer_add_audio(m, 1, 44100, 64000);
    ASSERT_TRUE(muxer_start(m));
    size_t samples = 0;
    for (size_t bytes : c.bufferBytes) {
      auto pcm = sineToneBytes(440, bytes / 2);
      // Stamps follow the samples already sent: after 1024 samples the stamp is 1000000 +
      // 23219.95, truncated to 1023219.
      int64_t pts = 1000000 + static_cast<int64_t>(double(samples) * 1e6 / 44100);
      EXPECT_EQ(muxer_write_frame(m, a, pcm.data(), pcm.size(), pts, true), pcm.size());
      samples += bytes / 2;
    }
    muxer_release(m);
    MediaProbeResult r = probeMediaFile(path_);
    ASSERT_TRUE(r.ok()) << r.error;
    const ProbedStream* as = r.firstStream("audio");
    ASSERT_NE(as, nullptr);
    size_t frames = r.packetsOf(as->index).size();
    // The packets must have room for every sample sent; padding may add more.
    EXPECT_GE(frames * 1024, samples);
    // The tolerance is 50 ms plus two encoder frames (2048 / 44100 ≈ 46 ms).
    EXPECT_NEAR(as->durationSeconds, double(samples) / 44100, 0.05 + 2048.0 / 44100);
  }
}

// The first two calls form one line split across two av_log calls. Only the part that starts the
// line carries the "[mpegts @ 0x…]" context prefix. Errors must map to kError and warnings to
// kDebug.
TEST_F(MuxerCore, FfmpegLinesGoThroughTheKitLog) {
  Muxer* m = fileMuxer();
  ASSERT_NE(m, nullptr);
  LogCapture log;
  av_log(m->format_ctx, AV_LOG_ERROR, "first part ");
  av_log(m->format_ctx, AV_LOG_ERROR, "second part\n");
  av_log(nullptr, AV_LOG_WARNING, "a warning %d\n", 7);
  // Flushed so that lines still buffered in the kit log reach the capture before it is read.
  kv::log::flush();
  bool sawPrefix = false, sawContinuation = false, sawWarning = false;
  for (const auto& msg : log.messages()) {
    if (msg.function != "av_log_android_callback") continue;
    if (msg.text.find("first part") != std::string::npos) {
      sawPrefix = msg.text.find("[mpegts @ 0x") != std::string::npos && msg.flag == kv::log::kError;
    }
    if (msg.text.find("second part") != std::string::npos) sawContinuation = msg.text.find(" @ ") == std::string::npos;
    if (msg.text.find("a warning 7") != std::string::npos) sawWarning = msg.flag == kv::log::kDebug;
  }
  EXPECT_TRUE(sawPrefix);
  EXPECT_TRUE(sawContinuation);
  EXPECT_TRUE(sawWarning);
  muxer_release(m);
}

// FFmpeg hands every line to the callback whatever its level: the callback
// itself must keep to the level set, or debug and trace lines flood the log.
TEST_F(MuxerCore, FfmpegLinesAboveTheSetLevelStayOut) {
  Muxer* m = fileMuxer();
  ASSERT_NE(m, nullptr);
  // The FFmpeg level is set for the whole process, so it is restored right after the flush to keep
  // later tests at the old level.
  const int oldLevel = av_log_get_level();
  av_log_set_level(AV_LOG_VERBOSE);
  LogCapture log;
  av_log(m->format_ctx, AV_LOG_VERBOSE, "a verbose line\n");
  av_log(m->format_ctx, AV_LOG_DEBUG, "a debug line\n");
  av_log(m->format_ctx, AV_LOG_TRACE, "a trace line\n");
  kv::log::flush();
  av_log_set_level(oldLevel);
  EXPECT_TRUE(log.contains("a verbose line"));
  EXPECT_FALSE(log.contains("a debug line"));
  EXPECT_FALSE(log.contains("a trace line"));
  muxer_release(m);
}

}  // namespace

namespace {

// The software video path: raw YUV 4:2:0 pictures encoded on the muxing
// thread (MPEG-4 Part 2 for MPEG-TS, H.264 for FLV).
TEST_F(MuxerCore, TheSoftwarePathEncodesRawPictures) {
  struct Case {
    KVMuxerFormat type;
    const char* name;
    const char* codec;
  };
  for (const Case& c : {Case{KVMuxerFormatMPEGTS, "soft.ts", "mpeg4"}, Case{KVMuxerFormatFLV, "soft.flv", "h264"}}) {
    SCOPED_TRACE(c.name);
    Muxer* m = fileMuxer(c.type, c.name);
    ASSERT_NE(m, nullptr);
    int v = muxer_add_video(m, true, 64, 48, 200000, nullptr, 0, nullptr, 0, 0);
    ASSERT_GE(v, 0);
    ASSERT_TRUE(muxer_start(m));
    // One 64×48 YUV 4:2:0 picture: 3072 luma bytes plus two 768-byte chroma planes, 4608 bytes in
    // all.
    std::vector<uint8_t> yuv(64 * 48 * 3 / 2);
    for (int i = 0; i < 20; ++i) {
      // The pattern shifts by 5 per frame, so every picture differs. Stamps are 40 ms apart, and
      // only the first frame is marked key.
      for (size_t k = 0; k < yuv.size(); ++k) yuv[k] = static_cast<uint8_t>(k + i * 5);
      EXPECT_EQ(muxer_write_frame(m, v, yuv.data(), yuv.size(), 1000000 + i * 40000, i == 0), yuv.size());
    }
    muxer_release(m);
    MediaProbeResult r = probeMediaFile(path_);
    ASSERT_TRUE(r.ok()) << r.error;
    const ProbedStream* vs = r.firstStream("video");
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(vs->codec, c.codec);
    EXPECT_EQ(vs->width, 64);
    // One packet per picture: the 20 packets show the encoder was drained before the trailer was
    // written.
    EXPECT_EQ(r.packetsOf(vs->index).size(), 20u);
  }
}

}  // namespace
