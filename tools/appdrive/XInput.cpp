/*
 * Opens its own Xlib connection and uses the XTest extension to fake pointer motion, button
 * presses and key presses, then reads screen rectangles back as 0xRRGGBB values. The constructor
 * keeps the connection only when XTest answers. Every later method checks for a connection first
 * and does nothing, or returns false or empty, without one. Each input call ends with an XSync, so
 * the server has handled the event before the caller starts waiting on the screen.
 */
#include "tools/appdrive/XInput.h"

#include <algorithm>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace kv::appdrive {

namespace {
// The header holds the connection as void* so that Xlib's types stay out of it; this casts it
// back.
Display* dpy(void* d) { return static_cast<Display*>(d); }
}  // namespace

XInput::XInput() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    why_ = "no X display answers";
    return;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    why_ = "the X display has no XTest extension";
    // The connection is closed here and display_ stays null, so ok() reports false and the
    // destructor has nothing to close.
    XCloseDisplay(d);
    return;
  }
  display_ = d;
}

XInput::~XInput() {
  if (display_) XCloseDisplay(dpy(display_));
}

void XInput::flush() {
  if (display_) XSync(dpy(display_), False);
}

void XInput::moveTo(int x, int y) {
  if (!display_) return;
  // Screen -1 makes XTest use the screen the pointer is already on.
  XTestFakeMotionEvent(dpy(display_), -1, x, y, CurrentTime);
  flush();
}

void XInput::buttonDown(int button) {
  if (!display_) return;
  XTestFakeButtonEvent(dpy(display_), static_cast<unsigned>(button), True, CurrentTime);
  flush();
}

void XInput::buttonUp(int button) {
  if (!display_) return;
  XTestFakeButtonEvent(dpy(display_), static_cast<unsigned>(button), False, CurrentTime);
  flush();
}

bool XInput::key(const std::string& keysymName, const std::vector<std::string>& modifiers) {
  if (!display_) return false;
  Display* d = dpy(display_);
  auto code = [d](const std::string& name) -> KeyCode {
    const KeySym sym = XStringToKeysym(name.c_str());
    // An unknown name and a name with no key on this keyboard both give 0, which the caller treats
    // as failure.
    return sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  };
  const KeyCode main = code(keysymName);
  if (!main) return false;
  std::vector<KeyCode> held;
  for (const auto& m : modifiers) {
    const KeyCode c = code(m);
    // The method returns before any key goes down, so no modifier is left held.
    if (!c) return false;
    held.push_back(c);
  }
  for (KeyCode c : held) XTestFakeKeyEvent(d, c, True, CurrentTime);
  XTestFakeKeyEvent(d, main, True, CurrentTime);
  XTestFakeKeyEvent(d, main, False, CurrentTime);
  // Modifiers are released in the reverse order of pressing.
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  flush();
  return true;
}

std::vector<uint32_t> XInput::screenPixels(int x, int y, int width, int height) {
  std::vector<uint32_t> out;
  if (!display_ || width <= 0 || height <= 0) return out;
  Display* d = dpy(display_);
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, root, &attributes)) return out;
  // Only what lies on the screen can be read.
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  // The rectangle is clipped to the root window: x -10 with width 30 reads columns 0 to 19.
  const int x1 = std::min(attributes.width, x + width), y1 = std::min(attributes.height, y + height);
  if (x1 <= x0 || y1 <= y0) return out;
  XImage* image =
      XGetImage(d, root, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (!image) return out;
  out.reserve(static_cast<size_t>((x1 - x0) * (y1 - y0)));
  for (int j = 0; j < y1 - y0; ++j)
    for (int i = 0; i < x1 - x0; ++i) {
      const unsigned long p = XGetPixel(image, i, j);
      // Each channel is scaled by its mask. With red mask 0xFF0000, 0x800000 becomes 128. A zero
      // mask divides by 1 instead.
      const uint32_t r = static_cast<uint32_t>((p & image->red_mask) * 255 / (image->red_mask ? image->red_mask : 1));
      const uint32_t g =
          static_cast<uint32_t>((p & image->green_mask) * 255 / (image->green_mask ? image->green_mask : 1));
      const uint32_t b =
          static_cast<uint32_t>((p & image->blue_mask) * 255 / (image->blue_mask ? image->blue_mask : 1));
      out.push_back((r << 16) | (g << 8) | b);
    }
  XDestroyImage(image);
  return out;
}

}  // namespace kv::appdrive
