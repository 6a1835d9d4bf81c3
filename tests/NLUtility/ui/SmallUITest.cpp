/*
 * Exercises the small widgets on real Qt objects with the event loop pumped: ripple rings and
 * their pacing timer, action sheets that keep themselves alive while shown and run handlers by
 * type, pass-through views that accept only points on visible, enabled, opaque, mouse-accepting
 * children, segmented controls, RGB and RGBA bitmap conversion with its size checks, and font
 * names derived from selector names. Each test builds and destroys its own widgets on the shared
 * GuiTest fixture, and timing checks use bounds rather than exact counts.
 */
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>
#include <gtest/gtest.h>

#include "NLUtility/ui/NLImageBitmap.h"
#include "NLUtility/ui/NLPassthroughView.h"
#include "NLUtility/ui/NLRippleView.h"
#include "NLUtility/ui/NLSegmentedControl.h"
#include "NLUtility/ui/NTNamedFonts.h"
#include "NLUtility/ui/RSActionSheet.h"
#include "tests/support/qt/GuiTest.h"

namespace {

using namespace std::chrono_literals;
using kv::test::findByName;
using kv::test::qtPump;
using kv::test::qtWaitUntil;

class SmallUITest : public kv::test::GuiTest {};

// ---------------------------------------------------------------- ripple

TEST_F(SmallUITest, RippleDefaultsFollowTheFrame) {
  // A 100 x 60 frame gives a corner radius of half the height, 30, a ripple radius equal to the
  // width, 100, and a ring scale of their ratio, 100 / 30.
  NLRippleView ripple(QRect(10, 10, 100, 60));
  EXPECT_DOUBLE_EQ(ripple.cornerRadius(), 30.0);
  EXPECT_FLOAT_EQ(ripple.rippleRadius(), 100.0f);
  EXPECT_FLOAT_EQ(ripple.ringScale(), 100.0f / 30.0f);
  EXPECT_FLOAT_EQ(ripple.interval(), 0.4f);
  EXPECT_FALSE(ripple.started());
  EXPECT_NEAR(ripple.rippleColor().redF(), 0.8, 0.01);
  EXPECT_NEAR(ripple.rippleColor().alphaF(), 0.8, 0.01);
  // The ring scale follows the radius: after the radius changes to 40 it reads 40 / 30 with no
  // further call.
  ripple.setRippleRadius(40);
  EXPECT_FLOAT_EQ(ripple.ringScale(), 40.0f / 30.0f);
}

TEST_F(SmallUITest, RippleStartIsIdempotentStopEndsRingsAndRingsAreReleased) {
  QWidget host;
  auto* ripple = new NLRippleView(QRect(0, 0, 120, 60), &host);
  host.show();
  ripple->setInterval(0.1f);
  ripple->start();
  ripple->start();  // a second start adds neither a ring nor a second pacing loop
  EXPECT_TRUE(ripple->started());
  // The first start adds one ring at once, which is why added begins at 1.
  EXPECT_EQ(ripple->ringCount(), 1);
  int most = 0;
  int added = 1;
  int last = 1;
  QElapsedTimer clock;
  clock.start();
  // Only rises in the count are added; removals are ignored, so a ring that comes and goes within
  // one 5 ms pump is missed and added is a lower bound.
  while (clock.elapsed() < 1000) {
    qtPump(5ms);
    const int now = ripple->ringCount();
    if (now > last) added += now - last;
    last = now;
    most = std::max(most, now);
  }
  // With an interval of 0.1 s and about 1000 ms elapsed, one timer allows at most 2 + 10 = 12
  // rings.
  const qint64 elapsed = clock.elapsed();
  // One timer: at most a ring per interval (plus the first); two loops would double it.
  EXPECT_LE(added, 2 + static_cast<int>(elapsed / 100));
  // At least one ring beyond the first must appear within the second.
  EXPECT_GE(added, 2);

  // Stop, start and stop again: a restart followed by a stop must leave no pacing timer running.
  ripple->stop();
  ripple->start();
  ripple->stop();
  const int afterStop = ripple->ringCount();
  qtPump(300ms);
  EXPECT_LE(ripple->ringCount(), afterStop);  // no ring after stop
  EXPECT_FALSE(ripple->started());
  // Every ring goes when its five-second animation ends.
  ASSERT_TRUE(qtWaitUntil([&] { return ripple->ringCount() == 0; }, 30s));
  // Each ring's animation object is a child of the ripple and must be gone as well, not only the
  // ring count.
  EXPECT_TRUE(qtWaitUntil([&] { return ripple->findChildren<QVariantAnimation*>().isEmpty(); }));
}

// ---------------------------------------------------------------- action sheet

struct SheetCase {
  const char* name;
  // Handler type: in the cases below a click on Save runs its handler for every type, while
  // dismissal runs the cancel handler for types 1 and 2 only.
  uint64_t type;
  bool clickSave;  // else dismissSheetAnimated
  // Handler names in the order they ran, compared as a whole so an extra handler fails the case.
  std::vector<std::string> expected;
};

TEST_F(SmallUITest, ActionSheetRunsHandlersByTypeAndKeepsItselfAliveWhileShown) {
  QWidget window;
  window.resize(300, 200);
  window.show();
  const std::vector<SheetCase> cases = {
      {"type 0, click", 0, true, {"save"}},        {"type 1, click", 1, true, {"save"}},
      {"type 2, click", 2, true, {"save"}},        {"type 0, dismissed", 0, false, {}},
      {"type 1, dismissed", 1, false, {"cancel"}}, {"type 2, dismissed", 2, false, {"cancel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    // Only this weak reference outlives the block below, so its expiry shows when the sheet has
    // released itself.
    std::weak_ptr<RSActionSheet> weak;
    {
      auto sheet = RSActionSheet::initWithTitle("Recording");
      weak = sheet;
      sheet->setButtonHandlerType(c.type);
      // Indices follow the order of adding, whatever the button kind, and a null handler still
      // takes an index.
      EXPECT_EQ(sheet->addButtonWithTitle("Save to Videos", [&] { ran.push_back("save"); }), 0);
      EXPECT_EQ(sheet->addButtonWithTitle("No handler", nullptr), 1);
      EXPECT_EQ(sheet->addDestructiveButtonWithTitle("Delete", [&] { ran.push_back("delete"); }), 2);
      EXPECT_EQ(sheet->addCancelButtonWithTitle("Cancel", [&] { ran.push_back("cancel"); }), 3);
      sheet->showFromRect(QRect(10, 10, 50, 20), &window, true);
      EXPECT_TRUE(sheet->isVisible());
    }
    // The caller's reference is gone; the showing keeps the sheet.
    ASSERT_FALSE(weak.expired());
    auto* menu = findByName<QMenu>("actionSheet");
    ASSERT_TRUE(menu);
    if (c.clickSave) {
      ASSERT_TRUE(qtWaitUntil([&] { return menu->isVisible(); }));
      ASSERT_TRUE(kv::test::clickMenuAction(menu, "Save to Videos"));
    } else {
      weak.lock()->dismissSheetAnimated(true);
    }
    // Either path must end with the sheet released, and the handlers are compared only after that.
    ASSERT_TRUE(qtWaitUntil([&] { return weak.expired(); }));
    EXPECT_EQ(ran, c.expected);
  }

  // A button without a handler does nothing; a sheet never shown is simply dropped.
  std::vector<std::string> ran;
  auto sheet = RSActionSheet::init();
  sheet->addButtonWithTitle("No handler", nullptr);
  // Index 0 has no handler and index 7 is out of range; both calls must return without effect.
  sheet->invokeHandlerForButtonAtIndex(0);
  sheet->invokeHandlerForButtonAtIndex(7);
  QPointer<kv::qt::ActionSheet> inner = sheet->actionSheet();
  // Dropping the last reference to a sheet never shown deletes its inner ActionSheet, which the
  // guarded pointer observes.
  sheet.reset();
  EXPECT_TRUE(inner.isNull());
}

// ---------------------------------------------------------------- pass-through

struct PassCase {
  const char* name;
  std::function<void(QWidget*)> spoil;  // makes the child not count
};

TEST_F(SmallUITest, PassthroughViewTakesOnlyPointsOnVisibleInteractiveChildren) {
  {
    // With no children no point counts as inside, and the view becomes transparent to the mouse,
    // checked after pumping events.
    NLPassthroughView empty;
    empty.resize(100, 100);
    EXPECT_FALSE(empty.pointInside(QPoint(50, 50)));
    qtPump(10ms);
    EXPECT_TRUE(empty.testAttribute(Qt::WA_TransparentForMouseEvents));
  }
  const std::vector<PassCase> cases = {
      {"visible", nullptr},
      {"hidden", [](QWidget* w) { w->hide(); }},
      {"disabled", [](QWidget* w) { w->setEnabled(false); }},
      {"faded out",
       [](QWidget* w) {
         auto* e = new QGraphicsOpacityEffect(w);
         e->setOpacity(0);
         w->setGraphicsEffect(e);
       }},
      {"transparent for the mouse", [](QWidget* w) { w->setAttribute(Qt::WA_TransparentForMouseEvents); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NLPassthroughView view;
    view.resize(200, 100);
    auto* child = new QPushButton("Go", &view);
    child->setGeometry(10, 10, 50, 30);
    view.show();
    // Each spoil is applied after showing, so the view must follow a change, not only its first
    // state.
    if (c.spoil) c.spoil(child);
    qtPump(10ms);
    // A child counts only when untouched; any spoil makes the covered point fall through and the
    // whole view mouse-transparent.
    const bool counts = !c.spoil;
    EXPECT_EQ(view.pointInside(QPoint(20, 20)), counts);
    EXPECT_FALSE(view.pointInside(QPoint(150, 80)));
    EXPECT_EQ(view.testAttribute(Qt::WA_TransparentForMouseEvents), !counts);
  }
}

TEST_F(SmallUITest, ClicksOutsideThePassthroughChildrenReachTheViewBehind) {
  QWidget window;
  window.resize(300, 200);
  auto* behind = new QPushButton("Behind", &window);
  behind->setGeometry(0, 0, 300, 200);
  auto* overlay = new NLPassthroughView(&window);
  overlay->setGeometry(0, 0, 300, 200);
  auto* front = new QPushButton("Front", overlay);
  front->setGeometry(200, 150, 80, 30);
  int behindClicks = 0, frontClicks = 0;
  QObject::connect(behind, &QPushButton::clicked, [&] { ++behindClicks; });
  QObject::connect(front, &QPushButton::clicked, [&] { ++frontClicks; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  qtPump(20ms);
  // Through the window, so Qt picks the widget under the point.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(240, 165));
  EXPECT_EQ(behindClicks, 1);
  EXPECT_EQ(frontClicks, 1);
  // A child moved after the fact is followed.
  front->move(10, 10);
  qtPump(20ms);
  // After the move Front spans 10..90 by 10..40, so (240, 165) now reaches Behind and (20, 20)
  // hits Front.
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(240, 165));
  QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(behindClicks, 2);
  EXPECT_EQ(frontClicks, 2);
}

TEST_F(SmallUITest, PassthroughTableSkipsItsRowsAndClipViewAsksChildrenFrontFirst) {
  NLPassthroughTableView table;
  QStandardItemModel model(3, 2);
  table.setModel(&model);
  table.resize(300, 200);
  table.show();
  qtPump(20ms);
  const QPoint inRows = table.viewport()->geometry().center();
  // Points over the table rows fall through, while the header still takes them.
  EXPECT_FALSE(table.pointInside(inRows));
  const QRect header = table.horizontalHeader()->geometry();
  EXPECT_TRUE(table.pointInside(header.center()));

  NLClipTouchView clip;
  clip.resize(200, 200);
  auto* back = new QWidget(&clip);
  back->setGeometry(0, 0, 100, 100);
  auto* front = new QWidget(&clip);
  front->setGeometry(50, 50, 100, 100);
  clip.show();
  // Front was added later and overlaps Back over 50..100, so the shared point (75, 75) goes to
  // Front and (25, 25), on Back alone, to Back.
  EXPECT_EQ(clip.hitTest(QPoint(75, 75)), front);
  EXPECT_EQ(clip.hitTest(QPoint(25, 25)), back);
  EXPECT_EQ(clip.hitTest(QPoint(190, 10)), nullptr);  // never the view itself
  clip.setClipsToBounds(true);
  // With clipping on, the same point yields no child and the view becomes mouse-transparent.
  EXPECT_EQ(clip.hitTest(QPoint(75, 75)), nullptr);
  EXPECT_TRUE(clip.testAttribute(Qt::WA_TransparentForMouseEvents));
}

// ---------------------------------------------------------------- segmented control

TEST_F(SmallUITest, SegmentedControlReportsAClickOnTheSelectedSegment) {
  NLSegmentedControl control({"Live", "Local"});
  control.show();
  std::vector<int> reported;
  QObject::connect(&control, &NLSegmentedControl::valueChanged, [&](int i) { reported.push_back(i); });
  // Setting the index in code emits nothing, while every click emits, including clicks on the
  // segment already selected, so 0 and then 1 twice are reported.
  control.setSelectedSegmentIndex(0);  // set in code: not reported
  QTest::mouseClick(control.segmentAt(0), Qt::LeftButton);
  QTest::mouseClick(control.segmentAt(1), Qt::LeftButton);
  QTest::mouseClick(control.segmentAt(1), Qt::LeftButton);
  EXPECT_EQ(reported, std::vector<int>({0, 1, 1}));
  // Inserting at 0 shifts the selected index from 1 to 2 and renames the segments by their new
  // positions.
  control.insertSegmentWithTitle("All", 0);
  EXPECT_EQ(control.selectedSegmentIndex(), 2);
  EXPECT_EQ(control.titleForSegmentAtIndex(0), "All");
  EXPECT_EQ(control.segmentAt(2)->objectName(), "segment2");
}

// ---------------------------------------------------------------- bitmaps

TEST_F(SmallUITest, BitmapsRoundTripAndBadSizesAreRefused) {
  QImage image(3, 2, QImage::Format_RGBA8888);
  image.fill(QColor(255, 0, 0, 255));
  image.setPixelColor(1, 1, QColor(0, 0, 255, 255));
  image.setPixelColor(2, 0, QColor(0, 255, 0, 0));  // transparent: premultiplied to zero
  // 3 x 2 pixels at 4 bytes each make 24 bytes; the transparent green at (2, 0) starts at byte 2 *
  // 4 = 8 and is all zeros once premultiplied.
  const auto bytes = NLImageBitmap::convertUIImageToBitmapRGBA8(image);
  ASSERT_EQ(bytes.size(), 3u * 4 * 2);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), std::vector<uint8_t>({255, 0, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12), std::vector<uint8_t>({0, 0, 0, 0}));
  const QImage back = NLImageBitmap::convertBitmapRGBA8ToUIImage(bytes.data(), bytes.size(), 3, 2);
  ASSERT_FALSE(back.isNull());
  EXPECT_EQ(back.pixelColor(1, 1), QColor(0, 0, 255, 255));
  EXPECT_EQ(back.pixelColor(0, 0), QColor(255, 0, 0, 255));

  // RGB8 rows padded to 11 bytes: the padding is skipped.
  const size_t line = 11;
  std::vector<uint8_t> rgb(line * 2, 0xEE);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      uint8_t* p = rgb.data() + y * line + x * 3;
      p[0] = static_cast<uint8_t>(10 * x);
      p[1] = static_cast<uint8_t>(100 + y);
      p[2] = 7;
    }
  // Pixel (2, 1) starts at 1 * 11 + 2 * 3 = 17 and holds 20, 101, 7; bytes 9 and 10 of each row
  // are padding.
  const QImage padded = NLImageBitmap::convertBitmapRGB8ToUIImage(rgb.data(), rgb.size(), line, 3, 2);
  ASSERT_FALSE(padded.isNull());
  EXPECT_EQ(padded.pixelColor(2, 1), QColor(20, 101, 7));
  rgb.assign(rgb.size(), 1);  // the image owns its pixels
  EXPECT_EQ(padded.pixelColor(2, 1), QColor(20, 101, 7));
  // Without a line size the rows are packed, so 3 * 3 * 2 = 18 bytes suffice.
  const QImage plain = NLImageBitmap::convertBitmapRGB8ToUIImage(rgb.data(), 9 * 2, 3, 2);
  EXPECT_FALSE(plain.isNull());

  struct Refusal {
    const char* name;
    std::function<QImage()> call;
  };
  // Each refusal breaks one rule: line size 8 is below 3 * 3 = 9, 17 and 23 bytes are one short of
  // 18 and 24, and 65536 * 16385 * 4 = 2^32 + 2^18 wraps a 32-bit size.
  const std::vector<Refusal> refusals = {
      {"line size below width * 3",
       [&] { return NLImageBitmap::convertBitmapRGB8ToUIImage(rgb.data(), rgb.size(), 8, 3, 2); }},
      {"RGB8 too few bytes", [&] { return NLImageBitmap::convertBitmapRGB8ToUIImage(rgb.data(), 17, 3, 2); }},
      {"RGBA8 too few bytes", [&] { return NLImageBitmap::convertBitmapRGBA8ToUIImage(bytes.data(), 23, 3, 2); }},
      {"RGBA8 size wraps 32 bits",
       [&] { return NLImageBitmap::convertBitmapRGBA8ToUIImage(bytes.data(), bytes.size(), 65536, 16385); }},
      {"RGB8 huge",
       [&] { return NLImageBitmap::convertBitmapRGB8ToUIImage(rgb.data(), SIZE_MAX, SIZE_MAX / 2, 3, 4); }},
      {"zero width", [&] { return NLImageBitmap::convertBitmapRGBA8ToUIImage(bytes.data(), bytes.size(), 0, 2); }},
      {"negative height", [&] { return NLImageBitmap::convertBitmapRGB8ToUIImage(rgb.data(), rgb.size(), 3, -2); }},
      {"no bytes", [&] { return NLImageBitmap::convertBitmapRGBA8ToUIImage(nullptr, 24, 3, 2); }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.call().isNull());
  }
  EXPECT_TRUE(NLImageBitmap::convertUIImageToBitmapRGBA8(QImage()).empty());
  EXPECT_FALSE(NLImageBitmap::checkedSize(SIZE_MAX / 2, 4, 1).has_value());
  EXPECT_FALSE(NLImageBitmap::checkedSize(1u << 20, 1u << 20, 1u << 20).has_value());
  // 1920 * 4 * 1080 = 8294400 is accepted and returned as the product.
  EXPECT_EQ(NLImageBitmap::checkedSize(1920, 4, 1080), size_t{1920} * 4 * 1080);
}

// ---------------------------------------------------------------- named fonts

TEST_F(SmallUITest, FontSelectorNamesResolveInstalledFonts) {
  // The selector name lowers the first letter, drops the hyphen and appends OfSize:, so
  // Helvetica-Bold becomes helveticaBoldOfSize:.
  EXPECT_EQ(UIFont::selectorNameForFontName("Helvetica-Bold"), "helveticaBoldOfSize:");
  EXPECT_EQ(UIFont::selectorNameForFontName("ArialMT"), "arialMTOfSize:");
  // The font name drops the spaces from the family and adds a hyphen and the style, except for
  // Book, which adds nothing.
  EXPECT_EQ(UIFont::fontNameFor("DejaVu Sans", "Bold"), "DejaVuSans-Bold");
  EXPECT_EQ(UIFont::fontNameFor("DejaVu Sans", "Book"), "DejaVuSans");
  ASSERT_TRUE(UIFont::resolveClassMethod("dejaVuSansBoldOfSize:")) << "DejaVu Sans Bold is installed with Qt";
  EXPECT_EQ(UIFont::fontNameForSelectorName("dejaVuSansBoldOfSize:"), QString("DejaVuSans-Bold"));
  const auto font = UIFont::fontForSelectorName("dejaVuSansBoldOfSize:", 14);
  ASSERT_TRUE(font.has_value());
  EXPECT_EQ(font->family(), "DejaVu Sans");
  EXPECT_TRUE(font->bold());
  EXPECT_EQ(font->pixelSize(), 14);
  // An unknown selector resolves to nothing and yields no font.
  EXPECT_FALSE(UIFont::resolveClassMethod("noSuchFontOfSize:"));
  EXPECT_FALSE(UIFont::fontForSelectorName("noSuchFontOfSize:", 14).has_value());
  EXPECT_FALSE(UIFont::detectCustomFontsShowingAlert());
}

}  // namespace
