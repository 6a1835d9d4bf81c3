// The colours a person sees in what we record: a screen of pure bands on a
// private Xvfb recorded into every container, decoded as players decode it
// (by what the stream declares), gives each band back.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/Backends.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/X11DisplayGrabber.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/KVRecorder.h"
#include "tests/support/MediaProbe.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;

namespace {

// An HD screen, the size at which players guess BT.709 for a stream that
// declares nothing.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

struct Band {
  const char* name;
  unsigned long rgb;
};
constexpr Band kBands[] = {{"red", 0xFF0000},   {"green", 0x00FF00}, {"blue", 0x0000FF},
                           {"white", 0xFFFFFF}, {"black", 0x000000}, {"grey", 0x808080}};
constexpr int kBandCount = sizeof kBands / sizeof kBands[0];

// Levels a band may move through encoding, decoding and conversion.
constexpr int kTolerance = 6;

class States : public KVRecorderDelegate {
 public:
  void recorder(KVRecorder&, int32_t state) override { last = state; }
  int32_t last = 0;
};

class RecordedColours : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<kv::test::PrivateDisplay>(kWidth, kHeight);
    if (!server_->ok()) GTEST_SKIP() << "no private Xvfb";
    painter_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(painter_, nullptr);
    // Vertical bands side by side, as windows of their own colour.
    const Window root = DefaultRootWindow(painter_);
    for (int i = 0; i < kBandCount; ++i) {
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.background_pixel = kBands[i].rgb;
      const int x = bandLeft(i);
      const Window w = XCreateWindow(painter_, root, x, 0, bandLeft(i + 1) - x, kHeight, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
      XMapRaised(painter_, w);
    }
    XSync(painter_, False);
    const std::string name = server_->display();
    display_.emplace(kv::media::DisplaySource::factorySlot(), [name]() -> std::shared_ptr<kv::media::DisplaySource> {
      kv::media::X11DisplayGrabber::Options options;
      options.displayName = name;
      return kv::media::X11DisplayGrabber::open(options);
    });
    kv::dispatch::MainQueue::install(main_);
    kv::media::SyntheticTone::install(tone_);
  }
  void TearDown() override {
    kv::media::SyntheticTone::install(nullptr);
    display_.reset();
    if (painter_) XCloseDisplay(painter_);
  }

  static int bandLeft(int i) { return kWidth * i / kBandCount; }

  // About a second of the screen in the container, stopped; false when the
  // recording did not run.
  bool record(const std::string& path, int32_t format) {
    auto states = std::make_shared<States>();
    auto recorder = KVRecorder::recorderWithOutURL(path);
    recorder->setDelegate(states);
    recorder->setWidth(kHeight);
    recorder->setHeight(kHeight);
    recorder->setAverageBitRate(2000000);
    recorder->setMuxerFormat(format);
    recorder->setOrientation(0);
    recorder->startRecording();
    if (!main_->runUntil([&] { return states->last == KVRecorderStateRecording; }, 60s)) return false;
    main_->runFor(1200ms);
    recorder->stopRecording();
    return main_->runUntil([&] { return states->last == KVRecorderStateStopped; }, 60s);
  }

  std::unique_ptr<kv::test::PrivateDisplay> server_;
  Display* painter_ = nullptr;
  std::optional<kv::foundation::Backends::Override<kv::media::DisplaySource::Factory>> display_;
  std::shared_ptr<kv::dispatch::PumpedMainQueue> main_ = std::make_shared<kv::dispatch::PumpedMainQueue>();
  std::shared_ptr<kv::media::SyntheticTone> tone_ = std::make_shared<kv::media::SyntheticTone>();
  kv::test::TempDir dir_{"kv-colours"};
};

// MP4 and MOV describe the colours again in their "colr" box; MOV's kind of
// it has no place for the range.
enum class ColourBox { Absent, WithoutRange, Whole };

struct Container {
  int32_t format;
  const char* file;
  ColourBox box;
};

TEST_F(RecordedColours, EveryContainerPlaysTheBandsInTheirOwnColours) {
  const kv::media::PictureColours& made = kv::media::kScreenPictureColours;
  const kv::test::DeclaredColours declared{made.primaries, made.transfer, made.matrix, made.fullRange ? 2 : 1};
  for (const Container& c : {Container{KVMuxerFormatMPEGTS, "bands.ts", ColourBox::Absent},
                             Container{KVMuxerFormatMP4, "bands.mp4", ColourBox::Whole},
                             Container{KVMuxerFormatMOV, "bands.mov", ColourBox::WithoutRange}}) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir_ / c.file).string();
    ASSERT_TRUE(record(path, c.format));
    const kv::test::PlayerPicture picture = kv::test::lastPictureAsPlayersShowIt(path);
    ASSERT_TRUE(picture.ok()) << picture.error;
    ASSERT_EQ(picture.width, kWidth);
    ASSERT_EQ(picture.height, kHeight);
    // The stream says how its pictures were made, and so does the container
    // where it has a place for it.
    EXPECT_EQ(picture.frames.text(), declared.text());
    if (c.box != ColourBox::Absent) {
      kv::test::DeclaredColours boxed = declared;
      if (c.box == ColourBox::WithoutRange) boxed.range = 0;
      EXPECT_EQ(picture.container.text(), boxed.text());
    }
    for (int i = 0; i < kBandCount; ++i) {
      const auto shown = picture.at((bandLeft(i) + bandLeft(i + 1)) / 2, kHeight / 2);
      const int want[3] = {int(kBands[i].rgb >> 16) & 0xFF, int(kBands[i].rgb >> 8) & 0xFF, int(kBands[i].rgb) & 0xFF};
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(shown[k], want[k], kTolerance)
            << kBands[i].name << " shows as (" << shown[0] << "," << shown[1] << "," << shown[2] << ")";
    }
  }
}

}  // namespace
