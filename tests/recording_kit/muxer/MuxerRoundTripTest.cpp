// Every container the muxer core writes, demuxed again with libavformat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sys/resource.h>

#include "MuxerTestUtil.h"
#include "recording_kit/Muxer/fragment_trim.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/TempDir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace kv::test;

namespace {

const char* kTitle = "Screencasts - Kova Screen Recorder";
const char* kBy = "Kova for iOS | https://kova.example";
const char* kPitch = "Kova is the most professional iOS Screen Recorder! Get it from https://kova.example";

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

// A recording cut short by a full disk: the fragmented MP4 and MOV files end
// where their last complete fragment ends, whatever box the cut fell in.
struct TopLevelBox {
  std::string type;
  int64_t start;
  int64_t end;
};

std::vector<TopLevelBox> topLevelBoxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<TopLevelBox> boxes;
  for (int64_t at = 0;;) {
    unsigned char h[8];
    in.seekg(at);
    if (!in.read(reinterpret_cast<char*>(h), 8)) break;
    const int64_t size = (int64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    if (size < 8) break;  // these small files need no 64-bit sizes
    boxes.push_back({std::string(reinterpret_cast<char*>(h) + 4, 4), at, at + size});
    at += size;
  }
  return boxes;
}

void writeRecording(const std::string& path, KVMuxerFormat type, const SyntheticVideo& video) {
  Muxer* m = muxer_allocate(path.c_str(), type, "");
  if (!m) return;
  const int a = muxer_add_audio(m, 1, 44100, 64000);
  const int v = addVideoTrack(m, video, 0);
  if (a >= 0 && v >= 0 && muxer_start(m)) feedMedia(m, v, a, video, 2.0, 5000000);
  muxer_release(m);
}

// The container's colour box says what the stream's SPS says, whatever
// that is: no box where the stream declares nothing.
TEST(MuxerColours, TheContainerDeclaresWhatTheStreamDeclares) {
  struct Stream {
    const char* name;
    DeclaredColours declared;
  };
  struct Container {
    KVMuxerFormat type;
    const char* file;
    bool box;       // MP4 and MOV write a "colr" box
    bool boxRange;  // MOV's kind of it has no range
  };
  TempDir dir("muxer-colours");
  for (const Stream& stream :
       {Stream{"BT.709 at full range", {1, 1, 1, 2}}, Stream{"BT.601 of sRGB at limited range", {1, 13, 6, 1}},
        Stream{"nothing", {2, 2, 2, 0}}}) {
    SyntheticVideoOptions o;
    o.frameCount = 10;
    o.colourPrimaries = stream.declared.primaries;
    o.colourTransfer = stream.declared.transfer;
    o.colourMatrix = stream.declared.matrix;
    o.colourRange = stream.declared.range;
    const SyntheticVideo video = makeSyntheticH264(o);
    ASSERT_TRUE(video.ok()) << video.error;
    for (const Container& c :
         {Container{KVMuxerFormatMPEGTS, "c.ts", false, false}, Container{KVMuxerFormatMP4, "c.mp4", true, true},
          Container{KVMuxerFormatMOV, "c.mov", true, false}}) {
      SCOPED_TRACE(std::string(stream.name) + " in " + c.file);
      const std::string path = (dir / c.file).string();
      std::filesystem::remove(path);
      writeRecording(path, c.type, video);
      const PlayerPicture picture = lastPictureAsPlayersShowIt(path);
      ASSERT_TRUE(picture.ok()) << picture.error;
      EXPECT_EQ(picture.frames.text(), stream.declared.text());
      DeclaredColours boxed = stream.declared;
      if (!c.box) boxed = DeclaredColours{};
      if (!c.boxRange) boxed.range = 0;
      EXPECT_EQ(picture.container.text(), boxed.text());
    }
  }
}

class FullDisk : public ::testing::TestWithParam<KVMuxerFormat> {
 protected:
  static void SetUpTestSuite() {
    SyntheticVideoOptions o;
    o.frameCount = 60;  // 2 s at 30 fps, a key frame each 0.5 s: four fragments
    o.gop = 15;
    video_ = new SyntheticVideo(makeSyntheticH264(o));
  }
  static void TearDownTestSuite() {
    delete video_;
    video_ = nullptr;
  }
  std::string whole() {
    const std::string path = (dir_ / "whole").string();
    if (!std::filesystem::exists(path)) writeRecording(path, GetParam(), *video_);
    return path;
  }
  static SyntheticVideo* video_;
  TempDir dir_{"muxer-full"};
};
SyntheticVideo* FullDisk::video_ = nullptr;

TEST_P(FullDisk, ACutFileEndsWithItsLastCompleteFragment) {
  ASSERT_TRUE(video_->ok()) << video_->error;
  const std::vector<TopLevelBox> boxes = topLevelBoxes(whole());
  // ftyp, moov, then moof + mdat pairs (and the index at the end).
  ASSERT_GE(boxes.size(), 8u);
  ASSERT_EQ(boxes[1].type, "moov");
  ASSERT_EQ(boxes[4].type, "moof");
  ASSERT_EQ(boxes[5].type, "mdat");
  const int64_t firstFragmentEnd = boxes[3].end;
  const int64_t secondFragmentEnd = boxes[5].end;
  struct Cut {
    const char* where;
    int64_t size;
    int64_t kept;  // -1: no complete header, the file is left as it is
  };
  const Cut cuts[] = {
      {"inside the second moof's header", boxes[4].start + 3, firstFragmentEnd},
      {"inside the second moof", boxes[4].start + 20, firstFragmentEnd},
      {"inside the second mdat", boxes[5].start + 100, firstFragmentEnd},
      {"right after the second fragment", secondFragmentEnd, secondFragmentEnd},
      {"inside the first moof", boxes[2].start + 20, boxes[1].end},
      {"inside the moov", boxes[1].start + 40, -1},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.where);
    const std::string path = (dir_ / "cut").string();
    std::filesystem::copy_file(whole(), path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(path, static_cast<uintmax_t>(c.size));
    EXPECT_EQ(muxer_trim_to_complete_fragments(path), c.kept);
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), c.kept < 0 ? c.size : c.kept);
    if (c.kept < 0) continue;
    MediaProbeResult r = probeMediaFile(path);
    ASSERT_TRUE(r.ok()) << r.error;
    const ProbedStream* vs = r.firstStream("video");
    ASSERT_NE(vs, nullptr);
    // Only the header: no samples, still a file a player opens.
    if (c.kept == boxes[1].end) continue;
    EXPECT_FALSE(r.packetsOf(vs->index).empty());
    EXPECT_LT(r.packetsOf(vs->index).size(), video_->frames.size());
  }
}

// The muxer itself cuts the file back when its writes fail: here the
// process's file-size limit falls inside the second moof.
TEST_P(FullDisk, TheMuxerLeavesAReadableFileWhenItsWritesFail) {
  ASSERT_TRUE(video_->ok()) << video_->error;
  const std::vector<TopLevelBox> boxes = topLevelBoxes(whole());
  ASSERT_GE(boxes.size(), 6u);
  ASSERT_EQ(boxes[4].type, "moof");
  const std::string path = (dir_ / "limited").string();
  // The limit is the process's own for the length of the recording (a
  // forked child could not run the muxer's threads safely); only the
  // recording grows past it.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  limited.rlim_cur = static_cast<rlim_t>(boxes[4].start + 20);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  writeRecording(path, GetParam(), *video_);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), boxes[3].end);
  MediaProbeResult r = probeMediaFile(path);
  ASSERT_TRUE(r.ok()) << r.error;
  const ProbedStream* vs = r.firstStream("video");
  ASSERT_NE(vs, nullptr);
  EXPECT_FALSE(r.packetsOf(vs->index).empty());
}

INSTANTIATE_TEST_SUITE_P(Containers, FullDisk, ::testing::Values(KVMuxerFormatMP4, KVMuxerFormatMOV),
                         [](const auto& info) { return info.param == KVMuxerFormatMP4 ? "MP4" : "MOV"; });

}  // namespace

// ---- sound against picture --------------------------------------------------

namespace soundsync {

constexpr int64_t kPictureStart = 10000000;  // host microseconds of the first frame
constexpr double kMicLate = 1.2;             // the microphone's first sample, after the picture
constexpr double kBeepAt = 2.0;              // the beep and the flash frame, after the picture
constexpr int kFlashFrame = 60;              // 2.0 s at 30 fps
constexpr double kVideoSeconds = 3.0;

// Seconds (from the stream's time 0) of the first decoded audio sample
// louder than `level`; -1 when none is.
double firstLoudSample(const std::string& path, double level) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return -1;
  double found = -1;
  if (avformat_find_stream_info(fmt, nullptr) >= 0) {
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec* codec = index >= 0 ? avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id) : nullptr;
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx && avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar) >= 0 &&
        avcodec_open2(ctx, codec, nullptr) >= 0) {
      const AVRational tb = fmt->streams[index]->time_base;
      AVPacket* pkt = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      auto drain = [&] {
        while (found < 0 && avcodec_receive_frame(ctx, frame) >= 0) {
          const int64_t ts = frame->best_effort_timestamp;
          if (frame->format == AV_SAMPLE_FMT_FLTP && ts != AV_NOPTS_VALUE) {
            const float* s = reinterpret_cast<const float*>(frame->extended_data[0]);
            for (int i = 0; i < frame->nb_samples && found < 0; ++i)
              if (std::fabs(s[i]) > level) found = ts * av_q2d(tb) + double(i) / frame->sample_rate;
          }
          av_frame_unref(frame);
        }
      };
      while (found < 0 && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(ctx, pkt) >= 0) drain();
        av_packet_unref(pkt);
      }
      av_frame_free(&frame);
      av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
  }
  avformat_close_input(&fmt);
  return found;
}

// Quiet sound (a faint hum) with a loud beep of 0.1 s at kBeepAt after the
// picture's start, as the microphone would hand it over from kMicLate on.
std::vector<uint8_t> micSound(double seconds) {
  const size_t total = static_cast<size_t>(seconds * 44100);
  auto hum = makeSineTone(220, total, 44100, 0.02);
  auto beep = makeSineTone(1000, 4410, 44100, 0.6);
  const size_t beepAt = static_cast<size_t>((kBeepAt - kMicLate) * 44100);
  for (size_t i = 0; i < beep.size() && beepAt + i < total; ++i) hum[beepAt + i] = beep[i];
  std::vector<uint8_t> bytes(total * 2);
  memcpy(bytes.data(), hum.data(), bytes.size());
  return bytes;
}

struct Figures {
  double audioStart;  // first audio packet minus first video packet, seconds
  double endGap;      // audio end minus video end
  double beepVsFlash;
};

double packetEnd(const ProbedPacket& p, const ProbedStream& s) {
  return p.ptsSeconds + double(p.duration) * s.timeBaseNum / s.timeBaseDen;
}

}  // namespace soundsync

// The microphone starts well after the first frame; every container keeps
// the sound where it was heard: its track starts with the picture (silence
// up to the first sample), a beep made at the flash frame plays with it, and
// the sound, cut at the picture's end when the stop begins, ends with it.
TEST(SoundAndPicture, EveryContainerKeepsTheSoundWhereItWasHeard) {
  using namespace soundsync;
  SyntheticVideoOptions o;
  o.frameCount = static_cast<int>(kVideoSeconds * 30);
  o.gop = 30;
  const SyntheticVideo video = makeSyntheticH264(o);
  ASSERT_TRUE(video.ok()) << video.error;
  TempDir dir("muxer-sync");
  const auto sound = micSound(kVideoSeconds + 0.5 - kMicLate);  // heard past the picture's end
  const int64_t micStart = kPictureStart + static_cast<int64_t>(kMicLate * 1e6);
  const int64_t pictureEnd = kPictureStart + static_cast<int64_t>(kVideoSeconds * 1e6);

  struct Case {
    KVMuxerFormat type;
    const char* name;
  };
  std::vector<Figures> figures;
  for (const Case& c :
       {Case{KVMuxerFormatMPEGTS, "sync.ts"}, Case{KVMuxerFormatMP4, "sync.mp4"}, Case{KVMuxerFormatMOV, "sync.mov"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    Muxer* m = muxer_allocate(path.c_str(), c.type, "");
    ASSERT_NE(m, nullptr);
    const int a = muxer_add_audio(m, 1, 44100, 64000);
    const int v = addVideoTrack(m, video, 0);
    ASSERT_TRUE(a >= 0 && v >= 0 && muxer_start(m));
    size_t vi = 0, off = 0;
    bool ended = false;
    while (vi < video.frames.size() || off < sound.size()) {
      const int64_t vpts = vi < video.frames.size() ? kPictureStart + static_cast<int64_t>(video.frames[vi].pts * 1e6)
                                                    : INT64_MAX;
      const int64_t apts = off < sound.size() ? micStart + static_cast<int64_t>(off / 2 * 1e6 / 44100) : INT64_MAX;
      // The stop begins at the picture's end: no sound from then on.
      if (!ended && std::min(vpts, apts) >= pictureEnd) {
        muxer_end_audio_at(m, pictureEnd);
        ended = true;
      }
      if (vpts <= apts) {
        const auto bytes = annexB(video.frames[vi].nalUnits);
        ASSERT_EQ(muxer_write_frame(m, v, bytes.data(), bytes.size(), vpts, video.frames[vi].key), bytes.size());
        ++vi;
      } else {
        const size_t n = std::min<size_t>(2048, sound.size() - off);
        muxer_write_frame(m, a, sound.data() + off, n, apts, true);
        off += n;
      }
    }
    if (!ended) muxer_end_audio_at(m, pictureEnd);
    int64_t refused = -1;
    muxer_release(m, &refused);
    EXPECT_EQ(refused, 0);

    const MediaProbeResult r = probeMediaFile(path);
    ASSERT_TRUE(r.ok()) << r.error;
    const ProbedStream* vs = r.firstStream("video");
    const ProbedStream* as = r.firstStream("audio");
    ASSERT_TRUE(vs && as);
    const auto vp = r.packetsOf(vs->index);
    const auto ap = r.packetsOf(as->index);
    ASSERT_EQ(vp.size(), video.frames.size());
    ASSERT_FALSE(ap.empty());
    double firstVideo = vp.front().ptsSeconds, firstAudio = ap.front().ptsSeconds;
    double videoEnd = 0, audioEnd = 0;
    for (const auto& p : vp) {
      firstVideo = std::min(firstVideo, p.ptsSeconds);
      videoEnd = std::max(videoEnd, packetEnd(p, *vs));
    }
    for (const auto& p : ap) {
      firstAudio = std::min(firstAudio, p.ptsSeconds);
      audioEnd = std::max(audioEnd, packetEnd(p, *as));
    }
    std::vector<double> videoTimes;
    for (const auto& p : vp) videoTimes.push_back(p.ptsSeconds);
    std::sort(videoTimes.begin(), videoTimes.end());
    const double flash = videoTimes[kFlashFrame] - firstVideo;
    const double beep = firstLoudSample(path, 0.3) - firstVideo;
    Figures f{firstAudio - firstVideo, audioEnd - videoEnd, beep - flash};
    figures.push_back(f);
    EXPECT_NEAR(flash, kBeepAt, 0.001);
    EXPECT_NEAR(f.audioStart, 0.0, 0.05) << "the sound track starts with the picture";
    EXPECT_NEAR(f.beepVsFlash, 0.0, 0.05) << "beep at " << beep << " s, flash at " << flash << " s";
    EXPECT_NEAR(f.endGap, 0.0, 0.15) << "audio ends at " << audioEnd << " s, video at " << videoEnd << " s";
  }
  ASSERT_EQ(figures.size(), 3u);
  for (const Figures& f : figures) EXPECT_NEAR(f.audioStart, figures.front().audioStart, 0.05);
}
