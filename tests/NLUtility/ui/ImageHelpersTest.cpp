// Image helpers against real Qt images: BGRA input with its buffer checks,
// fit-to-size cropping, Base64 both ways, widget pictures, PNG files and the
// drawing contexts.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <QFile>
#include <QLabel>
#include <QPainter>

#include "NLUtility/ui/NLImageHelper.h"
#include "tests/support/qt/GuiTest.h"

using kv::test::GuiTest;

namespace {

// A 4-colour picture: each quadrant one colour, so a crop shows which part
// of the source it kept.
QImage quadrants(int w, int h) {
  // The right and bottom quadrants take w - w / 2 and h - h / 2, so an odd size leaves no
  // unpainted strip: for w = 5 the left gets 2 columns and the right 3.
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  p.fillRect(0, 0, w / 2, h / 2, Qt::red);
  p.fillRect(w / 2, 0, w - w / 2, h / 2, Qt::green);
  p.fillRect(0, h / 2, w / 2, h - h / 2, Qt::blue);
  p.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, Qt::yellow);
  return img;
}

}  // namespace

TEST(ImageHelpers, BGRADataIsReadAsBlueGreenRedAlphaWithItsStride) {
  // 2 x 2 pixels, 12 bytes per row (4 bytes of padding after each row).
  const std::vector<uint8_t> bytes = {0xff, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0xee, 0xee,
                                      0xee, 0xee, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00};
  // Row 0 holds blue (ff 00 00 ff read as B, G, R, A), then green, then four ee padding bytes; row
  // 1 starts at byte 12 with red and ends with a fully transparent pixel. The buffer is 12 + 8 =
  // 20 bytes because the last row needs no padding.
  QImage img = NLImageHelper::imageWith32BGRAData(bytes.data(), bytes.size(), 2, 2, 12);
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), QSize(2, 2));
  EXPECT_TRUE(img.hasAlphaChannel());
  EXPECT_EQ(img.pixel(0, 0), qRgba(0, 0, 255, 255));
  EXPECT_EQ(img.pixel(1, 0), qRgba(0, 255, 0, 255));
  EXPECT_EQ(img.pixel(0, 1), qRgba(255, 0, 0, 255));
  EXPECT_EQ(qAlpha(img.pixel(1, 1)), 0);
}

TEST(ImageHelpers, BGRADataIsRefusedUnlessTheBufferHoldsTheImage) {
  std::vector<uint8_t> buffer(64, 0x80);
  struct Case {
    const char* what;
    size_t length;
    int width, height;
    size_t bytesPerRow;
    bool accepted;
  } cases[] = {
      {"exact, no padding", 64, 4, 4, 16, true},      {"last row needs no padding", 4 * 3 + 8, 2, 2, 12, true},
      {"buffer one byte short", 63, 4, 4, 16, false}, {"row shorter than its pixels", 64, 4, 4, 15, false},
      {"stride past the end", 64, 4, 4, 20, false},   {"zero width", 64, 0, 4, 16, false},
      {"negative height", 64, 4, -1, 16, false},      {"stride that overflows", 64, 4, 3, SIZE_MAX / 2, false},
  };
  // The buffer must reach stride * (height - 1) + width * 4 bytes: 16 * 3 + 16 = 64 fits, 63 does
  // not, a stride of 20 needs 76, a stride of 15 is shorter than a 16-byte row, and a stride of
  // SIZE_MAX / 2 overflows the product.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QImage img = NLImageHelper::imageWith32BGRAData(buffer.data(), c.length, c.width, c.height, c.bytesPerRow);
    EXPECT_EQ(!img.isNull(), c.accepted);
  }
  // A null pointer is refused even when the sizes would otherwise fit.
  EXPECT_TRUE(NLImageHelper::imageWith32BGRAData(nullptr, 64, 4, 4, 16).isNull());
}

TEST(ImageHelpers, FitToSizeCropsAboutTheCentreToTheTargetProportions) {
  struct Case {
    QSize source, target;
    // Colours expected near the left and right edge of the result's middle row.
    QRgb left, right;
  } cases[] = {
      // Wide: the middle square keeps the inner halves of both sides.
      {{200, 100}, {50, 50}, qRgb(255, 0, 0), qRgb(0, 255, 0)},
      {{100, 200}, {50, 50}, qRgb(255, 0, 0), qRgb(0, 255, 0)},
      {{64, 64}, {32, 32}, qRgb(255, 0, 0), qRgb(0, 255, 0)},
      {{300, 200}, {256, 256}, qRgb(255, 0, 0), qRgb(0, 255, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QString("%1x%2 -> %3x%4")
                     .arg(c.source.width())
                     .arg(c.source.height())
                     .arg(c.target.width())
                     .arg(c.target.height())
                     .toStdString());
    // The crop is the largest centred region with the target's proportions: 200 x 100 keeps x
    // 50..149, whose left half is red and right half green, and 300 x 200 to 256 x 256 keeps x
    // 50..249, split at 150. Rows at a quarter of the height lie in the top quadrants, and the
    // bottom-left sample must be blue.
    QImage out = NLImageHelper::resizeFitToSize(quadrants(c.source.width(), c.source.height()), c.target);
    ASSERT_EQ(out.size(), c.target);
    const int y = c.target.height() / 4;
    EXPECT_EQ(out.pixel(1, y), c.left);
    EXPECT_EQ(out.pixel(c.target.width() - 2, y), c.right);
    EXPECT_EQ(out.pixel(1, c.target.height() - 2), qRgb(0, 0, 255));
  }
  // A 200 x 100 strip with a marker column at x 49 (outside the middle
  // square 50..149) and at x 50 (inside): only the inner one survives.
  QImage strip(200, 100, QImage::Format_ARGB32_Premultiplied);
  strip.fill(Qt::white);
  for (int y = 0; y < 100; ++y) strip.setPixel(49, y, qRgb(0, 0, 0));
  QImage out = NLImageHelper::imageWithImage(strip, {100, 100});
  ASSERT_EQ(out.size(), QSize(100, 100));
  // Column 0 of the result is source column 50, so the black marker at 49 must not show.
  EXPECT_EQ(out.pixel(0, 50), qRgb(255, 255, 255));
}

TEST(ImageHelpers, FitToSizeKeepsTransparencyAndRefusesEmptyInput) {
  QImage clear(40, 40, QImage::Format_ARGB32_Premultiplied);
  clear.fill(Qt::transparent);
  QImage out = NLImageHelper::imageWithImage(clear, {20, 20});
  ASSERT_FALSE(out.isNull());
  EXPECT_EQ(qAlpha(out.pixel(10, 10)), 0);
  // A null source, or a target with a zero or negative side, gives a null image rather than a
  // scaled one.
  EXPECT_TRUE(NLImageHelper::imageWithImage(QImage(), {20, 20}).isNull());
  EXPECT_TRUE(NLImageHelper::imageWithImage(clear, {0, 20}).isNull());
  EXPECT_TRUE(NLImageHelper::imageWithImage(clear, {20, -1}).isNull());
}

TEST(ImageHelpers, Base64RoundTripIsPNGWithoutLineBreaksAndSkipsForeignCharacters) {
  QImage src = quadrants(30, 20);
  src.setPixel(0, 0, qRgba(0, 0, 0, 0));
  const QString text = NLImageHelper::encodeToBase64String(src);
  ASSERT_FALSE(text.isEmpty());
  EXPECT_FALSE(text.contains('\n'));
  EXPECT_TRUE(QByteArray::fromBase64(text.toLatin1()).startsWith("\x89PNG"));

  QString noisy = text;
  // Inserting from the end backwards keeps each earlier index valid; odd positions get a line
  // break, even ones a space and an asterisk, and decoding must skip all of them.
  for (int i = noisy.size() - 1; i > 0; i -= 17) noisy.insert(i, i % 2 ? "\n" : " *");
  for (const QString& t : {text, noisy}) {
    QImage back = NLImageHelper::decodeBase64ToImage(t);
    ASSERT_EQ(back.size(), src.size());
    EXPECT_EQ(back.pixel(29, 19), src.pixel(29, 19));
    EXPECT_EQ(qAlpha(back.pixel(0, 0)), 0);
  }
  EXPECT_TRUE(NLImageHelper::encodeToBase64String(QImage()).isEmpty());
  // Valid Base64 whose bytes are not an image decodes to a null image, not an error.
  EXPECT_TRUE(NLImageHelper::decodeBase64ToImage("bm90IGFuIGltYWdl").isNull());
}

TEST_F(GuiTest, ImageFromViewRendersAHiddenViewAndLeavesItHidden) {
  QWidget parent;
  parent.resize(200, 100);
  auto* label = new QLabel(&parent);
  label->setGeometry(0, 0, 80, 40);
  label->setAutoFillBackground(true);
  label->setStyleSheet("background: rgb(0, 128, 255);");
  parent.show();
  label->hide();
  // The shot is in device pixels, so its size is the label's 80 x 40 times the device pixel ratio,
  // and rendering it must leave the label hidden.
  QImage shot = NLImageHelper::imageFromView(label);
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), QSize(80, 40) * shot.devicePixelRatio());
  EXPECT_EQ(shot.pixel(40, 20), qRgb(0, 128, 255));
  EXPECT_TRUE(label->isHidden());

  // With a target size the result is cropped and scaled to exactly 20 x 20, whatever the pixel
  // ratio.
  QImage fitted = NLImageHelper::imageFromView(label, {20, 20});
  EXPECT_EQ(fitted.size(), QSize(20, 20));
  EXPECT_TRUE(label->isHidden());
}

TEST_F(GuiTest, SaveAsPNGFileWritesWholeFilesOnly) {
  const auto dir = root().path();
  const QString path = QString::fromStdString((dir / "avatar.png").string());
  QFile old(path);
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("old contents");
  old.close();

  // The first save replaces the old contents with a readable 16 x 16 PNG.
  ASSERT_TRUE(NLImageHelper::saveAsPNGFile(quadrants(16, 16), path));
  QImage back(path);
  EXPECT_EQ(back.size(), QSize(16, 16));
  // Nothing to write, or nowhere to write it: the old file stays as it was.
  EXPECT_FALSE(NLImageHelper::saveAsPNGFile(QImage(), path));
  EXPECT_FALSE(
      NLImageHelper::saveAsPNGFile(quadrants(4, 4), QString::fromStdString((dir / "missing" / "x.png").string())));
  EXPECT_EQ(QImage(path).size(), QSize(16, 16));
  // Only avatar.png may remain: a failed save leaves no partial or temporary file beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"avatar.png"});
}

TEST(ImageHelpers, ImageContextsNestAndKeepAlphaAtAnyScale) {
  for (qreal scale : {1.0, 2.0, 1.5}) {
    SCOPED_TRACE(scale);
    QPainter* outer = NLImageHelper::beginImageContextWithSize({10, 10}, scale);
    ASSERT_NE(outer, nullptr);
    outer->fillRect(0, 0, 5, 5, Qt::red);
    // Contexts form a stack: beginning the inner one makes it current, and ending it returns its
    // image and makes the outer one current again.
    QPainter* inner = NLImageHelper::beginImageContextWithSize({4, 4}, 1.0);
    EXPECT_EQ(NLImageHelper::currentImageContext(), inner);
    QImage innerImage = NLImageHelper::endImageContext();
    EXPECT_EQ(innerImage.size(), QSize(4, 4));
    EXPECT_EQ(NLImageHelper::currentImageContext(), outer);
    QImage snapshot = NLImageHelper::imageWithCGContextRef(outer);
    QImage image = NLImageHelper::endImageContext();
    // The pixel size is the size times the scale, truncated: 10 at scale 1.5 gives 15 x 15, and a
    // fill at (0, 0) in points still covers pixel (0, 0).
    EXPECT_EQ(image.size(), QSize(int(10 * scale), int(10 * scale)));
    EXPECT_EQ(snapshot.size(), image.size());
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
    // The untouched part stays transparent instead of turning black.
    EXPECT_EQ(qAlpha(image.pixel(image.width() - 1, image.height() - 1)), 0);
  }
  // Once every context is ended the stack is empty: ending again returns a null image, as does a
  // snapshot of a null painter.
  EXPECT_EQ(NLImageHelper::currentImageContext(), nullptr);
  EXPECT_TRUE(NLImageHelper::endImageContext().isNull());
  EXPECT_TRUE(NLImageHelper::imageWithCGContextRef(nullptr).isNull());
}
