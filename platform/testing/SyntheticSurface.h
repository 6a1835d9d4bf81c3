// A display source for tests: a picture of known pixels that changes with
// every frame, with failures on demand. Its four corner pixels have colours
// of their own; every other pixel (x, y) of frame n (counted from 1) is
// B = x & 0xFF, G = y & 0xFF, R = n & 0xFF, A = 0xFF.
//
// A still surface (setAnimated(false)) keeps its picture between grabs and
// tells grabChanges which rows changeRows painted since the previous grab.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/media/DisplaySource.h"

namespace kv::media {

class SyntheticSurface : public DisplaySource {
 public:
  using Colour = std::array<uint8_t, 4>;                         // B, G, R, A
  static constexpr Colour kTopLeft{0x00, 0x00, 0xFF, 0xFF};      // red
  static constexpr Colour kTopRight{0x00, 0xFF, 0x00, 0xFF};     // green
  static constexpr Colour kBottomLeft{0xFF, 0x00, 0x00, 0xFF};   // blue
  static constexpr Colour kBottomRight{0xFF, 0xFF, 0xFF, 0xFF};  // white

  SyntheticSurface(int width, int height);

  bool size(int* width, int* height) override;
  bool grab(FrameView* frame) override;
  bool grabChanges(FrameView* frame, FrameChange* change) override;

  // The pixel that frame `frame` of a surface of this size holds at (x, y).
  static Colour expectedPixel(int x, int y, int width, int height, uint64_t frame);

  // Frames grabbed so far (failed ones not counted).
  uint64_t frameCount() const { return frames_.load(); }
  // Every grab fails while set.
  void setFailing(bool failing) { failing_.store(failing); }
  // The next n grabs fail.
  void failNext(int n) { failNext_.store(n); }
  // The size cannot be read (as with no display at all) while set.
  void setSizeUnreadable(bool unreadable) { sizeUnreadable_.store(unreadable); }
  // The display changes size: later frames have the new size.
  void resize(int width, int height);
  // False: grabs no longer repaint the picture (it is painted once, as
  // frame 1, if it never was).
  void setAnimated(bool animated);
  // Paints rows [top, bottom) of a still surface as frame `frame`.
  void changeRows(int top, int bottom, uint64_t frame);

 private:
  void paint(uint64_t frame);
  void paintRows(int top, int bottom, uint64_t frame);
  bool grabLocked(FrameView* frame);

  mutable std::mutex mutex_;
  int width_;
  int height_;
  std::vector<uint8_t> pixels_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> failing_{false};
  std::atomic<int> failNext_{0};
  std::atomic<bool> sizeUnreadable_{false};
  bool animated_ = true;
  int paintedWidth_ = 0, paintedHeight_ = 0;  // of the picture in pixels_
  FrameChange pending_;                       // since the previous grab
};

}  // namespace kv::media
