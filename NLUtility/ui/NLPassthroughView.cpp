/*
 * Keeps each host widget's input mask equal to the union of its qualifying children's geometries,
 * so clicks elsewhere reach the widgets behind it. NLPassthroughMask filters events on the host
 * and on every widget child. Any change to geometry, visibility, enabled state or the child list
 * schedules one refresh on the next turn of the event loop. The views differ only in which
 * children they skip: none, the table's viewport, or all of them while NLClipTouchView clips.
 * NLClipTouchView also answers hitTest by searching its children front to back.
 */
#include "NLUtility/ui/NLPassthroughView.h"

#include <QChildEvent>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QRegion>
#include <QTimer>

namespace {

// Only an enabled QGraphicsOpacityEffect at opacity 0 counts as faded out; a partial opacity still
// takes input.
bool fadedOut(const QWidget* w) {
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  return effect && effect->isEnabled() && effect->opacity() <= 0.0;
}

}  // namespace

// Children that are windows are excluded, since their geometry is not relative to the host.
bool NLPassthroughTakesInput(const QWidget* child) {
  return child && !child->isHidden() && child->isEnabled() && !child->testAttribute(Qt::WA_TransparentForMouseEvents) &&
         !fadedOut(child) && !child->isWindow();
}

// Children present at construction are watched here; later ones are picked up through ChildAdded.
NLPassthroughMask::NLPassthroughMask(QWidget* host, Skip skip) : QObject(host), host_(host), skip_(std::move(skip)) {
  host->installEventFilter(this);
  for (QObject* child : host->children()) watch(child);
  refresh();
}

void NLPassthroughMask::watch(QObject* child) {
  if (child->isWidgetType()) child->installEventFilter(this);
}

bool NLPassthroughMask::pointInside(const QPoint& point) const {
  for (QObject* o : host_->children()) {
    if (!o->isWidgetType()) continue;
    auto* child = static_cast<QWidget*>(o);
    if (skip_ && skip_(child)) continue;
    // The point is in host coordinates and is mapped into each child before the test.
    if (NLPassthroughTakesInput(child) && child->rect().contains(child->mapFrom(host_, point))) return true;
  }
  return false;
}

void NLPassthroughMask::refresh() {
  pending_ = false;
  QRegion region;
  for (QObject* o : host_->children()) {
    if (!o->isWidgetType()) continue;
    auto* child = static_cast<QWidget*>(o);
    if (skip_ && skip_(child)) continue;
    if (NLPassthroughTakesInput(child)) region += child->geometry();
  }
  // An empty mask would mean "no mask" (take everything): with nothing to
  // take, let every click through instead.
  host_->setAttribute(Qt::WA_TransparentForMouseEvents, region.isEmpty());
  if (region.isEmpty()) host_->clearMask();
  else host_->setMask(region);
}

bool NLPassthroughMask::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded:
      // New widget children get the filter too, so their own moves and visibility changes are
      // seen.
      if (watched == host_) watch(static_cast<QChildEvent*>(event)->child());
      [[fallthrough]];
    case QEvent::ChildRemoved:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::EnabledChange:
      // For the host itself, only changes to its child list and resizes schedule a refresh; its
      // own show, hide, move and enabled changes do not.
      if (watched == host_ && event->type() != QEvent::ChildAdded && event->type() != QEvent::ChildRemoved &&
          event->type() != QEvent::Resize)
        break;
      // Coalesced: a layout pass moves many children at once.
      if (!pending_) {
        pending_ = true;
        // refresh clears pending_ first, so the next change after it runs schedules another
        // refresh.
        QTimer::singleShot(0, this, &NLPassthroughMask::refresh);
      }
      break;
    default: break;
  }
  // Always false: events are only observed, never consumed.
  return false;
}

NLPassthroughView::NLPassthroughView(QWidget* parent) : QWidget(parent), mask_(new NLPassthroughMask(this)) {}

NLPassthroughNavigationBar::NLPassthroughNavigationBar(QWidget* parent)
    : QWidget(parent), mask_(new NLPassthroughMask(this)) {}

NLPassthroughTableView::NLPassthroughTableView(QWidget* parent) : QTableView(parent) {
  // The viewport holds the rows, so it is left out of the mask.
  mask_ = new NLPassthroughMask(this, [this](const QWidget* child) { return child == viewport(); });
}

NLClipTouchView::NLClipTouchView(QWidget* parent) : QWidget(parent) {
  // Clipping takes nothing at all, not even on the children.
  mask_ = new NLPassthroughMask(this, [this](const QWidget*) { return clips_; });
}

void NLClipTouchView::setClipsToBounds(bool clips) {
  clips_ = clips;
  apply();
}

// Refreshes at once rather than waiting for an event, so a change in clipping takes effect
// immediately.
void NLClipTouchView::apply() { mask_->refresh(); }

QWidget* NLClipTouchView::hitTest(const QPoint& point) const {
  if (clips_ || isHidden() || fadedOut(this)) return nullptr;
  const QObjectList& kids = children();
  // Children are searched from last to first, the order in which later siblings are drawn above
  // earlier ones.
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    if (!(*it)->isWidgetType()) continue;
    auto* child = static_cast<QWidget*>(*it);
    if (!NLPassthroughTakesInput(child)) continue;
    const QPoint local = child->mapFrom(this, point);
    if (!child->rect().contains(local)) continue;
    // childAt gives the deepest widget at the point, or null when the child itself is the target.
    QWidget* deepest = child->childAt(local);
    return deepest ? deepest : child;
  }
  return nullptr;
}
