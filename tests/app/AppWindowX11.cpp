/*
 * Lists a process's visible X11 windows from outside it through a private display connection. It
 * walks the root window's direct children, keeping those whose _NET_WM_PID equals pid and whose
 * map state is viewable. For each it records root-relative position, size and title. With no
 * display, it returns an empty list.
 */
#include "tests/app/AppWindowX11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kv::test {

std::vector<AppWindow> mappedWindowsOf(pid_t pid) {
  std::vector<AppWindow> found;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return found;
  const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      long owner = -1;
      // Only a single 32-bit CARDINAL is accepted; Xlib returns format-32 property data as longs,
      // hence reading a long.
      if (XGetWindowProperty(dpy, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
              Success &&
          data && n == 1 && format == 32)
        owner = *reinterpret_cast<long*>(data);
      if (data) XFree(data);
      XWindowAttributes attributes{};
      if (owner != pid || !XGetWindowAttributes(dpy, children[i], &attributes) || attributes.map_state != IsViewable)
        continue;
      AppWindow w;
      w.id = children[i];
      Window child;
      XTranslateCoordinates(dpy, children[i], root, 0, 0, &w.x, &w.y, &child);
      w.width = attributes.width;
      w.height = attributes.height;
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name) {
        w.title = name;
        XFree(name);
      }
      found.push_back(w);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

}  // namespace kv::test
