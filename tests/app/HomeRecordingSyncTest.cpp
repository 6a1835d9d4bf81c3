// A local recording made from the home screen's "Start Recording" row, once
// into MP4 and once into MOV: the file that lands in Documents carries a
// sound track that starts with the picture and ends with it, and the sound
// heard sits where it was heard, after the picture's start (the microphone
// opens once the movie has begun). With a sound server the microphone is the
// real one, hearing a tone played into the server's sink; without one the
// synthetic tone stands in.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/app/HomeFixture.h"
#include "tests/app/RecordingTimes.h"
#include "tests/support/TonePlayer.h"

using namespace std::chrono_literals;

namespace kv::test {
namespace {

bool soundServerRunning() {
  const char* v = std::getenv("KV_TEST_PULSE");
  return v && std::string(v) == "1";
}

class HomeRecordingSyncTest : public HomeFixture {};

struct FormatCase {
  const char* name;
  int32_t format;
  const char* extension;
};

TEST_F(HomeRecordingSyncTest, SoundAndPictureStartAndEndTogetherInEveryFileFormat) {
  useSyntheticSources();
  std::unique_ptr<TonePlayer> sinkTone;
  if (soundServerRunning()) {
    kv::media::SyntheticTone::install(nullptr);
    sinkTone = std::make_unique<TonePlayer>();
    ASSERT_TRUE(sinkTone->ok()) << "KV_TEST_PULSE is set but no tone can be played";
    // Heard at the sink's monitor before the first recording starts, so that
    // where the sound begins in the file is where the microphone opened.
    qtPump(1s);
  }
  const auto docs = kv::foundation::AppPaths::documentsDir();
  for (const FormatCase& c :
       {FormatCase{"MP4", KVMuxerFormatMP4, ".MP4"}, FormatCase{"MOV", KVMuxerFormatMOV, ".MOV"}}) {
    SCOPED_TRACE(c.name);
    kv::foundation::UserDefaults::standard()->setObject(c.format, "record_video_format");
    // A person clicks once the last indicator has gone.
    ASSERT_TRUE(qtWaitUntil([&] { return home->findChildren<kv::qt::ProgressHUD*>().isEmpty(); }));
    ASSERT_TRUE(clickRow(1));
    ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(1) == KVHomeActionStateActive; }, 60s)) << rowTitle(1);
    const std::filesystem::path recorded = home->heldRecorder()->outURL();
    qtPump(3s);
    ASSERT_TRUE(clickRow(1));
    ASSERT_TRUE(waitActionsDone());
    ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(1) == KVHomeActionStateIdle; }));
    EXPECT_EQ(toasts(), std::vector<std::string>{});

    const auto moved = docs / recorded.filename();
    ASSERT_TRUE(std::filesystem::exists(moved)) << moved;
    EXPECT_EQ(moved.extension(), c.extension);
    const RecordingTimes t = readRecordingTimes(moved.string());
    ASSERT_EQ(t.error, "");
    std::printf("[ FIGURES  ] %s from the home screen (%s): %s\n", c.name, sinkTone ? "microphone" : "synthetic tone",
                t.describe().c_str());
    EXPECT_GT(t.videoEnd - t.firstVideo, 2.0) << t.describe();
    // The sound track starts with the picture (silence until the microphone
    // opened) and ends with it.
    EXPECT_NEAR(t.firstAudio, t.firstVideo, 0.05) << t.describe();
    EXPECT_NEAR(t.audioEnd, t.videoEnd, 0.15) << t.describe();
    // The tone is heard from the moment the microphone opened, which is
    // after the picture began and well before the stop.
    ASSERT_GE(t.soundStart, 0) << "no sound in the file: " << t.describe();
    EXPECT_GE(t.soundAfterPicture(), 0.0) << t.describe();
    EXPECT_LT(t.soundAfterPicture(), 2.0) << t.describe();
  }
}

}  // namespace
}  // namespace kv::test
