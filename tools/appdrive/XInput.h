// Real input on the X display, as a person gives it: the XTest extension
// moves the pointer, presses buttons and keys, and the server delivers the
// events to whichever window is under the pointer or has the focus, window
// manager and popup grabs included. Also reads pixels back from the screen.
// Coordinates are the screen's own pixels. Kept free of Qt so that Xlib's
// macros stay out of Qt's headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::appdrive {

class XInput {
 public:
  // Opens its own connection to the display in $DISPLAY; ok() says whether
  // it and the XTest extension are there (why() tells what is missing).
  XInput();
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& why() const { return why_; }

  void moveTo(int x, int y);
  void buttonDown(int button = 1);
  void buttonUp(int button = 1);
  // A key by its X name ("Return", "Escape", "Left"...), with modifiers held
  // ("Alt_L", "Shift_L"...); false when the name has no key on this keyboard.
  bool key(const std::string& keysymName, const std::vector<std::string>& modifiers = {});

  // The pixels of a screen rectangle as 0xRRGGBB values, row by row; empty
  // when the rectangle cannot be read.
  std::vector<uint32_t> screenPixels(int x, int y, int width, int height);

 private:
  void flush();
  void* display_ = nullptr;
  std::string why_;
};

}  // namespace kv::appdrive
