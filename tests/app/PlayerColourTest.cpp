// The recordings' player shows a recording in its own colours: a screen of
// pure bands recorded by the kit into MP4 and MOV, played from the gallery
// on a real X display (a private Xvfb) where Qt draws the picture with
// OpenGL, shows its red band red and its green band green. A file that does
// not say how its colours were coded is read as BT.709 there, and red shows
// orange.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QMediaPlayer>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVideoWidget>
#include <gtest/gtest.h>

#include "app/KVPlayerWindow.h"
#include "app/KVRecordingsController.h"
#include "app/KVRecordingsModel.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Backends.h"
#include "platform/media/DisplaySource.h"
#include "platform/testing/SyntheticTone.h"
#include "recording_kit/KVRecorder.h"
#include "tests/app/GalleryPlay.h"
#include "tests/app/PlayerShot.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/qt/GuiTest.h"

extern "C" int XInitThreads(void);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::test::qtPump;
using kv::test::qtWaitUntil;

bool g_haveDisplay = false;

// A 1280x720 screen of six vertical bands: red, green, blue, white, black,
// grey (B, G, R, X bytes).
class BandScreen : public kv::media::DisplaySource {
 public:
  static constexpr int kWidth = 1280, kHeight = 720, kBands = 6;
  BandScreen() : pixels_(size_t(kWidth) * kHeight * 4) {
    static const uint32_t rgb[kBands] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x808080};
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const uint32_t c = rgb[x * kBands / kWidth];
        uint8_t* p = &pixels_[(size_t(y) * kWidth + x) * 4];
        p[0] = c & 0xFF;
        p[1] = (c >> 8) & 0xFF;
        p[2] = (c >> 16) & 0xFF;
        p[3] = 0xFF;
      }
  }
  bool size(int* w, int* h) override {
    *w = kWidth;
    *h = kHeight;
    return true;
  }
  bool grab(kv::media::FrameView* frame) override {
    *frame = kv::media::FrameView{pixels_.data(), kWidth, kHeight, kWidth * 4};
    return true;
  }

 private:
  std::vector<uint8_t> pixels_;
};

class States : public KVRecorderDelegate {
 public:
  void recorder(KVRecorder&, int32_t state) override { last = state; }
  int32_t last = 0;
};

struct FormatCase {
  const char* name;
  int32_t format;
  const char* file;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class PlayerColourTest : public kv::test::GuiTest, public ::testing::WithParamInterface<FormatCase> {
 protected:
  void SetUp() override {
    if (!g_haveDisplay) GTEST_SKIP() << "no X display";
    GuiTest::SetUp();
    docs = kv::foundation::AppPaths::documentsDir();
    fs::create_directories(docs / "Recordings");
    kv::media::SyntheticTone::install(tone);
  }
  void TearDown() override {
    delete gallery;
    kv::media::SyntheticTone::install(nullptr);
    GuiTest::TearDown();
  }

  // Two seconds of the band screen, moved to the top of Documents as the
  // home screen does.
  fs::path record(const FormatCase& c) {
    kv::foundation::Backends::Override<kv::media::DisplaySource::Factory> screen(
        kv::media::DisplaySource::factorySlot(), [] { return std::make_shared<BandScreen>(); });
    const fs::path writing = docs / "Recordings" / c.file;
    auto states = std::make_shared<States>();
    auto recorder = KVRecorder::recorderWithOutURL(writing.string());
    recorder->setDelegate(states);
    recorder->setWidth(BandScreen::kHeight);
    recorder->setHeight(BandScreen::kHeight);
    recorder->setAverageBitRate(2000000);
    recorder->setMuxerFormat(c.format);
    recorder->startRecording();
    if (!qtWaitUntil([&] { return states->last == KVRecorderStateRecording; }, 60s)) return {};
    qtPump(2000ms);
    recorder->stopRecording();
    if (!qtWaitUntil([&] { return states->last == KVRecorderStateStopped; }, 60s)) return {};
    recorder.reset();
    fs::rename(writing, docs / c.file);
    return docs / c.file;
  }

  fs::path docs;
  KVRecordingsController* gallery = nullptr;
  std::shared_ptr<kv::media::SyntheticTone> tone = std::make_shared<kv::media::SyntheticTone>();
};

// The colour at the middle of band `band` of the picture shown in `image`:
// the picture is letterboxed in black, and its first band is not black.
QColor bandColour(const QImage& image, int band) {
  const int y = image.height() / 2;
  int left = 0, right = image.width() - 1;
  while (left < right && qGray(image.pixel(left, y)) < 30) ++left;
  while (right > left && qGray(image.pixel(right, y)) < 30) --right;
  const int width = right - left + 1;
  return image.pixelColor(left + width * (2 * band + 1) / (2 * BandScreen::kBands), y);
}

TEST_P(PlayerColourTest, TheGalleryPlayerShowsTheRecordingsColours) {
  const FormatCase& c = GetParam();
  const fs::path file = record(c);
  ASSERT_FALSE(file.empty()) << "the recording did not run";

  gallery = new KVRecordingsController;
  gallery->resize(640, 480);
  gallery->show();
  QPointer<KVPlayerWindow> player = kv::test::playFromGallery(gallery, QString::fromStdString(file.string()));
  ASSERT_TRUE(player);
  auto* video = kv::test::findByName<QVideoWidget>("playerVideo", player);
  ASSERT_NE(video, nullptr);
  // The picture, once the clock runs and a frame has been drawn.
  QImage shown;
  ASSERT_TRUE(qtWaitUntil(
      [&] {
        if (!player || player->player()->position() < 500) return false;
        shown = kv::test::grabShown(video);
        return bandColour(shown, 0).red() > 150;
      },
      20s))
      << "no picture shown";
  kv::test::saveImage(shown, std::string("player-colours-") + c.name);
  struct Expected {
    const char* name;
    int band;
    QColor colour;
  };
  for (const Expected& e : {Expected{"red", 0, QColor(255, 0, 0)}, Expected{"green", 1, QColor(0, 255, 0)},
                            Expected{"blue", 2, QColor(0, 0, 255)}, Expected{"grey", 5, QColor(128, 128, 128)}}) {
    const QColor got = bandColour(shown, e.band);
    const int off = std::max({std::abs(got.red() - e.colour.red()), std::abs(got.green() - e.colour.green()),
                              std::abs(got.blue() - e.colour.blue())});
    EXPECT_LE(off, 12) << e.name << " shows as (" << got.red() << "," << got.green() << "," << got.blue() << ")";
  }
  if (player) QTest::mouseClick(kv::test::findByName<QPushButton>("doneButton", player), Qt::LeftButton);
  ASSERT_TRUE(qtWaitUntil([&] { return player.isNull(); }));
}

INSTANTIATE_TEST_SUITE_P(Containers, PlayerColourTest,
                         ::testing::Values(FormatCase{"MP4", KVMuxerFormatMP4, "bands.MP4"},
                                           FormatCase{"MOV", KVMuxerFormatMOV, "bands.MOV"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  ::testing::InitGoogleTest(&argc, argv);
  // A screen of its own where Qt draws with OpenGL (GLX), as on a desktop.
  kv::test::PrivateDisplay display(1280, 720);
  g_haveDisplay = display.ok();
  return kv::test::runGuiTestsOnDisplay(argc, argv, display.display());
}
