// The broadcast row's ripple seen through the home screen: its rings follow
// the row's real size after layout and after a resize, pulse while a live
// broadcast (started and stopped with the mouse against the stand-in
// service) runs, and stand still once it stops or while the window is hidden.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QTest>

#include "NLUtility/ui/NLRippleView.h"
#include "tests/app/HomeFixture.h"

using namespace std::chrono_literals;

namespace kv::test {
namespace {

// Counts the ripple's paint events.
struct PaintCounter : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

class HomeRippleTest : public HomeFixture {
 protected:
  NLRippleView* ripple() const { return home->ripple(); }
  void clickBroadcastRow() {
    KVHomeCell* row = home->cell(0);
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
  }
  // Radius a third of the row's width, centred on the row's logo, with room
  // for the largest ring.
  void expectFitsTheRow() {
    KVHomeCell* row = home->cell(0);
    ASSERT_TRUE(ripple());
    EXPECT_EQ(ripple()->parentWidget(), row);
    EXPECT_NEAR(ripple()->rippleRadius(), row->width() / 3.0, 0.01);
    const QPointF off = QRectF(ripple()->geometry()).center() - QRectF(row->imageRect()).center();
    EXPECT_LE(off.manhattanLength(), 1.0) << off.x() << "," << off.y();
    EXPECT_GE(ripple()->width(), 2 * ripple()->rippleRadius());
  }
};

TEST_F(HomeRippleTest, TheRingsFollowTheRowsSizeAfterLayoutAndResize) {
  qtPump(50ms);
  // 400 points wide: the row is laid out well after the screen was made.
  expectFitsTheRow();
  EXPECT_GT(ripple()->rippleRadius(), 120.0f);
  nav->resize(700, 560);
  ASSERT_TRUE(qtWaitUntil([&] { return home->cell(0)->width() > 600; }));
  expectFitsTheRow();
  nav->resize(320, 480);
  ASSERT_TRUE(qtWaitUntil([&] { return home->cell(0)->width() < 330; }));
  expectFitsTheRow();
}

TEST_F(HomeRippleTest, TheRingsPulseWhileLiveAndStopWithTheBroadcastOrAHiddenWindow) {
  useSyntheticSources();
  qtPump(50ms);
  ASSERT_TRUE(ripple());
  EXPECT_FALSE(ripple()->animating());
  PaintCounter counter;
  ripple()->installEventFilter(&counter);

  clickBroadcastRow();
  ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(0) == KVHomeActionStateActive; }, 60s)) << rowTitle(0);
  EXPECT_TRUE(ripple()->started());
  EXPECT_TRUE(ripple()->animating());
  qtPump(1200ms);  // several rings in flight
  EXPECT_GE(ripple()->ringCount(), 2);
  saveShot(nav, "home_ripple_live");

  // Frames come at the ripple's own pace, however many rings are in flight.
  counter.paints = 0;
  QElapsedTimer clock;
  clock.start();
  qtPump(1000ms);
  const qint64 elapsed = clock.elapsed();
  EXPECT_GE(counter.paints, 1);
  // Paced by the frame timer, with room for repaints the row itself asks for
  // (the elapsed time); a free-running animation repaints at 60 a second or more.
  EXPECT_LE(counter.paints, 3 + 2 * elapsed / NLRippleView::kFrameMs) << "in " << elapsed << " ms";

  // A hidden window stops the animation; shown again, it goes on.
  nav->hide();
  qtPump(50ms);
  EXPECT_FALSE(ripple()->animating());
  counter.paints = 0;
  qtPump(300ms);
  EXPECT_EQ(counter.paints, 0);
  nav->show();
  ASSERT_TRUE(qtWaitUntil([&] { return ripple()->animating(); }));

  // The stop clears the rings at once: nothing runs on after the broadcast.
  clickBroadcastRow();
  ASSERT_TRUE(qtWaitUntil([&] { return home->actionState(0) == KVHomeActionStateIdle && actions->empty(); }, 60s));
  EXPECT_FALSE(ripple()->started());
  EXPECT_EQ(ripple()->ringCount(), 0);
  EXPECT_FALSE(ripple()->animating());
  // Quiet soon after: half a second without a paint of the ripple within
  // three seconds of the stop (the rings used to run on for five). Other
  // paints of the row (its press effect, the progress indicator's fade)
  // repaint what lies under them, the ripple too, and end before that.
  QElapsedTimer sinceStop;
  sinceStop.start();
  bool quiet = false;
  while (!quiet && sinceStop.elapsed() < 3000) {
    counter.paints = 0;
    qtPump(500ms);
    quiet = counter.paints == 0;
  }
  EXPECT_TRUE(quiet);
  EXPECT_EQ(ripple()->ringCount(), 0);
  saveShot(nav, "home_ripple_stopped");
  ripple()->removeEventFilter(&counter);
}

}  // namespace
}  // namespace kv::test
