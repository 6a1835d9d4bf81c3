// Turning BGRA frames by quarter turns on the CPU.
#pragma once

#include "platform/media/DisplaySource.h"
#include "platform/media/PixelBuffer.h"

namespace kv::media {

// The size of `width` x `height` after a clockwise turn by `degrees`.
void turnedSize(int width, int height, int clockwiseDegrees, int* outWidth, int* outHeight);

// Turns `source` clockwise by 0, 90, 180 or 270 degrees into `target`,
// which keeps its own size: the turned picture starts at its top-left
// corner, what does not fit is cut and what it does not cover is opaque
// black. The fourth byte of every pixel comes out 0xFF. False for other
// angles or an empty source or target.
bool turnBGRA(const FrameView& source, int clockwiseDegrees, PixelBuffer& target);

// Renders turned frames into pixel buffers; a grabber that turns its frames
// holds one.
class TurnContext {
 public:
  bool render(const FrameView& source, int clockwiseDegrees, PixelBuffer& target) const {
    return turnBGRA(source, clockwiseDegrees, target);
  }
};

}  // namespace kv::media
