// Whole recordings: the X display, the microphone (a private PulseAudio
// server's null sink with a tone played into it when `make test` could start
// one, else the synthetic tone), the libx264 movie writer and the muxer,
// to local MP4 and MOV files and live over "kvwp" to a loopback TLS ingest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Backends.h"
#include "platform/foundation/ChildProcess.h"
#include "platform/media/AudioInput.h"
#include "platform/media/DisplaySource.h"
#include "platform/media/MediaClock.h"
#include "platform/media/PixelBuffer.h"
#include "platform/social/LoopbackListener.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/KVRecorder.h"
#include "recording_kit/Muxer/kvwp.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/TonePlayer.h"
#include "tools/ingest/IngestServer.h"

using namespace std::chrono_literals;

namespace {

bool pulseRunning() {
  const char* v = std::getenv("KV_TEST_PULSE");
  return v && std::string(v) == "1";
}

// Root mean square of the decoded audio of a media file, 0 when there is
// none.
double audioLevel(const std::string& path) {
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return 0;
  double sum = 0;
  uint64_t count = 0;
  if (avformat_find_stream_info(fmt, nullptr) >= 0) {
    int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec* codec = index >= 0 ? avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id) : nullptr;
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx && avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar) >= 0 &&
        avcodec_open2(ctx, codec, nullptr) >= 0) {
      AVPacket* pkt = av_packet_alloc();
      AVFrame* frame = av_frame_alloc();
      auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
          if (frame->format == AV_SAMPLE_FMT_FLTP) {
            const float* s = reinterpret_cast<const float*>(frame->extended_data[0]);
            for (int i = 0; i < frame->nb_samples; ++i, ++count) sum += double(s[i]) * s[i];
          }
          av_frame_unref(frame);
        }
      };
      while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(ctx, pkt) >= 0) drain();
        av_packet_unref(pkt);
      }
      avcodec_send_packet(ctx, nullptr);
      drain();
      av_frame_free(&frame);
      av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
  }
  avformat_close_input(&fmt);
  return count ? std::sqrt(sum / count) : 0;
}

class States : public KVRecorderDelegate {
 public:
  void recorder(KVRecorder&, int32_t state) override { states.push_back(state); }
  bool has(int32_t s) const { return std::find(states.begin(), states.end(), s) != states.end(); }
  std::vector<int32_t> states;
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class RecordingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_X_DISPLAY();
    kv::dispatch::MainQueue::install(main);
    if (pulseRunning()) {
      player = std::make_unique<kv::test::TonePlayer>();
      ASSERT_TRUE(player->ok()) << "KV_TEST_PULSE is set but no tone can be played";
    } else {
      kv::media::SyntheticTone::install(tone);
    }
  }
  void TearDown() override {
    recorder.reset();
    main->runFor(20ms);
    player.reset();
    kv::media::SyntheticTone::install(nullptr);
  }

  std::shared_ptr<KVRecorder> makeRecorder(const std::string& url, int32_t format) {
    recorder = KVRecorder::recorderWithOutURL(url);
    recorder->setDelegate(states);
    recorder->setWidth(360);
    recorder->setHeight(360);
    recorder->setAverageBitRate(800000);
    recorder->setMuxerFormat(format);
    recorder->setOrientation(0);
    return recorder;
  }
  bool waitFor(int32_t state, std::chrono::milliseconds timeout = 60s) {
    return main->runUntil([&] { return states->has(state); }, timeout);
  }
  // Records about `seconds` once recording is reported; the time from the
  // start of muxing to the stop call.
  double recordFor(double seconds) {
    recorder->startRecording();
    if (!waitFor(KVRecorderStateRecording)) return -1;
    const double begun = recorder->startTimestamp();
    main->runFor(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    const double recorded = kv::media::MediaClock::now() - begun;
    recorder->stopRecording();
    if (!waitFor(KVRecorderStateStopped)) return -1;
    return recorded;
  }

  std::shared_ptr<kv::dispatch::PumpedMainQueue> main = std::make_shared<kv::dispatch::PumpedMainQueue>();
  std::shared_ptr<kv::media::SyntheticTone> tone = std::make_shared<kv::media::SyntheticTone>();
  std::unique_ptr<kv::test::TonePlayer> player;
  std::shared_ptr<States> states = std::make_shared<States>();
  std::shared_ptr<KVRecorder> recorder;
  kv::test::TempDir dir{"kv-e2e"};
};

struct LocalCase {
  int32_t format;
  const char* name;
};

class LocalRecording : public RecordingE2E, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalRecording, RecordsTheDisplayAndTheMicrophoneToAFile) {
  const std::string path = (dir / GetParam().name).string();
  makeRecorder(path, GetParam().format)->setRotation(90);
  const double recorded = recordFor(4.0);
  ASSERT_GT(recorded, 0) << "states: " << states->states.size();
  EXPECT_EQ(states->states, (std::vector<int32_t>{KVRecorderStateStarting, KVRecorderStateRecording,
                                                  KVRecorderStateStopping, KVRecorderStateStopped}));
  EXPECT_EQ(recorder->startTimestamp(), 0);

  const auto probe = kv::test::probeMediaFile(path);
  const kv::test::ProbedStream* video = nullptr;
  const kv::test::ProbedStream* audio = nullptr;
  ASSERT_TRUE(kv::test::hasH264AndAac(probe, &video, &audio));
  EXPECT_EQ(audio->sampleRate, 44100);
  EXPECT_EQ(std::min(video->width, video->height), 360);
  EXPECT_NEAR(video->durationSeconds, recorded, 0.5);
  ASSERT_TRUE(video->rotation.has_value());
  EXPECT_DOUBLE_EQ(*video->rotation, 90.0);
  // Frames arrive at about 24 a second.
  const size_t frames = probe.packetsOf(video->index).size();
  EXPECT_GT(frames, static_cast<size_t>(recorded * 24 * 0.5));
  // The tone came through the microphone path.
  EXPECT_GT(audioLevel(path), 0.01);

  const auto stats = recorder->statistics();
  EXPECT_GT(stats.framesWritten, 0u);
  EXPECT_GT(stats.audioBuffers, 0u);

  // The encoder's scratch movies held the screen; once the recording has
  // stopped only the user's file keeps it.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(kv::foundation::AppPaths::tempDir()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Containers, LocalRecording,
                         ::testing::Values(LocalCase{KVMuxerFormatMP4, "rec.mp4"},
                                           LocalCase{KVMuxerFormatMOV, "rec.mov"}),
                         [](const auto& info) { return info.param.format == KVMuxerFormatMP4 ? "MP4" : "MOV"; });

// ---- a flash on the screen and a beep at the same moment --------------------

// When the flash shows: set by the test, and the media-clock time of the
// first grab that showed it (what the beep is timed by).
struct FlashClock {
  std::atomic<double> flashFrom{1e18};
  std::atomic<double> firstFlashGrab{-1};
};

// A dark screen that turns white for grabs from flashFrom on.
class FlashSurface : public kv::media::DisplaySource {
 public:
  FlashSurface(std::shared_ptr<FlashClock> clock, int width, int height)
      : clock_(std::move(clock)), width_(width), height_(height), pixels_(size_t(width) * height * 4) {}
  bool size(int* w, int* h) override {
    *w = width_;
    *h = height_;
    return true;
  }
  bool grab(kv::media::FrameView* frame) override {
    const double now = kv::media::MediaClock::now();
    const bool flash = now >= clock_->flashFrom.load();
    if (flash) {
      double none = -1;
      clock_->firstFlashGrab.compare_exchange_strong(none, now);
    }
    std::fill(pixels_.begin(), pixels_.end(), flash ? 0xF0 : 0x20);
    *frame = kv::media::FrameView{pixels_.data(), width_, height_, width_ * 4};
    return true;
  }

 private:
  std::shared_ptr<FlashClock> clock_;
  int width_, height_;
  std::vector<uint8_t> pixels_;
};

// A microphone that hears a quiet hum in real time and a loud beep of 0.1 s
// from the moment the screen first showed the flash.
class BeepSource : public kv::media::AudioSource {
 public:
  BeepSource(std::shared_ptr<FlashClock> clock, double rate) : clock_(std::move(clock)), rate_(rate) {}
  long read(uint8_t* destination, size_t max) override {
    const double now = kv::media::MediaClock::now();
    if (start_ < 0) start_ = now;
    const uint64_t due = static_cast<uint64_t>((now - start_) * rate_);
    const size_t n = std::min<uint64_t>(due - std::min(due, produced_), max / 2);
    auto* out = reinterpret_cast<int16_t*>(destination);
    const double beepFrom = clock_->firstFlashGrab.load();
    for (size_t i = 0; i < n; ++i, ++produced_) {
      const double t = start_ + produced_ / rate_;
      const bool beep = beepFrom > 0 && t >= beepFrom && t < beepFrom + 0.1;
      out[i] = static_cast<int16_t>((beep ? 0.6 : 0.02) * 32767 * std::sin(2 * M_PI * (beep ? 1000 : 220) * t));
    }
    return static_cast<long>(n * 2);
  }
  size_t maxChunkBytes() const override { return 2048; }

 private:
  std::shared_ptr<FlashClock> clock_;
  double rate_;
  double start_ = -1;
  uint64_t produced_ = 0;
};

// Seconds from the first video packet to the first bright picture and to
// the first loud sound of a file; -1 for what is not found.
struct FlashAndBeep {
  double flash = -1;
  double beep = -1;
};

FlashAndBeep findFlashAndBeep(const std::string& path) {
  FlashAndBeep out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  const int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int ai = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVCodecContext* ctx[2] = {nullptr, nullptr};
  for (int k = 0; k < 2; ++k) {
    const int index = k == 0 ? vi : ai;
    if (index < 0) continue;
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
    ctx[k] = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx[k] || avcodec_parameters_to_context(ctx[k], fmt->streams[index]->codecpar) < 0 ||
        avcodec_open2(ctx[k], codec, nullptr) < 0)
      avcodec_free_context(&ctx[k]);
  }
  double firstVideo = 1e18;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double flashAt = 1e18, beepAt = 1e18;
  auto drain = [&](int k) {
    const AVRational tb = fmt->streams[k == 0 ? vi : ai]->time_base;
    while (avcodec_receive_frame(ctx[k], frame) >= 0) {
      const int64_t ts = frame->best_effort_timestamp;
      if (ts != AV_NOPTS_VALUE) {
        const double t = ts * av_q2d(tb);
        if (k == 0) {
          double sum = 0;
          for (int y = 0; y < frame->height; ++y)
            for (int x = 0; x < frame->width; ++x) sum += frame->data[0][y * frame->linesize[0] + x];
          if (sum / (double(frame->width) * frame->height) > 128) flashAt = std::min(flashAt, t);
        } else if (frame->format == AV_SAMPLE_FMT_FLTP) {
          const float* s = reinterpret_cast<const float*>(frame->extended_data[0]);
          for (int i = 0; i < frame->nb_samples; ++i)
            if (std::fabs(s[i]) > 0.3) {
              beepAt = std::min(beepAt, t + double(i) / frame->sample_rate);
              break;
            }
        }
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == vi && pkt->pts != AV_NOPTS_VALUE)
      firstVideo = std::min(firstVideo, pkt->pts * av_q2d(fmt->streams[vi]->time_base));
    const int k = pkt->stream_index == vi ? 0 : pkt->stream_index == ai ? 1 : -1;
    if (k >= 0 && ctx[k] && avcodec_send_packet(ctx[k], pkt) >= 0) drain(k);
    av_packet_unref(pkt);
  }
  for (int k = 0; k < 2; ++k)
    if (ctx[k] && avcodec_send_packet(ctx[k], nullptr) >= 0) drain(k);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  for (auto& c : ctx) avcodec_free_context(&c);
  avformat_close_input(&fmt);
  if (flashAt < 1e17) out.flash = flashAt - firstVideo;
  if (beepAt < 1e17) out.beep = beepAt - firstVideo;
  return out;
}

// A beep heard the moment the screen flashes plays with the flash in every
// container, although the microphone starts a while after the picture.
TEST_F(RecordingE2E, ABeepAtAFlashStaysWithItInEveryContainer) {
  auto clock = std::make_shared<FlashClock>();
  kv::foundation::Backends::Override<kv::media::DisplaySource::Factory> screen(
      kv::media::DisplaySource::factorySlot(), [clock] { return std::make_shared<FlashSurface>(clock, 640, 360); });
  kv::foundation::Backends::Override<kv::media::AudioInputQueue::SourceFactory> microphone(
      kv::media::AudioInputQueue::sourceFactorySlot(), [clock](const kv::media::AudioStreamDescription& format) {
        return std::make_unique<BeepSource>(clock, format.sampleRate);
      });
  for (const auto& c : {LocalCase{KVMuxerFormatMPEGTS, "flash.ts"}, LocalCase{KVMuxerFormatMP4, "flash.mp4"},
                        LocalCase{KVMuxerFormatMOV, "flash.mov"}}) {
    SCOPED_TRACE(c.name);
    clock->flashFrom = 1e18;
    clock->firstFlashGrab = -1;
    states->states.clear();
    const std::string path = (dir / c.name).string();
    makeRecorder(path, c.format);
    recorder->startRecording();
    ASSERT_TRUE(waitFor(KVRecorderStateRecording));
    clock->flashFrom = kv::media::MediaClock::now() + 1.0;
    main->runFor(2000ms);
    recorder->stopRecording();
    ASSERT_TRUE(waitFor(KVRecorderStateStopped));
    ASSERT_GT(clock->firstFlashGrab.load(), 0) << "the flash was never grabbed";
    const FlashAndBeep found = findFlashAndBeep(path);
    ASSERT_GE(found.flash, 0) << "no bright picture in the file";
    ASSERT_GE(found.beep, 0) << "no beep in the file";
    EXPECT_NEAR(found.beep, found.flash, 0.05) << "flash at " << found.flash << " s, beep at " << found.beep << " s";
    recorder.reset();
  }
}

// The names of this process's threads, as top -H shows them.
std::set<std::string> threadNames() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = kv::test::readFile(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// Each stage of the road runs on a thread that says which it is.
TEST_F(RecordingE2E, TheRoadsThreadsCarryTheirNames) {
  const std::vector<std::string> road = {"kv-capture",      "kv-movie-writer", "kv-read-source",
                                         "kv-encoder-read", "kv-audio-in",     "kv-mux"};
  makeRecorder((dir / "names.mp4").string(), 3);
  recorder->startRecording();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  // The output writer may begin its first frame just after the probe's
  // parameter sets have started the recording.
  std::set<std::string> names;
  main->runUntil(
      [&] {
        names = threadNames();
        return std::all_of(road.begin(), road.end(), [&](const std::string& n) { return names.count(n) == 1; });
      },
      20s);
  recorder->stopRecording();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));
  for (const std::string& name : road)
    EXPECT_EQ(names.count(name), 1u) << name << " among " << ::testing::PrintToString(names);
}

// Every thread the project starts carries a "kv-" name: with a live
// broadcast to the in-process ingest running (the road, the TLS output, the
// ingest's own threads), the sign-in listener waiting for the browser, a
// child being reaped and the shared pool busy. A thread we start without
// naming it carries the name of the thread that started it, usually the main
// thread's (the program's name); only the libraries' own threads named by
// their libraries are let through.
TEST_F(RecordingE2E, NoThreadWeStartIsLeftUnnamed) {
  const std::set<std::string> foreign = {
      "threaded-ml",  // PulseAudio's client main loop
  };
  auto comm = [](const std::filesystem::path& dir) {
    std::string name = kv::test::readFile(dir / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  };
  const std::string mainName = comm("/proc/self");
  const std::string mainTid = std::to_string(::getpid());

  const auto& ca = kv::test::TestCA::shared();
  kvwp_set_ca_file(ca.caFile());
  kv::ingest::IngestServer ingest(ca.certFile(), ca.keyFile());
  kv::social::LoopbackListener listener;
  std::string error;
  ASSERT_TRUE(listener.start(
      [](const std::string&, const std::string&) { return kv::social::LoopbackListener::Reply{}; }, &error))
      << error;
  const pid_t child = kv::foundation::spawnDetached({"sleep", "60"}, &error);
  ASSERT_GT(child, 0) << error;
  auto release = std::make_shared<kv::dispatch::Semaphore>();
  kv::dispatch::dispatchAsync(kv::dispatch::Priority::Default, [release] { release->waitFor(60s); });

  makeRecorder(ingest.url("/live?device=names"), 0);
  recorder->startRecording();
  ASSERT_TRUE(waitFor(KVRecorderStateRecording));
  main->runFor(1s);  // every stage has started, the ingest serves its session
  std::vector<std::string> unnamed;
  std::set<std::string> seen;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == mainTid) continue;
    const std::string name = comm(task.path());
    seen.insert(name);
    if (name == mainName || (name.rfind("kv-", 0) != 0 && !foreign.count(name)))
      unnamed.push_back(task.path().filename().string() + " \"" + name + "\"");
  }
  recorder->stopRecording();
  ASSERT_TRUE(waitFor(KVRecorderStateStopped));
  listener.stop();
  release->cancel();
  ::kill(child, SIGTERM);
  EXPECT_EQ(unnamed, std::vector<std::string>{}) << "threads: " << ::testing::PrintToString(seen);
  for (const char* expected : {"kv-sign-in", "kv-reaper", "kv-ingest", "kv-ingest-conn", "kv-global", "kv-mux"})
    EXPECT_EQ(seen.count(expected), 1u) << expected << " among " << ::testing::PrintToString(seen);
}

TEST_F(RecordingE2E, BroadcastsLiveToTheIngest) {
  const auto& ca = kv::test::TestCA::shared();
  kvwp_set_ca_file(ca.caFile());
  kv::ingest::IngestServer ingest(ca.certFile(), ca.keyFile());
  const std::string headers = "X-Kova-User-ID: 7\r\nX-Kova-User-Token: secret-token\r\n";
  makeRecorder(ingest.url("/live?device=e2e"), 0)->setHeaders(headers);
  const double recorded = recordFor(3.0);
  ASSERT_GT(recorded, 0);
  ASSERT_TRUE(ingest.waitForEnded(1, 20s));
  const auto sessions = ingest.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& s = sessions[0];
  EXPECT_TRUE(s.upgraded);
  EXPECT_EQ(s.request.target, "/live?device=e2e");
  EXPECT_NE(s.request.headerBlock.find(headers), std::string::npos) << s.request.headerBlock;
  EXPECT_TRUE(s.closeReceived);
  ASSERT_FALSE(s.binaryFrames.empty());

  const std::string stream = s.stream();
  const auto probe = kv::test::probeMediaBuffer(stream, "mpegts");
  const kv::test::ProbedStream* video = nullptr;
  ASSERT_TRUE(kv::test::hasH264AndAac(probe, &video));
  EXPECT_NEAR(video->durationSeconds, recorded, 1.0);
  const std::string saved = (dir / "live.ts").string();
  kv::test::writeFile(saved, stream);
  EXPECT_GT(audioLevel(saved), 0.01);
  // Viewers' players convert the pictures back as the stream says they
  // were made.
  const kv::test::PlayerPicture shown = kv::test::lastPictureAsPlayersShowIt(saved);
  ASSERT_TRUE(shown.ok()) << shown.error;
  const kv::media::PictureColours& made = kv::media::kScreenPictureColours;
  EXPECT_EQ(shown.frames.text(),
            (kv::test::DeclaredColours{made.primaries, made.transfer, made.matrix, made.fullRange ? 2 : 1}.text()));
}

// Nothing to connect to, or a container the linked FFmpeg cannot write:
// starting then failed, nothing left running, and a new start accepted.
TEST_F(RecordingE2E, AStartThatCannotOpenItsOutputFails) {
  struct Case {
    std::string url;
    int32_t format;
  } cases[] = {
      {"kvwp://127.0.0.1:" + std::to_string(closedPort()) + "/live", KVMuxerFormatMPEGTS},
      {(dir / "rtsp.ts").string(), KVMuxerFormatRTSP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    states = std::make_shared<States>();
    makeRecorder(c.url, c.format);
    for (int attempt = 0; attempt < 2; ++attempt) {
      recorder->startRecording();
      ASSERT_TRUE(main->runUntil([&] { return states->states.size() >= size_t(2 * (attempt + 1)); }, 30s));
      main->runFor(20ms);
      EXPECT_EQ(states->states.size(), size_t(2 * (attempt + 1)));
      EXPECT_EQ(states->states[2 * attempt], KVRecorderStateStarting);
      EXPECT_EQ(states->states[2 * attempt + 1], KVRecorderStateFailed);
      EXPECT_EQ(recorder->muxer(), nullptr);
      EXPECT_EQ(recorder->audioRecoder(), nullptr);
      EXPECT_EQ(recorder->screenRecoder(), nullptr);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "rtsp.ts"));
}

}  // namespace
