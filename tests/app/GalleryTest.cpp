// The recordings gallery on Qt's offscreen platform with real clips: the
// listing and its facts and thumbnails, the actions of the action sheet, a
// list change while the sheet is open, and the viewer entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <sstream>

#include <QAction>
#include <QLabel>
#include <QListView>
#include <QMediaPlayer>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <gtest/gtest.h>

#include "KTComm/RESTful/Models/KTAccount.h"
#include "NLUtility/NLUtility.h"
#include "ScriptedUrlOpener.h"
#include "app/Config.h"
#include "app/KVPlayerWindow.h"
#include "app/KVRecordingsController.h"
#include "app/KVRecordingsModel.h"
#include "app/OpenWith.h"
#include "platform/foundation/AppPaths.h"
#include "platform/qt/ActionSheet.h"
#include "platform/qt/ProgressHUD.h"
#include "platform/qt/UrlOpener.h"
#include "recording_kit/Muxer/muxer.h"
#include "tests/app/GalleryFixture.h"
#include "tests/app/PlayerShot.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SyntheticMedia.h"
#include "tests/support/qt/GuiTest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::gallery::test::clips;
using kv::gallery::test::DesktopRegistry;
using kv::test::findByName;
using kv::test::qtPump;
using kv::test::qtWaitUntil;
using kv::test::readFile;
using kv::test::writeFile;
using Model = KVRecordingsModel;

const DesktopRegistry& registry() {
  static DesktopRegistry r;
  return r;
}
// Before main: GIO must see the private folders on its first use.
const DesktopRegistry& kRegistryFirst = registry();

class GalleryTest : public kv::test::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    docs = kv::foundation::AppPaths::documentsDir();
    videos = kv::foundation::AppPaths::videosDir();
    fs::create_directories(docs / "Recordings");
  }
  void TearDown() override {
    ::chmod(docs.c_str(), 0755);
    delete gallery;
    GuiTest::TearDown();
  }

 public:
  // Puts a clip into Documents the way the recorder does: written in
  // Recordings, then moved to the top level.
  void land(const fs::path& clip, const std::string& name) {
    fs::copy_file(clip, docs / "Recordings" / name, fs::copy_options::overwrite_existing);
    fs::rename(docs / "Recordings" / name, docs / name);
  }

  KVRecordingsController* open(QSize size = {480, 420}) {
    delete gallery;
    gallery = new KVRecordingsController;
    gallery->resize(size);
    gallery->show();
    return gallery;
  }

  Model* model() const { return gallery->model(); }

  // Every listed recording's facts and thumbnail have arrived.
  bool allKnown() const {
    for (int row = 1; row < model()->rowCount(); ++row) {
      QModelIndex i = model()->index(row);
      if (!i.data(Model::FactsKnownRole).toBool() || !i.data(Model::ThumbnailKnownRole).toBool()) return false;
    }
    return true;
  }
  bool waitForList(int recordings) {
    return qtWaitUntil([&] { return model()->recordingCount() == recordings && allKnown(); });
  }

  QString pathOf(const std::string& name) const { return QString::fromStdString((docs / name).string()); }
  int rowOf(const std::string& name) const { return model()->rowOfPath(pathOf(name)); }
  QString text(int row, int role) const { return model()->index(row).data(role).toString(); }

  void clickRow(int row) {
    QRect rect = gallery->listView()->visualRect(model()->index(row));
    ASSERT_TRUE(rect.isValid());
    ASSERT_TRUE(kv::test::clickAt(gallery->listView()->viewport(), rect.center()));
  }
  QMenu* sheetMenu() const { return findByName<QMenu>("actionSheet"); }
  // Chooses an entry of the open action sheet; returns once its handler has run.
  void choose(const QString& title) {
    QMenu* menu = sheetMenu();
    ASSERT_TRUE(menu);
    ASSERT_TRUE(qtWaitUntil([&] { return menu->isVisible(); }));
    // Clicked where it shows, as a person does: Qt hides the menu before it
    // reports the choice.
    ASSERT_TRUE(kv::test::clickMenuAction(menu, title)) << title.toStdString();
    ASSERT_TRUE(qtWaitUntil([&] { return !gallery->actionSheet(); }));
  }
  QStringList toasts() const {
    QStringList out;
    for (auto* hud : gallery->findChildren<kv::qt::ProgressHUD*>("toast")) out << hud->labelText();
    return out;
  }

  fs::path docs, videos;
  KVRecordingsController* gallery = nullptr;
};

TEST_F(GalleryTest, ListsTopLevelVideosWithFactsAndThumbnailsAndFollowsTheFolder) {
  fs::copy_file(clips().bars, docs / "a.mp4");
  fs::copy_file(clips().pattern, docs / "b.MOV");
  writeFile(docs / "c.txt", "notes");
  fs::copy_file(clips().mandel, docs / "Recordings/still-recording.mp4");

  open();
  // Row 0 is there before any listing.
  EXPECT_EQ("My Broadcast Strems", text(0, Qt::DisplayRole));
  EXPECT_EQ("Open my broadcast streams list", text(0, Model::TimeTextRole));
  EXPECT_EQ("", text(0, Model::SizeTextRole));

  ASSERT_TRUE(qtWaitUntil([&] { return model()->recordingCount() == 2; }));
  // Titles are there at once, whatever the facts.
  EXPECT_EQ("a.mp4", text(rowOf("a.mp4"), Qt::DisplayRole));
  EXPECT_EQ("b.MOV", text(rowOf("b.MOV"), Qt::DisplayRole));
  EXPECT_EQ(-1, rowOf("Recordings/still-recording.mp4"));

  ASSERT_TRUE(waitForList(2));
  struct Expect {
    const char* name;
    const char* time;
  };
  for (const Expect& e : {Expect{"a.mp4", "00:00:03"}, Expect{"b.MOV", "00:00:02"}}) {
    SCOPED_TRACE(e.name);
    int row = rowOf(e.name);
    ASSERT_GT(row, 0);
    EXPECT_EQ(e.time, text(row, Model::TimeTextRole));
    EXPECT_EQ(QString::fromStdString(NLUtility::diskSizeToHumanString(fs::file_size(docs / e.name))),
              text(row, Model::SizeTextRole));
    // The clip's own picture, kept at the size the list draws it: 16:9
    // fitted into the box, with dark bands above and below.
    QImage thumb = model()->index(row).data(Qt::DecorationRole).value<QPixmap>().toImage();
    ASSERT_EQ(Model::thumbnailSize(), thumb.size());
    EXPECT_NE(Model::placeholderImage().toImage().convertToFormat(thumb.format()), thumb);
    auto dark = [](QColor c) { return c.red() < 60 && c.green() < 60 && c.blue() < 60; };
    EXPECT_TRUE(dark(thumb.pixelColor(thumb.width() / 2, 1)));
    EXPECT_FALSE(dark(thumb.pixelColor(thumb.width() / 4, thumb.height() / 4)));
  }

  // A recording that lands later appears by itself, with its facts.
  land(clips().mandel, "c.mp4");
  ASSERT_TRUE(waitForList(3));
  EXPECT_EQ("00:00:04", text(rowOf("c.mp4"), Model::TimeTextRole));
  EXPECT_EQ(-1, rowOf("Recordings/still-recording.mp4"));

  // Every row is as wide as the list and 74 pixels high.
  QRect r = gallery->listView()->visualRect(model()->index(1));
  EXPECT_EQ(74, r.height());
  EXPECT_EQ(gallery->listView()->viewport()->width(), r.width());
  kv::test::saveShot(gallery, "gallery-three-recordings");
  // ... and stays so when the window is resized.
  gallery->resize(720, 420);
  ASSERT_TRUE(qtWaitUntil([&] {
    return gallery->listView()->visualRect(model()->index(1)).width() == gallery->listView()->viewport()->width();
  }));
  EXPECT_EQ(74, gallery->listView()->visualRect(model()->index(3)).height());
}

TEST_F(GalleryTest, LateFactsLandOnTheirFileWhereverItIsListedNow) {
  fs::copy_file(clips().bars, docs / "a.mp4");
  fs::copy_file(clips().pattern, docs / "b.mp4");
  fs::copy_file(clips().mandel, docs / "c.mp4");
  KVRecordingsModel m;
  auto url = [&](const char* name) { return VAssetID(VURL::fileURLWithPath(docs / name)); };
  // The answers to the first list arrive after the list has been reordered
  // and shortened.
  m.setItems({url("a.mp4"), url("b.mp4"), url("c.mp4")});
  m.setItems({url("c.mp4"), url("a.mp4")});
  ASSERT_EQ(3, m.rowCount());
  ASSERT_TRUE(qtWaitUntil([&] {
    for (int row = 1; row < m.rowCount(); ++row)
      if (!m.index(row).data(Model::FactsKnownRole).toBool() || !m.index(row).data(Model::ThumbnailKnownRole).toBool())
        return false;
    return true;
  }));
  qtPump(100ms);  // any answer for b would have arrived by now too
  EXPECT_EQ("c.mp4", m.index(1).data(Qt::DisplayRole).toString());
  EXPECT_EQ("00:00:04", m.index(1).data(Model::TimeTextRole).toString());
  EXPECT_EQ("a.mp4", m.index(2).data(Qt::DisplayRole).toString());
  EXPECT_EQ("00:00:03", m.index(2).data(Model::TimeTextRole).toString());
  EXPECT_EQ(-1, m.rowOfPath(QString::fromStdString((docs / "b.mp4").string())));
}

TEST(GalleryDuration, OnlyFiniteNonNegativeDurationsShow) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    uint64_t ms;
  };
  const Case cases[] = {{0, 0},   {1.2349, 1234}, {3.0, 3000},       {59.9999, 59999}, {-1, 0},          {-0.0, 0},
                        {inf, 0}, {-inf, 0},      {std::nan(""), 0}, {1e300, 0},       {7200.5, 7200500}};
  for (const auto& c : cases) EXPECT_EQ(c.ms, Model::durationMilliseconds(c.seconds)) << c.seconds;
}

// One case per action of the sheet. Each starts from Documents holding
// a.mp4, b.MOV, c.mp4 and a clip of random bytes.
struct ActionCase {
  const char* name;
  const char* target;  // the recording whose row is clicked
  const char* choice;  // the sheet's entry
  std::function<void(GalleryTest&)> before;
  std::function<void(GalleryTest&)> check;
};

class GalleryActionTest : public GalleryTest {
 public:
  void run(const ActionCase& c) {
    SCOPED_TRACE(c.name);
    fs::remove_all(videos);
    for (const auto& e : fs::directory_iterator(docs))
      if (e.is_regular_file()) fs::remove(e.path());
    fs::copy_file(clips().bars, docs / "a.mp4");
    fs::copy_file(clips().pattern, docs / "b.MOV");
    fs::copy_file(clips().mandel, docs / "c.mp4");
    fs::copy_file(clips().corrupt, docs / "broken.mp4");
    open();
    ASSERT_TRUE(waitForList(4));
    listed = model()->paths();
    if (c.before) c.before(*this);
    clickRow(rowOf(c.target));
    ASSERT_TRUE(qtWaitUntil([&] { return sheetMenu() && sheetMenu()->isVisible(); }));
    EXPECT_EQ(c.target, gallery->actionSheet()->menu()->findChild<QLabel*>("actionSheetTitle")->text().toStdString());
    if (!shotTaken) shotTaken = !kv::test::saveShot(sheetMenu(), "gallery-action-sheet").empty();
    choose(c.choice);
    c.check(*this);
  }
  QStringList listed;  // the list before the action
  bool shotTaken = false;
};

// A MOV as a recording that ended before its first fragment leaves it: the
// recorder's muxer wrote the header with both tracks, then no sample.
fs::path headerOnlyMov() {
  static kv::test::TempDir dir("gallery-header-only");
  static const fs::path path = [] {
    const fs::path file = dir / "header-only.mov";
    kv::test::SyntheticVideoOptions options;
    options.frameCount = 1;
    const kv::test::SyntheticVideo video = kv::test::makeSyntheticH264(options);
    if (!video.ok()) ADD_FAILURE() << video.error;
    Muxer* m = muxer_allocate(file.c_str(), KVMuxerFormatMOV, "");
    if (!m) {
      ADD_FAILURE() << "no muxer for " << file;
      return file;
    }
    std::vector<uint8_t> sps{0, 0, 0, 1}, pps{0, 0, 0, 1};
    sps.insert(sps.end(), video.sps.begin(), video.sps.end());
    pps.insert(pps.end(), video.pps.begin(), video.pps.end());
    EXPECT_GE(muxer_add_audio(m, 1, 44100, 64000), 0);
    EXPECT_GE(
        muxer_add_video(m, false, video.width, video.height, 0, sps.data(), sps.size(), pps.data(), pps.size(), 0), 0);
    EXPECT_TRUE(muxer_start(m));
    muxer_release(m);
    return file;
  }();
  return path;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  return fs::exists(a) && fs::exists(b) && readFile(a) == readFile(b);
}

TEST_F(GalleryActionTest, EachChoiceActsOnTheClickedRecording) {
  auto unchanged = [](GalleryTest& t) {
    auto& a = static_cast<GalleryActionTest&>(t);
    qtPump(200ms);
    EXPECT_EQ(a.listed, a.model()->paths());
    EXPECT_EQ(4, std::distance(fs::directory_iterator(a.docs), fs::directory_iterator()) - 1);
  };
  // Lands one more file in Documents before the click.
  auto adding = [](const char* name, std::string bytes) {
    return [name, bytes](GalleryTest& t) {
      writeFile(t.docs / "Recordings" / name, bytes);
      fs::rename(t.docs / "Recordings" / name, t.docs / name);
      ASSERT_TRUE(t.waitForList(5));
    };
  };
  // The player opens and says that the file cannot be played, naming it,
  // until Done closes it.
  auto cannotPlay = [](const char* name) {
    return [name](GalleryTest& t) {
      ASSERT_TRUE(qtWaitUntil([&] { return t.gallery->playerWindow(); }));
      QPointer<KVPlayerWindow> player = t.gallery->playerWindow();
      ASSERT_TRUE(qtWaitUntil([&] { return !player || !player->errorText().isEmpty(); }, 30s));
      ASSERT_TRUE(player) << name << ": the player closed without a word";
      EXPECT_TRUE(player->errorText().startsWith(QStringLiteral("\"%1\" cannot be played.").arg(name)))
          << player->errorText().toStdString();
      EXPECT_TRUE(player->isVisible());
      EXPECT_TRUE(findByName<QLabel>("playerError", player)->isVisible());
      kv::test::saveShot(player, std::string("gallery-player-error-") + name);
      QTest::mouseClick(findByName<QPushButton>("doneButton", player), Qt::LeftButton);
      ASSERT_TRUE(qtWaitUntil([&] { return !player; }));
    };
  };
  const std::vector<ActionCase> cases = {
      {"play opens a player that pauses, seeks, goes full screen and closes at the end", "c.mp4", "Play", nullptr,
       [](GalleryTest& t) {
         ASSERT_TRUE(qtWaitUntil([&] { return t.gallery->playerWindow() && t.gallery->playerWindow()->isVisible(); }));
         QPointer<KVPlayerWindow> player = t.gallery->playerWindow();
         EXPECT_EQ("c.mp4", player->windowTitle().toStdString());
         // Pictures really reach the window's video output.
         auto frames = std::make_shared<int>(0);
         QObject::connect(player->player()->videoSink(), &QVideoSink::videoFrameChanged,
                          [frames](const QVideoFrame& f) { *frames += f.isValid() ? 1 : 0; });
         ASSERT_TRUE(qtWaitUntil([&] { return player && player->player()->position() > 0; }, 30s))
             << (player ? player->errorText().toStdString() : "closed");

         QMediaPlayer* media = player->player();
         QTest::mouseClick(findByName<QToolButton>("playPauseButton", player), Qt::LeftButton);
         ASSERT_TRUE(qtWaitUntil([&] { return !player || media->playbackState() == QMediaPlayer::PausedState; }));
         ASSERT_TRUE(player) << "ended before it could be paused";
         // Back to the start, then one step (1 s) on, while paused.
         auto* seek = findByName<QSlider>("seekSlider", player);
         QTest::keyClick(seek, Qt::Key_Home);
         ASSERT_TRUE(qtWaitUntil([&] { return media->position() < 100; }));
         QTest::keyClick(seek, Qt::Key_Right);
         ASSERT_TRUE(qtWaitUntil([&] { return media->position() >= 900; }));
         EXPECT_LT(media->position(), 1500);
         EXPECT_EQ(QMediaPlayer::PausedState, media->playbackState());

         auto* full = findByName<QToolButton>("fullScreenButton", player);
         QTest::mouseClick(full, Qt::LeftButton);
         EXPECT_TRUE(player->isFullScreen());
         QTest::mouseClick(full, Qt::LeftButton);
         EXPECT_FALSE(player->isFullScreen());

         *frames = 0;
         QTest::mouseClick(findByName<QToolButton>("playPauseButton", player), Qt::LeftButton);
         EXPECT_TRUE(qtWaitUntil([&] { return *frames > 0 || !player; }));
         EXPECT_GT(*frames, 0);
         if (player) kv::test::saveShownShot(player, "gallery-player");
         ASSERT_TRUE(qtWaitUntil([&] { return !player; }, 60s)) << "still open at the end";
         EXPECT_FALSE(t.gallery->playerWindow());
       }},
      {"play of a file of random bytes shows why it cannot play", "broken.mp4", "Play", nullptr,
       cannotPlay("broken.mp4")},
      {"play of an empty file shows why it cannot play", "empty.mp4", "Play", adding("empty.mp4", ""),
       cannotPlay("empty.mp4")},
      {"play of a recording that ended before its first picture shows why it cannot play", "no-pictures.MOV", "Play",
       adding("no-pictures.MOV", readFile(headerOnlyMov())), cannotPlay("no-pictures.MOV")},
      {"open in lists the registered application and launches it with the file, without the API secrets", "c.mp4",
       "Open In...",
       [](GalleryTest&) {
         registry().clearOpened();
         setenv("KOVA_API_KEY", "key-kept-in-the-app", 1);
         setenv("KOVA_API_SECRET", "secret-kept-in-the-app", 1);
       },
       [](GalleryTest& t) {
         ASSERT_TRUE(qtWaitUntil([&] { return t.gallery->openInMenu() && t.gallery->openInMenu()->isVisible(); }));
         QAction* app = t.gallery->openInMenu()->findChild<QAction*>(DesktopRegistry::kAppId);
         ASSERT_TRUE(app);
         EXPECT_EQ(DesktopRegistry::kAppName, app->text().toStdString());
         ASSERT_TRUE(kv::test::clickMenuAction(t.gallery->openInMenu(), DesktopRegistry::kAppId));
         ASSERT_TRUE(qtWaitUntil([&] { return fs::exists(registry().opened()); }));
         EXPECT_EQ((t.docs / "c.mp4").string(), readFile(registry().opened()));
         const std::string environment = readFile(registry().environment());
         EXPECT_NE(environment.find("XDG_DATA_HOME="), std::string::npos);
         EXPECT_EQ(environment.find("KOVA_API_"), std::string::npos);
         EXPECT_EQ(environment.find("kept-in-the-app"), std::string::npos);
         unsetenv("KOVA_API_KEY");
         unsetenv("KOVA_API_SECRET");
       }},
      {"open in with no application for the file says so", "none.mkv", "Open In...",
       [](GalleryTest& t) {
         fs::copy_file(clips().corrupt, t.docs / "none.mkv");
         ASSERT_TRUE(t.waitForList(5));
       },
       [](GalleryTest& t) {
         // The private registry has no application for Matroska files,
         // whatever this machine has installed.
         ASSERT_EQ("video/x-matroska", kv::app::OpenWith::contentTypeForFile((t.docs / "none.mkv").string()));
         ASSERT_TRUE(kv::app::OpenWith::appsForFile((t.docs / "none.mkv").string()).empty());
         ASSERT_TRUE(qtWaitUntil([&] { return !t.toasts().isEmpty(); }));
         EXPECT_EQ(QStringList{"No application can open this recording."}, t.toasts());
         EXPECT_FALSE(t.gallery->openInMenu());
         qtPump(300ms);
         kv::test::saveShot(t.gallery, "gallery-nothing-opens");
       }},
      {"save copies the bytes into Videos and says so", "a.mp4", "Save to Camera Roll", nullptr,
       [](GalleryTest& t) {
         ASSERT_TRUE(qtWaitUntil([&] { return !t.toasts().isEmpty(); }));
         EXPECT_EQ(QStringList{"Save Successfully!"}, t.toasts());
         EXPECT_TRUE(sameBytes(t.docs / "a.mp4", t.videos / "a.mp4"));
       }},
      {"saving twice keeps the first copy and names the second", "a.mp4", "Save to Camera Roll",
       [](GalleryTest& t) {
         fs::create_directories(t.videos);
         writeFile(t.videos / "a.mp4", "an earlier copy");
       },
       [](GalleryTest& t) {
         ASSERT_TRUE(qtWaitUntil([&] { return !t.toasts().isEmpty(); }));
         EXPECT_EQ(QStringList{"Save Successfully!"}, t.toasts());
         EXPECT_EQ("an earlier copy", readFile(t.videos / "a.mp4"));
         EXPECT_TRUE(sameBytes(t.docs / "a.mp4", t.videos / "a-2.mp4"));
       }},
      {"saving a clip that is no video fails and says so", "broken.mp4", "Save to Camera Roll", nullptr,
       [](GalleryTest& t) {
         ASSERT_TRUE(qtWaitUntil([&] { return !t.toasts().isEmpty(); }));
         EXPECT_EQ(QStringList{"Save failed!"}, t.toasts());
         EXPECT_TRUE(!fs::exists(t.videos) || fs::is_empty(t.videos));
       }},
      {"delete removes exactly that file and its row", "b.MOV", "Delete", nullptr,
       [](GalleryTest& t) {
         auto& a = static_cast<GalleryActionTest&>(t);
         QStringList expected = a.listed;
         expected.removeAll(t.pathOf("b.MOV"));
         EXPECT_EQ(expected, t.model()->paths());
         EXPECT_FALSE(fs::exists(t.docs / "b.MOV"));
         for (const char* kept : {"a.mp4", "c.mp4", "broken.mp4"}) EXPECT_TRUE(fs::exists(t.docs / kept)) << kept;
         // The folder's own change report agrees.
         qtPump(300ms);
         EXPECT_EQ(expected, t.model()->paths());
       }},
      {"cancel does nothing", "a.mp4", "Cancel", nullptr,
       [unchanged](GalleryTest& t) {
         unchanged(t);
         EXPECT_FALSE(t.gallery->playerWindow());
         EXPECT_FALSE(t.gallery->openInMenu());
         EXPECT_TRUE(t.toasts().isEmpty());
       }},
  };
  for (const auto& c : cases) run(c);

  if (::geteuid() != 0) {
    run({"a delete that fails keeps the row and the file", "c.mp4", "Delete",
         [](GalleryTest& t) { ::chmod(t.docs.c_str(), 0555); },
         [unchanged](GalleryTest& t) {
           EXPECT_TRUE(fs::exists(t.docs / "c.mp4"));
           unchanged(t);
           ::chmod(t.docs.c_str(), 0755);
         }});
  }
}

// The share of a choice's row painted in the highlight colour, in a grab of
// the shown sheet.
double highlighted(QMenu* menu, const QString& choice) {
  const QImage image = menu->grab().toImage();
  const QRect row = menu->actionGeometry(kv::test::menuAction(menu, choice));
  int hits = 0, all = 0;
  for (int y = row.top(); y <= row.bottom(); y += 2)
    for (int x = row.left(); x <= row.right(); x += 2, ++all)
      if (QColor(image.pixel(x, y)) == QColor(36, 159, 255)) ++hits;
  return all ? double(hits) / all : 0;
}

// Holds back the player's reading of a file's display rotation until
// released (or gone), for the windows made while it lives.
class RotationHold {
 public:
  RotationHold() {
    KVPlayerWindow::setBeforeRotationReadForTesting([state = state_] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~RotationHold() {
    release();
    KVPlayerWindow::setBeforeRotationReadForTesting({});
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A portrait recording (landscape frames with a display rotation of 90, as
// Record Settings' portrait orientation writes) chosen and played from the
// keyboard: the sheet shows which choice is current, and the player opens
// over the gallery with the picture upright. Its rotation is read before
// the first frame comes; held back here until frames have been decoded, it
// shows that no frame reaches the screen unturned while it is not known.
TEST_F(GalleryTest, APortraitRecordingChosenByKeysPlaysUprightOverTheGallery) {
  std::string out;
  const fs::path portrait = root().path() / "portrait.mp4";
  ASSERT_EQ(0, kv::test::runCommand("ffmpeg -nostdin -v error -y -i " + clips().bars.string() +
                                        " -c copy -metadata:s:v:0 rotate=90 " + portrait.string() + " 2>&1",
                                    &out))
      << out;
  land(portrait, "portrait.mp4");
  land(clips().pattern, "b.MOV");
  open({480, 420});
  gallery->move(160, 90);
  ASSERT_TRUE(waitForList(2));
  gallery->activateWindow();
  ASSERT_TRUE(qtWaitUntil([&] { return gallery->isActiveWindow(); }));

  // Down to the recording's row, Return opens the sheet.
  QListView* list = gallery->listView();
  list->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < 5 && list->currentIndex().row() != rowOf("portrait.mp4"); ++i)
    QTest::keyClick(list, Qt::Key_Down);
  ASSERT_EQ(list->currentIndex().row(), rowOf("portrait.mp4"));
  QTest::keyClick(list, Qt::Key_Return);
  QMenu* menu = nullptr;
  ASSERT_TRUE(qtWaitUntil([&] { return (menu = sheetMenu()) && menu->isVisible(); }));
  // Down: "Delete" is the current choice, and it shows.
  QTest::keyClick(menu, Qt::Key_Down);
  ASSERT_EQ(menu->activeAction(), kv::test::menuAction(menu, "Delete"));
  EXPECT_GT(highlighted(menu, "Delete"), 0.5);
  EXPECT_LT(highlighted(menu, "Play"), 0.05);
  kv::test::saveShot(menu, "gallery-sheet-keyboard-delete");
  QTest::keyClick(menu, Qt::Key_Down);
  ASSERT_EQ(menu->activeAction(), kv::test::menuAction(menu, "Play"));
  EXPECT_GT(highlighted(menu, "Play"), 0.5);
  EXPECT_LT(highlighted(menu, "Delete"), 0.05);
  RotationHold hold;
  QTest::keyClick(menu, Qt::Key_Return);
  ASSERT_TRUE(fs::exists(docs / "portrait.mp4"));

  ASSERT_TRUE(qtWaitUntil([&] { return gallery->playerWindow() && gallery->playerWindow()->isVisible(); }));
  QPointer<KVPlayerWindow> player = gallery->playerWindow();
  // Every frame that reaches Qt's video output is turned: none shows sideways.
  // Both sinks are watched on the thread that delivers into them.
  auto* video = findByName<QVideoWidget>("playerVideo", player);
  ASSERT_TRUE(video);
  struct Frames {
    std::mutex mutex;
    std::vector<int> shown;  // the rotation of each frame Qt's output got
    int decoded = 0;         // frames the player delivered
  };
  auto frames = std::make_shared<Frames>();
  QObject::connect(
      video->videoSink(), &QVideoSink::videoFrameChanged, video,
      [frames](const QVideoFrame& frame) {
        std::lock_guard<std::mutex> lock(frames->mutex);
        if (frame.isValid()) frames->shown.push_back(int(frame.rotationAngle()));
      },
      Qt::DirectConnection);
  QObject::connect(
      player->videoSink(), &QVideoSink::videoFrameChanged, video,
      [frames](const QVideoFrame& frame) {
        std::lock_guard<std::mutex> lock(frames->mutex);
        if (frame.isValid()) ++frames->decoded;
      },
      Qt::DirectConnection);
  const auto shownFrames = [frames] {
    std::lock_guard<std::mutex> lock(frames->mutex);
    return frames->shown;
  };
  // Frames come while the rotation is held back; none reaches the output.
  ASSERT_TRUE(qtWaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(frames->mutex);
        return frames->decoded >= 5;
      },
      30s))
      << (player ? player->errorText().toStdString() : "closed");
  qtPump(100ms);
  EXPECT_EQ(player->rotation(), -1);
  EXPECT_TRUE(shownFrames().empty()) << shownFrames().size() << " frames shown before the rotation was known";
  hold.release();
  // Over the gallery's window, centred on it, inside the screen.
  const QRect area = gallery->screen()->availableGeometry();
  auto text = [](QRect r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
  };
  EXPECT_TRUE(area.contains(player->frameGeometry())) << text(player->frameGeometry()) << " in " << text(area);
  const QPoint offset = player->frameGeometry().center() - gallery->frameGeometry().center();
  EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();

  ASSERT_TRUE(qtWaitUntil([&] { return player && player->player()->position() > 300; }, 30s))
      << (player ? player->errorText().toStdString() : "closed");
  QTest::mouseClick(findByName<QToolButton>("playPauseButton", player), Qt::LeftButton);
  ASSERT_TRUE(qtWaitUntil([&] { return player->player()->playbackState() == QMediaPlayer::PausedState; }));
  EXPECT_EQ(player->rotation() % 180, 90);
  const std::vector<int> shown = shownFrames();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(std::count(shown.begin(), shown.end(), player->rotation()), std::ssize(shown));
  qtPump(200ms);
  const QRect picture = kv::test::brightBounds(video);
  kv::test::saveShownShot(player, "gallery-player-portrait");
  // Taller than wide, and as tall as the view: 180x320 as displayed.
  EXPECT_GT(picture.height(), picture.width() * 3 / 2) << picture.width() << "x" << picture.height();
  EXPECT_GE(picture.height(), video->height() - 4);
  QTest::mouseClick(findByName<QPushButton>("doneButton", player), Qt::LeftButton);
  ASSERT_TRUE(qtWaitUntil([&] { return !player; }));

  // A landscape one stays as it is; with the gallery in the screen's corner
  // the player is kept inside the screen.
  gallery->move(area.left(), area.bottom() - gallery->frameGeometry().height() + 1);
  clickRow(rowOf("b.MOV"));
  choose("Play");
  ASSERT_TRUE(qtWaitUntil([&] { return gallery->playerWindow() && gallery->playerWindow()->isVisible(); }));
  player = gallery->playerWindow();
  EXPECT_TRUE(area.contains(player->frameGeometry())) << text(player->frameGeometry()) << " in " << text(area);
  ASSERT_TRUE(qtWaitUntil([&] { return player && player->player()->position() > 300; }, 30s));
  QTest::mouseClick(findByName<QToolButton>("playPauseButton", player), Qt::LeftButton);
  ASSERT_TRUE(qtWaitUntil([&] { return player->player()->playbackState() == QMediaPlayer::PausedState; }));
  EXPECT_EQ(player->rotation(), 0);
  qtPump(200ms);
  auto* wideVideo = findByName<QWidget>("playerVideo", player);
  const QRect wide = kv::test::brightBounds(wideVideo);
  kv::test::saveShownShot(player, "gallery-player-landscape");
  // As wide as the view.
  EXPECT_GT(wide.width(), wide.height()) << wide.width() << "x" << wide.height();
  EXPECT_GE(wide.width(), wideVideo->width() - 4);
  QTest::mouseClick(findByName<QPushButton>("doneButton", player), Qt::LeftButton);
  ASSERT_TRUE(qtWaitUntil([&] { return !player; }));
}

// Playing on a machine without CUDA, VDPAU or VA-API (this one): the
// decoder's probe of them puts none of FFmpeg's and Qt's lines about it on
// the terminal (they go to the log's debug level) and logs no error.
// libvdpau tells of its missing driver on the terminal itself; that line is
// the library's own and stays.
TEST_F(GalleryTest, PlayingLogsNoErrorsAboutGpuInterfacesTheMachineLacks) {
  land(clips().bars, "a.mp4");
  const fs::path errFile = root().path() / "stderr.txt";
  {
    kv::test::LogCapture log;
    open();
    ASSERT_TRUE(waitForList(1));
    // What the program writes to its terminal while the player starts and plays.
    std::fflush(stderr);
    const int terminal = ::dup(2);
    const int file = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    clickRow(rowOf("a.mp4"));
    choose("Play");
    QPointer<KVPlayerWindow> player;
    const bool played = qtWaitUntil(
        [&] {
          player = gallery->playerWindow();
          return player && player->player()->position() > 300;
        },
        30s);
    std::fflush(stderr);
    ::dup2(terminal, 2);
    ::close(terminal);
    ASSERT_TRUE(played);
    QTest::mouseClick(findByName<QPushButton>("doneButton", player), Qt::LeftButton);
    ASSERT_TRUE(qtWaitUntil([&] { return !player; }));

    auto about = [](const std::string& text) {
      const QString t = QString::fromStdString(text).toLower();
      return t.contains("cuda") || t.contains("vdpau") || t.contains("vaapi") || t.contains("va-api") ||
             t.contains("hwdevice") || t.contains("hw context") || t.contains("hw acceleration") ||
             t.contains("no rhi backend");
    };
    std::istringstream terminalLines(readFile(errFile));
    for (std::string line; std::getline(terminalLines, line);)
      EXPECT_FALSE(about(line) && !line.starts_with("Failed to open VDPAU backend")) << line;
    bool probed = false;
    for (const auto& m : log.messages()) {
      EXPECT_FALSE(m.flag == kv::log::kError && about(m.text)) << m.text;
      probed = probed || about(m.text);
    }
    // The probe did run: its lines are in the log, below the error level.
    EXPECT_TRUE(probed);
  }
}

TEST_F(GalleryTest, AChoiceMadeAfterTheListChangedActsOnTheClickedFileOnly) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) fs::copy_file(clips().bars, docs / name);
  open();
  ASSERT_TRUE(waitForList(4));

  // The clicked file moves to another row before Delete is chosen: that
  // file goes, and only it.
  clickRow(rowOf("c.mp4"));
  ASSERT_TRUE(qtWaitUntil([&] { return sheetMenu() && sheetMenu()->isVisible(); }));
  fs::remove(docs / "a.mp4");
  ASSERT_TRUE(qtWaitUntil([&] { return rowOf("a.mp4") < 0; }));
  choose("Delete");
  EXPECT_FALSE(fs::exists(docs / "c.mp4"));
  EXPECT_TRUE(fs::exists(docs / "b.mp4"));
  EXPECT_TRUE(fs::exists(docs / "d.mp4"));

  // The clicked file is gone before Delete is chosen: nothing else goes,
  // though another recording now holds its row.
  const int row = rowOf("d.mp4");
  clickRow(row);
  ASSERT_TRUE(qtWaitUntil([&] { return sheetMenu() && sheetMenu()->isVisible(); }));
  fs::rename(docs / "d.mp4", docs / "Recordings/d.mp4");
  land(clips().bars, "e.mp4");
  ASSERT_TRUE(qtWaitUntil([&] { return rowOf("d.mp4") < 0 && rowOf("e.mp4") > 0; }));
  choose("Delete");
  qtPump(200ms);
  EXPECT_TRUE(fs::exists(docs / "b.mp4"));
  EXPECT_TRUE(fs::exists(docs / "e.mp4"));
  EXPECT_TRUE(fs::exists(docs / "Recordings/d.mp4"));
  EXPECT_EQ(2, model()->recordingCount());
}

TEST(GalleryViewer, MePageUrlCarriesTheAccountIdEncoded) {
  struct Case {
    const char* scheme;
    std::string id;
    const char* url;
  };
  const Case cases[] = {
      {"tvkova.viewer", "42", "tvkova.viewer://open?user_id=42&goto=me_page"},
      {"tvtamo", "a b&goto=x#y", "tvtamo://open?user_id=a%20b%26goto%3Dx%23y&goto=me_page"},
      {"tvtamo", "", "tvtamo://open?user_id=&goto=me_page"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.url, KVRecordingsController::viewerMePageURL(c.scheme, c.id).toStdString()) << c.id;
}

TEST_F(GalleryTest, TheBroadcastsEntryOpensTheViewersMePageOfTheSignedInAccount) {
  const QString scheme = QString::fromStdString(Config::def()->isTamo() ? Config::def()->schemeViewerTamo()
                                                                        : Config::def()->schemeViewerKova());
  auto opener = std::make_shared<kv::qt::ScriptedUrlOpener>(QStringList{scheme, "https"});
  kv::foundation::Backends::Override<std::shared_ptr<kv::qt::UrlOpener>> useOpener(kv::qt::UrlOpener::sharedSlot(),
                                                                                   opener);
  open();

  // Nobody signed in: no "me" page of nobody.
  KTAccount::saveMemo(nullptr);
  clickRow(0);
  qtPump(100ms);
  for (const QUrl& url : opener->opened())
    EXPECT_FALSE(url.toString().contains("user_id")) << url.toString().toStdString();

  opener->clear();
  auto account = KTAccount::initWithId(std::string("7 & co"), std::string("Seven"));
  account->setToken(std::string("t0k"));
  account->setUsername(std::string("seven"));
  KTAccount::saveMemo(account);
  clickRow(0);
  ASSERT_TRUE(qtWaitUntil([&] { return !opener->opened().empty(); }));
  EXPECT_EQ((scheme + "://open?user_id=7%20%26%20co&goto=me_page").toStdString(),
            opener->opened().front().toString(QUrl::FullyEncoded).toStdString());
  EXPECT_FALSE(findByName<QMenu>("actionSheet")) << "row 0 opens no action sheet";

  // Neither the viewer nor a browser opens anything: a toast says so (as
  // it did above when this edition names no viewer page).
  ASSERT_TRUE(qtWaitUntil([&] { return toasts().isEmpty(); }, 10s));
  opener->setFailOpen(true);
  clickRow(0);
  ASSERT_TRUE(qtWaitUntil([&] { return !toasts().isEmpty(); }));
  EXPECT_EQ(QStringList{"No application could open this link."}, toasts());

  KTAccount::saveMemo(nullptr);
  KTAccount::resetCurrentForTesting();
}

}  // namespace
