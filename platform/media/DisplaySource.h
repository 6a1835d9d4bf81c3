// What a screen grabber reads from: the display's current picture as 32-bit
// B, G, R, X rows (the fourth byte is padding and may hold anything). The X11
// root window in the product, a synthetic surface in tests. A source is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Backends.h"

namespace kv::media {

// A frame inside a source's own memory: valid until the source's next grab
// or its end.
struct FrameView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next
  bool empty() const { return !data || width <= 0 || height <= 0; }
  const uint8_t* pixel(int x, int y) const { return data + static_cast<size_t>(y) * stride + x * 4; }
};

// Which rows of a grab may differ from the source's previous grab.
struct FrameChange {
  bool whole = true;  // anything may have changed (a first grab, a new size, a source that cannot tell)
  int top = 0;        // else rows [top, bottom); none when top >= bottom
  int bottom = 0;
  bool none() const { return !whole && top >= bottom; }
};

class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  // The display's size in pixels now; false when it cannot be read.
  virtual bool size(int* width, int* height) = 0;
  // Grabs what the display shows now. False when this frame failed; a
  // source that can recover (a display that changed size) does so for the
  // next frame.
  virtual bool grab(FrameView* frame) = 0;
  // As grab, and tells which rows changed since the previous grab (of
  // either kind): the frame still shows the whole screen, its other rows as
  // they were. By default everything counts as changed.
  virtual bool grabChanges(FrameView* frame, FrameChange* change) {
    *change = FrameChange{};
    return grab(frame);
  }

  using Factory = std::function<std::shared_ptr<DisplaySource>()>;
  // A new source from the factory in factorySlot(), by default the X11 root
  // window of $DISPLAY; nullptr when there is no display.
  static std::shared_ptr<DisplaySource> open();
  // "media.display-source": empty (X11) unless a test puts in a synthetic
  // surface.
  static foundation::Backends::Slot<Factory>& factorySlot();
};

// The platform version that decides whether the frame-buffer path may turn
// frames: "8.0" unless a test overrides "media.system-version".
std::string systemVersion();
foundation::Backends::Slot<std::string>& systemVersionSlot();
// The version read as a number the way the platform's string-to-number
// does: the leading decimal number, 0 when there is none ("8.1.2" -> 8.1).
double systemVersionNumber();

}  // namespace kv::media
