/*
 * Reads and writes widget geometry as NLRect values: each frame operation takes the widget's
 * current geometry, lets the matching NLFrame function compute the new rectangle and writes it
 * back through setFrame, so every change passes through fixFrame and the same conversion to whole
 * pixels. A null widget is ignored by every setter. Constraint updates act only on dimensions
 * fixed by equal minimum and maximum, and the label helper forces plain text.
 */
#include "NLUtility/ui/NLViewHelper.h"

#include <algorithm>
#include <cmath>

#include <QLabel>

namespace {

// Shared path for the single-value operations: passing the NLFrame function as a pointer keeps
// each wrapper to one line.
void apply(QWidget* view, NLRect (*op)(const NLRect&, double), double value) {
  if (view) NLViewHelper::setFrame(view, op(NLViewHelper::frame(view), value));
}

}  // namespace

bool NLViewHelper::updateConstraintValue(QWidget* view, double value, NLLayoutAttribute attribute) {
  if (!view) return false;
  // Whatever fixFrameDim returns, anything under 1 becomes 1, so a value of 0 still leaves a
  // one-pixel line.
  const int v = std::max(1, static_cast<int>(NLFrame::fixFrameDim(value)));
  // Any attribute other than Width takes the height branch.
  if (attribute == NLLayoutAttribute::Width) {
    // A width a layout may still stretch (minimum below maximum) is left alone and reported as
    // false.
    if (view->minimumWidth() != view->maximumWidth()) return false;
    view->setFixedWidth(v);
  } else {
    if (view->minimumHeight() != view->maximumHeight()) return false;
    view->setFixedHeight(v);
  }
  return true;
}

bool NLViewHelper::updateConstraintWidthValue(QWidget* view, double value) {
  return updateConstraintValue(view, value, NLLayoutAttribute::Width);
}

bool NLViewHelper::updateConstraintHeightValue(QWidget* view, double value) {
  return updateConstraintValue(view, value, NLLayoutAttribute::Height);
}

NLRect NLViewHelper::frame(const QWidget* view) {
  // A null widget reads as a default-constructed rectangle, which framePrint then prints.
  if (!view) return {};
  const QRect g = view->geometry();
  return {double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

void NLViewHelper::setFrame(QWidget* view, const NLRect& f) {
  if (!view) return;
  const NLRect r = NLFrame::fixFrame(f);
  // Negative widths or heights are clamped to 0 before conversion, as widget sizes cannot be
  // negative.
  view->setGeometry(int(r.x), int(r.y), int(std::max(0.0, r.width)), int(std::max(0.0, r.height)));
}

void NLViewHelper::frameResizeToSize(QWidget* view, NLSize size) {
  if (view) setFrame(view, NLFrame::frameResizeToSize(frame(view), size));
}
// The two-value forms call NLFrame directly, since apply passes only one value.
void NLViewHelper::frameResizeToWidthHeight(QWidget* view, double width, double height) {
  if (view) setFrame(view, NLFrame::frameResizeToWidthHeight(frame(view), width, height));
}
void NLViewHelper::frameResizeToWidth(QWidget* view, double width) { apply(view, NLFrame::frameResizeToWidth, width); }
void NLViewHelper::frameResizeToHeight(QWidget* view, double height) {
  apply(view, NLFrame::frameResizeToHeight, height);
}
void NLViewHelper::frameResizeByDelta(QWidget* view, NLSize delta) {
  if (view) setFrame(view, NLFrame::frameResizeByDelta(frame(view), delta));
}
void NLViewHelper::frameResizeByWidthDeltaHeightDelta(QWidget* view, double widthDelta, double heightDelta) {
  if (view) setFrame(view, NLFrame::frameResizeByWidthDeltaHeightDelta(frame(view), widthDelta, heightDelta));
}
void NLViewHelper::frameResizeByWidthDelta(QWidget* view, double widthDelta) {
  apply(view, NLFrame::frameResizeByWidthDelta, widthDelta);
}
void NLViewHelper::frameResizeByHeightDelta(QWidget* view, double heightDelta) {
  apply(view, NLFrame::frameResizeByHeightDelta, heightDelta);
}
void NLViewHelper::frameMoveToPosition(QWidget* view, NLPoint position) {
  if (view) setFrame(view, NLFrame::frameMoveToPosition(frame(view), position));
}
void NLViewHelper::frameMoveToXY(QWidget* view, double x, double y) {
  if (view) setFrame(view, NLFrame::frameMoveToXY(frame(view), x, y));
}
void NLViewHelper::frameMoveToX(QWidget* view, double x) { apply(view, NLFrame::frameMoveToX, x); }
void NLViewHelper::frameMoveToY(QWidget* view, double y) { apply(view, NLFrame::frameMoveToY, y); }
void NLViewHelper::frameMoveByDelta(QWidget* view, NLPoint delta) {
  if (view) setFrame(view, NLFrame::frameMoveByDelta(frame(view), delta));
}
void NLViewHelper::frameMoveByXDeltaYDelta(QWidget* view, double xDelta, double yDelta) {
  if (view) setFrame(view, NLFrame::frameMoveByXDeltaYDelta(frame(view), xDelta, yDelta));
}
void NLViewHelper::frameMoveByXDelta(QWidget* view, double xDelta) { apply(view, NLFrame::frameMoveByXDelta, xDelta); }
void NLViewHelper::frameMoveByYDelta(QWidget* view, double yDelta) { apply(view, NLFrame::frameMoveByYDelta, yDelta); }
void NLViewHelper::frameCenterInFrame(QWidget* view, const NLRect& outer) {
  if (view) setFrame(view, NLFrame::frameCenterInFrame(frame(view), outer));
}
void NLViewHelper::frameCenterHorizontallyInFrame(QWidget* view, const NLRect& outer) {
  if (view) setFrame(view, NLFrame::frameCenterHorizontallyInFrame(frame(view), outer));
}
void NLViewHelper::frameCenterVerticallyInFrame(QWidget* view, const NLRect& outer) {
  if (view) setFrame(view, NLFrame::frameCenterVerticallyInFrame(frame(view), outer));
}
void NLViewHelper::frameFix(QWidget* view) {
  if (view) setFrame(view, NLFrame::fixFrame(frame(view)));
}

namespace {

// The parent's area in the child's coordinates: its own rectangle at 0, 0.
// Its frame would place the child off by the parent's own position.
std::optional<NLRect> parentBounds(const QWidget* view) {
  if (!view || !view->parentWidget()) return std::nullopt;
  const QRect r = view->parentWidget()->rect();
  return NLRect{0, 0, double(r.width()), double(r.height())};
}

}  // namespace

void NLViewHelper::frameCenterInParent(QWidget* view) {
  // For a parent at (30, 40) sized 200 by 100 the outer rectangle is {0, 0, 200, 100}; a widget
  // without a parent stays where it is.
  if (auto outer = parentBounds(view)) frameCenterInFrame(view, *outer);
}
void NLViewHelper::frameCenterHorizontallyInParent(QWidget* view) {
  if (auto outer = parentBounds(view)) frameCenterHorizontallyInFrame(view, *outer);
}
void NLViewHelper::frameCenterVerticallyInParent(QWidget* view) {
  if (auto outer = parentBounds(view)) frameCenterVerticallyInFrame(view, *outer);
}

void NLViewHelper::framePrintWithLabel(const QWidget* view, const std::string& label) {
  NLFrame::printFrame(frame(view), label);
}
void NLViewHelper::framePrint(const QWidget* view) { NLFrame::printFrame(frame(view)); }

void NLLabelHelper::setText(QLabel* label, const std::optional<QString>& text, const QString& defaultText) {
  if (!label) return;
  // Setting the format explicitly overrides QLabel's default of guessing rich text from the
  // string's content.
  label->setTextFormat(Qt::PlainText);
  label->setText(text && !text->isEmpty() ? *text : defaultText);
}
