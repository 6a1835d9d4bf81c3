// Rectangle arithmetic; every operation returns a new rectangle.
#pragma once

#include <string>

// Defaults to (0, 0). The defaulted == compares both coordinates exactly, so a point holding a NaN
// never equals anything, itself included.
struct NLPoint {
  double x = 0;
  double y = 0;
  bool operator==(const NLPoint&) const = default;
};

struct NLSize {
  double width = 0;
  double height = 0;
  bool operator==(const NLSize&) const = default;
};

// Origin and extent in one value; the default is an empty rectangle at (0, 0). == needs all four
// doubles to match exactly, so comparing results of fractional arithmetic is brittle.
struct NLRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const NLRect&) const = default;
};

// Has only static members and no state. Each operation takes its rectangles by const reference and
// returns an NLRect by value, so the caller's rectangle is left alone and results can be fed into
// the next call.
class NLFrame {
 public:
  static NLRect frameResizeToSize(const NLRect& f, NLSize size);
  static NLRect frameResizeToWidthHeight(const NLRect& f, double width, double height);
  static NLRect frameResizeToWidth(const NLRect& f, double width);
  static NLRect frameResizeToHeight(const NLRect& f, double height);
  static NLRect frameResizeByDelta(const NLRect& f, NLSize delta);
  static NLRect frameResizeByWidthDeltaHeightDelta(const NLRect& f, double widthDelta, double heightDelta);
  static NLRect frameResizeByWidthDelta(const NLRect& f, double widthDelta);
  static NLRect frameResizeByHeightDelta(const NLRect& f, double heightDelta);
  static NLRect frameMoveToPosition(const NLRect& f, NLPoint position);
  static NLRect frameMoveToXY(const NLRect& f, double x, double y);
  static NLRect frameMoveToX(const NLRect& f, double x);
  static NLRect frameMoveToY(const NLRect& f, double y);
  static NLRect frameMoveByDelta(const NLRect& f, NLPoint delta);
  static NLRect frameMoveByXDeltaYDelta(const NLRect& f, double xDelta, double yDelta);
  static NLRect frameMoveByXDelta(const NLRect& f, double xDelta);
  static NLRect frameMoveByYDelta(const NLRect& f, double yDelta);
  static NLRect frameCenterInFrame(const NLRect& f, const NLRect& outer);
  static NLRect frameCenterHorizontallyInFrame(const NLRect& f, const NLRect& outer);
  static NLRect frameCenterVerticallyInFrame(const NLRect& f, const NLRect& outer);

  // 0 for not-a-number, else rounded to the nearest whole number, halves away from zero.
  static double fixFrameDim(double value);
  static NLRect fixFrame(const NLRect& f);

  static NLRect frameIpadLandscape();
  static NLRect frameIpadPortrait();
  static NLRect frameIPhoneLandscape();
  static NLRect frameIPhonePortrait();

  // The system-log line "Frame: <label>, origin: XxY, size: WxH, ratio (w/h): R".
  static std::string frameDescription(const NLRect& f, const std::string& label = "");
  static void printFrame(const NLRect& f, const std::string& label = "");
};
