// Fills the X display's root window with moving, changing pictures at about
// 30 frames a second until killed: bands of colour that scroll, boxes that
// bounce and a ticking counter, so that every frame differs from the last
// in a way an encoder has to work for. With --still it paints the first of
// those pictures and then leaves the screen as it is until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

unsigned long rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r & 255) << 16) | (static_cast<unsigned long>(g & 255) << 8) |
         static_cast<unsigned long>(b & 255);
}

}  // namespace

int main(int argc, char** argv) {
  const bool still = argc > 1 && std::strcmp(argv[1], "--still") == 0;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "kv_xanimate: no display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  const int bands = 48;
  const int boxes = 24;
  for (unsigned frame = 0;; ++frame) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(33);
    // Scrolling diagonal bands of colour over the whole screen.
    const int bandH = h / bands + 1;
    for (int i = 0; i < bands; ++i) {
      const int shift = static_cast<int>((frame * 7 + i * 13) % 256);
      XSetForeground(d, gc, rgb(shift, (i * 5 + frame * 3) % 256, 255 - shift));
      XFillRectangle(d, root, gc, 0, i * bandH, w, bandH);
    }
    // Bouncing boxes with a pattern of their own.
    for (int b = 0; b < boxes; ++b) {
      const int size = 40 + (b * 17) % 160;
      const int span = w - size, spanY = h - size;
      int x = static_cast<int>((frame * (3 + b) + b * 97) % (2 * span));
      int y = static_cast<int>((frame * (2 + b % 5) + b * 61) % (2 * spanY));
      if (x > span) x = 2 * span - x;
      if (y > spanY) y = 2 * spanY - y;
      XSetForeground(d, gc, rgb(b * 37 + frame, 255 - b * 11, (b * 71 + frame * 2)));
      XFillRectangle(d, root, gc, x, y, size, size);
      XSetForeground(d, gc, rgb(255 - b * 9, frame * 5, b * 23));
      for (int s = 0; s < size; s += 8) XDrawLine(d, root, gc, x, y + s, x + size, y + size - s);
    }
    char text[64];
    std::snprintf(text, sizeof text, "frame %u", frame);
    XSetForeground(d, gc, rgb(255, 255, 255));
    XDrawString(d, root, gc, 20, 40, text, static_cast<int>(std::strlen(text)));
    XFlush(d);
    if (still) {
      XSync(d, False);
      for (;;) pause();
    }
    std::this_thread::sleep_until(next);
  }
}
