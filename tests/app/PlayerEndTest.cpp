// A 10-second recording made by the recording kit, with a microphone that
// opens late (so its sound track begins with silence), played from the
// recordings gallery: the player plays it to its end in about its own
// length and then closes itself. A sound track that ended before the
// picture once stopped the player's clock there, and the last second
// crawled on for many seconds before the window closed.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <QListView>
#include <QMediaPlayer>
#include <QMenu>
#include <QPointer>
#include <gtest/gtest.h>

#include "app/KVPlayerWindow.h"
#include "app/KVRecordingsController.h"
#include "app/KVRecordingsModel.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Backends.h"
#include "platform/media/AudioInput.h"
#include "platform/media/DisplaySource.h"
#include "platform/media/MediaClock.h"
#include "platform/testing/SyntheticSurface.h"
#include "recording_kit/KVRecorder.h"
#include "tests/app/GalleryPlay.h"
#include "tests/app/PlayerShot.h"
#include "tests/app/RecordingTimes.h"
#include "tests/support/qt/GuiTest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::test::qtPump;
using kv::test::qtWaitUntil;

constexpr double kLateBy = 1.5;  // seconds the microphone stays silent after its start

// A microphone that gives nothing for kLateBy seconds after it was first
// read, then a 440 Hz tone in real time, as a slow sound device does.
class LateMicrophone : public kv::media::AudioSource {
 public:
  explicit LateMicrophone(const kv::media::AudioStreamDescription& format) : format_(format) {}
  long read(uint8_t* destination, size_t max) override {
    const double now = kv::media::MediaClock::monotonicSeconds();
    if (opensAt_ < 0) opensAt_ = now + kLateBy;
    if (now < opensAt_) return 0;
    const uint64_t due = static_cast<uint64_t>((now - opensAt_) * format_.sampleRate);
    const uint64_t frames = std::min<uint64_t>(due - std::min(due, produced_), max / format_.bytesPerFrame);
    for (uint64_t i = 0; i < frames; ++i, ++produced_) {
      const auto sample =
          static_cast<int16_t>(0.25 * 32767 * std::sin(2 * M_PI * 440.0 * double(produced_) / format_.sampleRate));
      for (uint32_t c = 0; c < format_.channelsPerFrame; ++c)
        std::memcpy(destination + i * format_.bytesPerFrame + c * 2, &sample, 2);
    }
    return static_cast<long>(frames * format_.bytesPerFrame);
  }
  size_t maxChunkBytes() const override {
    return static_cast<size_t>(format_.sampleRate / 100) * format_.bytesPerFrame;
  }

 private:
  kv::media::AudioStreamDescription format_;
  double opensAt_ = -1;
  uint64_t produced_ = 0;
};

class States : public KVRecorderDelegate {
 public:
  void recorder(KVRecorder&, int32_t state) override { states.push_back(state); }
  bool has(int32_t s) const { return std::find(states.begin(), states.end(), s) != states.end(); }
  std::vector<int32_t> states;
};

struct FormatCase {
  const char* name;
  int32_t format;
  const char* file;
};

class PlayerEndTest : public kv::test::GuiTest, public ::testing::WithParamInterface<FormatCase> {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    docs = kv::foundation::AppPaths::documentsDir();
    fs::create_directories(docs / "Recordings");
  }
  void TearDown() override {
    delete gallery;
    GuiTest::TearDown();
  }

  // Records about `seconds` into Documents/Recordings, then moves the file
  // to the top of Documents as the home screen does.
  fs::path record(const FormatCase& c, double seconds) {
    kv::foundation::Backends::Override<kv::media::DisplaySource::Factory> screen(
        kv::media::DisplaySource::factorySlot(),
        [] { return std::make_shared<kv::media::SyntheticSurface>(480, 360); });
    kv::foundation::Backends::Override<kv::media::AudioInputQueue::SourceFactory> microphone(
        kv::media::AudioInputQueue::sourceFactorySlot(),
        [](const kv::media::AudioStreamDescription& format) { return std::make_unique<LateMicrophone>(format); });
    const fs::path writing = docs / "Recordings" / c.file;
    auto states = std::make_shared<States>();
    auto recorder = KVRecorder::recorderWithOutURL(writing.string());
    recorder->setDelegate(states);
    recorder->setWidth(360);
    recorder->setHeight(360);
    recorder->setAverageBitRate(600000);
    recorder->setMuxerFormat(c.format);
    recorder->startRecording();
    if (!qtWaitUntil([&] { return states->has(KVRecorderStateRecording); }, 60s)) {
      ADD_FAILURE() << "the recording did not start";
      return {};
    }
    qtPump(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    recorder->stopRecording();
    if (!qtWaitUntil([&] { return states->has(KVRecorderStateStopped); }, 60s)) {
      ADD_FAILURE() << "the recording did not stop";
      return {};
    }
    EXPECT_FALSE(states->has(KVRecorderStateInterrupted));
    recorder.reset();
    fs::rename(writing, docs / c.file);
    return docs / c.file;
  }

  fs::path docs;
  KVRecordingsController* gallery = nullptr;
};

TEST_P(PlayerEndTest, ARecordingPlaysToItsEndInItsOwnLengthAndThePlayerCloses) {
  const FormatCase& c = GetParam();
  const fs::path file = record(c, 10.0);
  ASSERT_FALSE(file.empty());
  const kv::test::RecordingTimes times = kv::test::readRecordingTimes(file.string());
  ASSERT_EQ(times.error, "");
  // The microphone's lateness shows in the file as silence before the sound.
  EXPECT_GT(times.soundAfterPicture(), kLateBy - 0.3) << times.describe();
  const double length = std::max(times.videoEnd, times.audioEnd) - std::min(times.firstVideo, times.firstAudio);
  ASSERT_GT(length, 9.0) << times.describe();

  gallery = new KVRecordingsController;
  gallery->resize(480, 420);
  gallery->show();
  const auto chosen = std::chrono::steady_clock::now();
  QPointer<KVPlayerWindow> player = kv::test::playFromGallery(gallery, QString::fromStdString(file.string()));
  ASSERT_TRUE(player);
  const bool withSound = player->hasAudioOutput();
  // How far the clock got, and when it entered the last second.
  auto furthest = std::make_shared<qint64>(0);
  auto lastSecond = std::make_shared<std::chrono::steady_clock::time_point>();
  const auto lastSecondAt = static_cast<qint64>((length - 1.0) * 1000);
  QObject::connect(player->player(), &QMediaPlayer::positionChanged, [furthest, lastSecond, lastSecondAt](qint64 ms) {
    *furthest = std::max(*furthest, ms);
    if (ms >= lastSecondAt && *lastSecond == std::chrono::steady_clock::time_point{})
      *lastSecond = std::chrono::steady_clock::now();
  });
  std::chrono::steady_clock::time_point playing{};
  bool shot = false;
  std::string error;
  // Long enough to see how late a slow end comes, as the figure says.
  const bool closed = qtWaitUntil(
      [&] {
        if (!player) return true;
        if (playing == std::chrono::steady_clock::time_point{} && player->player()->position() > 0)
          playing = std::chrono::steady_clock::now();
        if (!shot && player->player()->position() > 3000)
          shot = !kv::test::saveShownShot(player, "player-recording").empty();
        if (error.empty()) error = player->errorText().toStdString();
        return false;
      },
      std::chrono::milliseconds(static_cast<int>(length * 1000) + 25000));
  const auto end = std::chrono::steady_clock::now();
  const double toClose = std::chrono::duration<double>(end - chosen).count();
  auto since = [&](std::chrono::steady_clock::time_point from) {
    return from == std::chrono::steady_clock::time_point{} ? -1.0 : std::chrono::duration<double>(end - from).count();
  };
  const double fromClockStart = since(playing), lastSecondTook = since(*lastSecond);
  std::printf(
      "[ FIGURES  ] %s %s: %.3f s long; the player closed %.3f s after Play, %.3f s after its clock began, "
      "%.3f s after it entered the last second; it reached %.3f s, %s\n",
      c.name, times.describe().c_str(), length, toClose, fromClockStart, lastSecondTook, *furthest / 1000.0,
      withSound ? "with sound" : "no audio output");
  EXPECT_EQ(error, "");
  ASSERT_TRUE(closed) << "the player was still open " << toClose << " s after Play";
  EXPECT_FALSE(gallery->playerWindow());
  // Played to the end, not closed early ...
  EXPECT_GT(*furthest / 1000.0, length - 0.3);
  EXPECT_GT(toClose, length - 0.5);
  // ... with a last second that lasts a second, not many ...
  EXPECT_GT(lastSecondTook, 0.0);
  EXPECT_LT(lastSecondTook, 1.5);
  // ... and in about the recording's own length. With sound, Qt's player
  // holds its clock until the sound device reports played samples, which
  // took 0.5 to 1.1 s more at the start on a PulseAudio null sink.
  EXPECT_LT(toClose, length + 2.0);
}

INSTANTIATE_TEST_SUITE_P(Containers, PlayerEndTest,
                         ::testing::Values(FormatCase{"MP4", KVMuxerFormatMP4, "late.MP4"},
                                           FormatCase{"MOV", KVMuxerFormatMOV, "late.MOV"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
