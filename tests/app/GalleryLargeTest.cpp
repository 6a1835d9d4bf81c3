// A large recordings gallery: a long listing reaches the list in batches
// (the window paints in between), a newer listing replaces one still being
// taken, and thumbnails are held for a fixed number of recordings, those
// further down being asked for when the list is scrolled to them.
#include <gtest/gtest.h>

#include <QListView>
#include <QScrollBar>
#include <QTest>

#include "VMediaKit/Core/VMediaTypes.h"
#include "app/KVRecordingsController.h"
#include "app/KVRecordingsModel.h"
#include "platform/foundation/AppPaths.h"
#include "tests/app/GalleryFixture.h"
#include "tests/support/qt/GuiTest.h"

using namespace std::chrono_literals;
using Model = KVRecordingsModel;

namespace kv::test {
namespace {

namespace fs = std::filesystem;

class GalleryLargeTest : public GuiTest {
 protected:
  // Copies of one short clip under count names, in the listing's order.
  std::vector<fs::path> makeRecordings(int count) {
    const fs::path docs = kv::foundation::AppPaths::documentsDir();
    fs::create_directories(docs);
    std::vector<fs::path> out;
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "2026-12-13_10-%04d.mp4", i);
      fs::copy_file(kv::gallery::test::clips().pattern, docs / name);
      out.push_back(docs / name);
    }
    return out;
  }
  static VAssetList listing(const std::vector<fs::path>& files) {
    VAssetList ids;
    for (const auto& f : files) ids.push_back(VURL::fileURLWithPath(f.string()));
    return ids;
  }
  static bool thumbnailKnown(const Model& m, int row) { return m.index(row).data(Model::ThumbnailKnownRole).toBool(); }
};

TEST_F(GalleryLargeTest, ALongListingArrivesInBatchesAndANewerOneReplacesIt) {
  const auto files = makeRecordings(Model::kListBatch * 3 + 5);
  Model model;
  int inserts = 0;
  QObject::connect(&model, &Model::rowsInserted, [&] { ++inserts; });
  model.setItems(listing(files));
  // One batch now, the rest on later turns of the event loop.
  EXPECT_EQ(model.recordingCount(), Model::kListBatch);
  EXPECT_TRUE(model.isListing());
  ASSERT_TRUE(qtWaitUntil([&] { return !model.isListing(); }));
  EXPECT_EQ(model.recordingCount(), int(files.size()));
  EXPECT_EQ(inserts, 4);
  for (size_t i = 0; i < files.size(); ++i) ASSERT_EQ(model.pathAt(int(i) + 1).toStdString(), files[i].string());

  // A newer listing (every other file, reversed) while an older one is being taken.
  std::vector<fs::path> newer;
  for (size_t i = 0; i < files.size(); i += 2) newer.insert(newer.begin(), files[i]);
  model.setItems(listing(files));
  model.setItems(listing(newer));
  ASSERT_TRUE(qtWaitUntil([&] { return !model.isListing(); }));
  ASSERT_EQ(model.recordingCount(), int(newer.size()));
  for (size_t i = 0; i < newer.size(); ++i) ASSERT_EQ(model.pathAt(int(i) + 1).toStdString(), newer[i].string());

  // A row deleted while a listing is taken stays deleted.
  model.setItems(listing(files));
  ASSERT_TRUE(model.removePath(QString::fromStdString(files[1].string())));
  ASSERT_TRUE(qtWaitUntil([&] { return !model.isListing(); }));
  EXPECT_EQ(model.recordingCount(), int(files.size()) - 1);
  EXPECT_EQ(model.rowOfPath(QString::fromStdString(files[1].string())), -1);
}

TEST_F(GalleryLargeTest, ThumbnailsAreHeldForAFixedNumberAndAskedForWhenScrolledTo) {
  const int count = Model::kThumbnailCache + 40;
  makeRecordings(count);
  auto* gallery = new KVRecordingsController;
  gallery->resize(480, 740);
  gallery->show();
  Model& model = *gallery->model();
  ASSERT_TRUE(qtWaitUntil([&] { return model.recordingCount() == count && !model.isListing(); }, 60s));
  // The first rows' thumbnails come at once; those far down wait to be shown.
  ASSERT_TRUE(qtWaitUntil([&] { return thumbnailKnown(model, Model::kThumbnailCache); }, 120s));
  qtPump(300ms);
  EXPECT_FALSE(thumbnailKnown(model, count));
  EXPECT_LE(model.thumbnailsHeld(), Model::kThumbnailCache);
  saveShot(gallery, "gallery_large_top");

  // End, as a person would press it in the list: the last rows are shown and ask.
  QListView* list = gallery->listView();
  list->setFocus();
  QTest::keyClick(list, Qt::Key_End);
  ASSERT_TRUE(qtWaitUntil([&] { return thumbnailKnown(model, count); }, 60s));
  ASSERT_TRUE(qtWaitUntil([&] {
    return model.index(count).data(Qt::DecorationRole).value<QPixmap>().toImage() !=
           Model::placeholderImage().toImage();
  }));
  EXPECT_EQ(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
  EXPECT_LE(model.thumbnailsHeld(), Model::kThumbnailCache);
  saveShot(gallery, "gallery_large_bottom");

  // Home: the first rows were let go to stay within the bound, and come back.
  QTest::keyClick(list, Qt::Key_Home);
  ASSERT_TRUE(qtWaitUntil(
      [&] {
        return model.index(1).data(Qt::DecorationRole).value<QPixmap>().toImage() !=
               Model::placeholderImage().toImage();
      },
      60s));
  EXPECT_LE(model.thumbnailsHeld(), Model::kThumbnailCache);
  delete gallery;
}

}  // namespace
}  // namespace kv::test
