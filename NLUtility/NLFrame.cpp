/*
 * Pure helpers that return a copy of a rectangle with its origin or size replaced or shifted,
 * centred in another rectangle, or rounded, plus fixed screen rectangles and a one-line
 * description sent to the system log. No state is kept: each function builds a new NLRect from its
 * arguments.
 */
#include "NLUtility/NLFrame.h"

#include <cmath>
#include <cstdio>

#include "NLUtility/NLSystemLog.h"

NLRect NLFrame::frameResizeToSize(const NLRect& f, NLSize s) { return {f.x, f.y, s.width, s.height}; }
NLRect NLFrame::frameResizeToWidthHeight(const NLRect& f, double w, double h) { return {f.x, f.y, w, h}; }
NLRect NLFrame::frameResizeToWidth(const NLRect& f, double w) { return {f.x, f.y, w, f.height}; }
NLRect NLFrame::frameResizeToHeight(const NLRect& f, double h) { return {f.x, f.y, f.width, h}; }
// Deltas are added to the current size and may be negative; nothing clamps a result below zero.
NLRect NLFrame::frameResizeByDelta(const NLRect& f, NLSize d) {
  return {f.x, f.y, f.width + d.width, f.height + d.height};
}
NLRect NLFrame::frameResizeByWidthDeltaHeightDelta(const NLRect& f, double dw, double dh) {
  return {f.x, f.y, f.width + dw, f.height + dh};
}
NLRect NLFrame::frameResizeByWidthDelta(const NLRect& f, double dw) { return {f.x, f.y, f.width + dw, f.height}; }
NLRect NLFrame::frameResizeByHeightDelta(const NLRect& f, double dh) { return {f.x, f.y, f.width, f.height + dh}; }
NLRect NLFrame::frameMoveToPosition(const NLRect& f, NLPoint p) { return {p.x, p.y, f.width, f.height}; }
NLRect NLFrame::frameMoveToXY(const NLRect& f, double x, double y) { return {x, y, f.width, f.height}; }
NLRect NLFrame::frameMoveToX(const NLRect& f, double x) { return {x, f.y, f.width, f.height}; }
NLRect NLFrame::frameMoveToY(const NLRect& f, double y) { return {f.x, y, f.width, f.height}; }
NLRect NLFrame::frameMoveByDelta(const NLRect& f, NLPoint d) { return {f.x + d.x, f.y + d.y, f.width, f.height}; }
NLRect NLFrame::frameMoveByXDeltaYDelta(const NLRect& f, double dx, double dy) {
  return {f.x + dx, f.y + dy, f.width, f.height};
}
NLRect NLFrame::frameMoveByXDelta(const NLRect& f, double dx) { return {f.x + dx, f.y, f.width, f.height}; }
NLRect NLFrame::frameMoveByYDelta(const NLRect& f, double dy) { return {f.x, f.y + dy, f.width, f.height}; }

NLRect NLFrame::frameCenterInFrame(const NLRect& f, const NLRect& o) {
  // Centring splits the gap evenly: width 100 in a frame at x 10 with width 300 gives x = (300 -
  // 100) * 0.5 + 10 = 110, and a wider f gives a negative offset.
  return {(o.width - f.width) * 0.5 + o.x, (o.height - f.height) * 0.5 + o.y, f.width, f.height};
}
NLRect NLFrame::frameCenterHorizontallyInFrame(const NLRect& f, const NLRect& o) {
  return {(o.width - f.width) * 0.5 + o.x, f.y, f.width, f.height};
}
NLRect NLFrame::frameCenterVerticallyInFrame(const NLRect& f, const NLRect& o) {
  return {f.x, (o.height - f.height) * 0.5 + o.y, f.width, f.height};
}

// NaN becomes 0; other values round half away from zero, e.g. 2.5 to 3 and -2.5 to -3, and
// infinity stays infinite.
double NLFrame::fixFrameDim(double v) { return std::isnan(v) ? 0 : std::round(v); }

NLRect NLFrame::fixFrame(const NLRect& f) {
  return {fixFrameDim(f.x), fixFrameDim(f.y), fixFrameDim(f.width), fixFrameDim(f.height)};
}

NLRect NLFrame::frameIpadLandscape() { return {0, 0, 1024, 768}; }
NLRect NLFrame::frameIpadPortrait() { return {0, 0, 768, 1024}; }
NLRect NLFrame::frameIPhoneLandscape() { return {0, 0, 480, 320}; }
NLRect NLFrame::frameIPhonePortrait() { return {0, 0, 320, 480}; }

// Cuts to a whole number without the undefined cast of NaN or huge values.
static int whole(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  // -2147483647 - 1 is written this way because 2147483648 does not fit in an int.
  if (v <= -2147483648.0) return -2147483647 - 1;
  // In range the cast truncates toward zero, e.g. 12.9 to 12 and -3.7 to -3.
  return static_cast<int>(v);
}

std::string NLFrame::frameDescription(const NLRect& f, const std::string& label) {
  char buf[256];
  // The coordinates print as whole numbers but the ratio uses the raw doubles, so a zero height
  // prints as inf or nan.
  snprintf(buf, sizeof buf, "origin: %dx%d, size: %dx%d, ratio (w/h): %2.2f", whole(f.x), whole(f.y), whole(f.width),
           whole(f.height), f.width / f.height);
  return "Frame: " + label + ", " + buf;
}

void NLFrame::printFrame(const NLRect& f, const std::string& label) { NLSystemLog(frameDescription(f, label)); }
