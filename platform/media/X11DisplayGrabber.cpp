/*
 * Captures the X11 root window as 32-bit pixels and hands frames out as views into the grabber's
 * own image memory, valid until the next grab or until the image is dropped. open() sets up error
 * tracking, checks the visual and picks shared memory and XDamage; grab() reads the whole screen
 * through a shared-memory segment or XGetImage, and grabChanges() re-reads only the band of rows
 * that XDamage reports, into the same segment. A process-wide error handler records each display's
 * first X error, and every request sequence clears it before and takes it after an XSync, so
 * errors fail frames instead of ending the process.
 */
#include "platform/media/X11DisplayGrabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/foundation/Log.h"

namespace kv::media {

namespace {

// Xlib has one process-wide error handler whose default ends the process.
// Ours records errors of the displays our grabbers own and hands any other
// display's errors to the handler that was there before.
struct ErrorSlot {
  // Number of grabbers sharing this Display pointer; the slot is erased when it drops to zero.
  int users = 0;
  // Only the first error since the last takeError() is kept; later ones are dropped.
  int error = 0;
};
std::mutex g_errorMutex;
std::map<Display*, ErrorSlot>& errorSlots() {
  // Allocated once and never destroyed, so the handler and destructors can still reach it while
  // the process exits.
  static auto* slots = new std::map<Display*, ErrorSlot>();
  return *slots;
}
XErrorHandler g_previousHandler = nullptr;

// Returning 0 for a watched display makes Xlib carry on after the error.
int onXError(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_errorMutex);
    auto it = errorSlots().find(display);
    if (it != errorSlots().end()) {
      if (it->second.error == 0) it->second.error = event->error_code;
      return 0;
    }
  }
  return g_previousHandler ? g_previousHandler(display, event) : 0;
}

// XInitThreads has to run before any other Xlib call to make Xlib usable from several threads,
// which is why open() calls this before XOpenDisplay.
void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    g_previousHandler = XSetErrorHandler(onXError);
  });
}

// Watching resets the recorded error, so a new grabber never sees an error left from an earlier
// one on the same display.
void watchErrors(Display* display) {
  std::lock_guard lock(g_errorMutex);
  ErrorSlot& slot = errorSlots()[display];
  ++slot.users;
  slot.error = 0;
}

void unwatchErrors(Display* display) {
  std::lock_guard lock(g_errorMutex);
  auto it = errorSlots().find(display);
  if (it != errorSlots().end() && --it->second.users <= 0) errorSlots().erase(it);
}

// Reads and clears: callers call it before a request to drop stale errors and after XSync to get
// that request's own error.
int takeError(Display* display) {
  std::lock_guard lock(g_errorMutex);
  auto it = errorSlots().find(display);
  if (it == errorSlots().end()) return 0;
  int error = it->second.error;
  it->second.error = 0;
  return error;
}

bool usableImage(const XImage* image) {
  return image && image->format == ZPixmap && image->bits_per_pixel == 32 && image->data;
}

// Images in the server's big-endian order are brought to B, G, R, X; the
// usual little-endian image is already laid out so and is handed on as it
// is, its fourth byte (padding in X11) unread.
void normaliseRows(XImage* image, int top, int rows) {
  // Example in big-endian order: bytes X, R, G, B become B, G, R, 0xFF.
  if (image->byte_order == LSBFirst) return;
  for (int y = top; y < top + rows; ++y) {
    auto* row = reinterpret_cast<uint8_t*>(image->data) + static_cast<size_t>(y) * image->bytes_per_line;
    for (int x = 0; x < image->width; ++x) {
      uint8_t* p = row + x * 4;
      uint8_t r = p[1], g = p[2], b = p[3];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0xFF;
    }
  }
}

}  // namespace

struct X11DisplayGrabber::Impl {
  Display* display = nullptr;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  int width = 0;
  int height = 0;
  // Turns false for good once a segment cannot be made; grabs then use XGetImage.
  bool wantShm = true;
  XShmSegmentInfo shmInfo{};
  XImage* image = nullptr;
  bool imageIsShm = false;
  bool failing = false;  // logs once per run of failed frames
  // What changed on the screen since it was last asked: XDamage on the root
  // window (its inferiors included), when the server has it.
  Damage damage = 0;
  // Reused on every grabChanges() to receive what the damage object collected.
  XserverRegion damaged = 0;
  // The image holds the whole screen as of the last grab.
  bool imageComplete = false;

  // The image goes before the connection closes, and errors stay recorded rather than forwarded
  // until the display is unwatched.
  ~Impl() {
    if (!display) return;
    dropImage();
    if (damage) XDamageDestroy(display, damage);
    if (damaged) XFixesDestroyRegion(display, damaged);
    XCloseDisplay(display);
    unwatchErrors(display);
  }

  void dropImage() {
    imageComplete = false;
    if (!image) return;
    if (imageIsShm) {
      // The server detaches first, and XSync waits for it, so the segment is only unmapped here
      // once the server no longer uses it; takeError drops any error from the detach.
      XShmDetach(display, &shmInfo);
      XSync(display, False);
      takeError(display);
      shmdt(shmInfo.shmaddr);
      image->data = nullptr;  // not ours to free()
      shmInfo = XShmSegmentInfo{};
    }
    XDestroyImage(image);
    image = nullptr;
    imageIsShm = false;
  }

  // Reads the root window's size; true when it differs from the last one.
  bool readGeometry() {
    XWindowAttributes attributes{};
    // A failed query counts as no change, so callers keep the old size.
    if (!XGetWindowAttributes(display, root, &attributes)) {
      takeError(display);
      return false;
    }
    takeError(display);
    if (attributes.width == width && attributes.height == height) return false;
    width = attributes.width;
    height = attributes.height;
    return true;
  }

  void followResizes() {
    int newWidth = width, newHeight = height;
    // Drains every queued event; only ConfigureNotify on the root counts and the last one wins, so
    // several resizes in a row end at the final size.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ConfigureNotify && event.xconfigure.window == root) {
        newWidth = event.xconfigure.width;
        newHeight = event.xconfigure.height;
      }
    }
    if (newWidth != width || newHeight != height) {
      KV_LOG_INFO("Display size changed: %dx%d -> %dx%d", width, height, newWidth, newHeight);
      width = newWidth;
      height = newHeight;
      // Dropping the image makes the next grab build a new one at the new size.
      dropImage();
    }
  }

  bool makeShmImage() {
    shmInfo = XShmSegmentInfo{};
    // The image starts without data; its memory comes from the segment below, sized bytes_per_line
    // times height.
    XImage* img = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &shmInfo, width, height);
    if (!img) return false;
    if (img->bits_per_pixel != 32) {
      XDestroyImage(img);
      return false;
    }
    size_t bytes = static_cast<size_t>(img->bytes_per_line) * img->height;
    shmInfo.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmInfo.shmid < 0) {
      XDestroyImage(img);
      return false;
    }
    void* address = shmat(shmInfo.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shmInfo.shmid, IPC_RMID, nullptr);
      XDestroyImage(img);
      return false;
    }
    shmInfo.shmaddr = img->data = static_cast<char*>(address);
    shmInfo.readOnly = False;
    takeError(display);
    // XSync makes the server handle the attach now, so an error from it is seen by takeError on
    // the next line instead of failing a later request.
    Status attached = XShmAttach(display, &shmInfo);
    XSync(display, False);
    int error = takeError(display);
    // Marked for removal now: the segment goes away once both sides let go,
    // even if this process ends abruptly.
    shmctl(shmInfo.shmid, IPC_RMID, nullptr);
    // On failure the segment is unmapped and the image freed without its data, leaving no image,
    // so grab() switches to XGetImage.
    if (!attached || error) {
      shmdt(address);
      img->data = nullptr;
      XDestroyImage(img);
      shmInfo = XShmSegmentInfo{};
      return false;
    }
    image = img;
    imageIsShm = true;
    return true;
  }

  bool grab(FrameView* frame) {
    // Cleared first so that any failure below leaves grabChanges() doing a full grab next time.
    imageComplete = false;
    followResizes();
    // A size of zero that cannot be read fails the frame without sending a request.
    if ((width <= 0 || height <= 0) && !readGeometry()) return fail(0);
    takeError(display);
    bool ok = false;
    // The segment is made on the first grab and after each dropImage(); one failure logs once and
    // moves to XGetImage for good.
    if (wantShm && !image && !makeShmImage()) {
      wantShm = false;
      KV_LOG_WARN("MIT-SHM unavailable on this display; reading frames with XGetImage");
    }
    if (wantShm && image) {
      ok = XShmGetImage(display, root, image, 0, 0, AllPlanes);
    } else {
      // XGetImage returns a new image each time, so the previous one is freed first.
      if (image) XDestroyImage(image);
      image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
      imageIsShm = false;
      ok = usableImage(image);
    }
    if (!grabbed(ok, 0, image ? image->height : 0)) return false;
    // Only a segment image can be patched in place by grabChanges(), so only it counts as
    // complete.
    imageComplete = imageIsShm;
    view(frame);
    return true;
  }

  bool grabChanges(FrameView* frame, FrameChange* change) {
    *change = FrameChange{};
    followResizes();
    // Without damage tracking or without a complete segment image, a partial read would leave
    // stale rows, so the whole screen is read.
    if (!damage || !imageComplete || !image || !imageIsShm) {
      // Damage from before this whole grab is in it.
      if (damage) XDamageSubtract(display, damage, None, None);
      return grab(frame);
    }
    // Taken before the grab: what changes after it is reported next time.
    takeError(display);
    // Moves what the damage object collected into damaged and empties the damage object, in one
    // request.
    XDamageSubtract(display, damage, None, damaged);
    int count = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(display, damaged, &count, &bounds);
    if (rects) XFree(rects);
    // An error while reading the damage falls back to a full grab.
    if (takeError(display)) return grab(frame);
    change->whole = false;
    // With no damage nothing is read: the frame is the unchanged image and change->top and bottom
    // stay at their defaults.
    if (count > 0) {
      // Rows only, full width. Example: bounds.y = 1070, height 30 on a 1080-row image gives top
      // 1070, bottom 1080; bounds.y = -5, height 20 gives top 0, bottom 15.
      const int top = std::clamp<int>(bounds.y, 0, image->height);
      const int bottom = std::clamp<int>(bounds.y + bounds.height, top, image->height);
      if (bottom > top) {
        // The changed rows only, into their place in the segment.
        XImage band = *image;
        band.data = image->data + static_cast<size_t>(top) * image->bytes_per_line;
        band.height = bottom - top;
        // Stays false if the band read fails, so the next call reads everything.
        imageComplete = false;
        if (!grabbed(XShmGetImage(display, root, &band, 0, top, AllPlanes), top, bottom - top)) return false;
        imageComplete = true;
        change->top = top;
        change->bottom = bottom;
      }
    }
    view(frame);
    return true;
  }

  // The end of a grab of `rows` rows from `top`.
  bool grabbed(bool ok, int top, int rows) {
    // Taking the error also clears it for the next request.
    int error = takeError(display);
    if (!ok || error) {
      // The usual cause is a display that changed size under the grab: look
      // again so that the next frame has the new size.
      if (readGeometry()) dropImage();
      return fail(error);
    }
    // Only the rows just read are converted, so rows kept from earlier grabs are not converted a
    // second time.
    normaliseRows(image, top, rows);
    if (failing) KV_LOG_INFO("Display frames are back (%dx%d)", width, height);
    failing = false;
    return true;
  }

  void view(FrameView* frame) const {
    // The frame points into the image itself; nothing is copied.
    frame->data = reinterpret_cast<const uint8_t*>(image->data);
    frame->width = image->width;
    frame->height = image->height;
    frame->stride = image->bytes_per_line;
  }

  bool fail(int error) {
    // Logs only the first failure of a run; grabbed() logs when frames return.
    if (!failing) KV_LOG_WARN("Display frame failed (X error %d, display %dx%d)", error, width, height);
    failing = true;
    return false;
  }
};

X11DisplayGrabber::X11DisplayGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11DisplayGrabber::~X11DisplayGrabber() = default;

std::unique_ptr<X11DisplayGrabber> X11DisplayGrabber::open(const Options& options) {
  installErrorHandler();
  // A null name makes XOpenDisplay use $DISPLAY.
  const char* name = options.displayName.empty() ? nullptr : options.displayName.c_str();
  Display* display = XOpenDisplay(name);
  if (!display) {
    const char* env = getenv("DISPLAY");
    KV_LOG_WARN("Can't open X display \"%s\"", name ? name : (env ? env : ""));
    return nullptr;
  }
  // Watched before any other request, so setup errors are recorded, not forwarded.
  watchErrors(display);
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->root = DefaultRootWindow(display);
  impl->visual = DefaultVisual(display, DefaultScreen(display));
  impl->depth = DefaultDepth(display, DefaultScreen(display));
  const Visual* v = impl->visual;
  // These masks put blue, green and red in the low three bytes, which normaliseRows and copyPixel
  // expect; any other visual fails open() and the Impl destructor closes the display.
  if (v->c_class != TrueColor || (impl->depth != 24 && impl->depth != 32) || v->red_mask != 0xff0000 ||
      v->green_mask != 0xff00 || v->blue_mask != 0xff) {
    KV_LOG_ERROR("X display \"%s\" has no 24-bit true-colour visual (depth %d); it cannot be captured",
                 DisplayString(display), impl->depth);
    return nullptr;
  }
  // ConfigureNotify events from this mask are what followResizes() reads.
  if (options.watchResizes) XSelectInput(display, impl->root, StructureNotifyMask);
  impl->readGeometry();
  int major = 0, minor = 0;
  Bool pixmaps = False;
  impl->wantShm = options.useSharedMemory && XShmQueryVersion(display, &major, &minor, &pixmaps);
  int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0;
  // Damage is only set up with shared memory, because grabChanges() can only patch a segment
  // image.
  if (options.watchDamage && impl->wantShm && XDamageQueryExtension(display, &damageEvent, &damageError) &&
      XFixesQueryExtension(display, &fixesEvent, &fixesError)) {
    int fixesMajor = 0, fixesMinor = 0;
    // XFixes and XDamage expect their version to be queried before other requests of theirs.
    XFixesQueryVersion(display, &fixesMajor, &fixesMinor);
    XDamageQueryVersion(display, &major, &minor);
    // XDamageReportNonEmpty sends an event only when the damage goes from empty to not empty;
    // grabChanges() reads the region itself instead.
    impl->damage = XDamageCreate(display, impl->root, XDamageReportNonEmpty);
    impl->damaged = XFixesCreateRegion(display, nullptr, 0);
  }
  // Flushes the setup and drops any error it caused, so the first grab starts clean.
  XSync(display, False);
  takeError(display);
  return std::unique_ptr<X11DisplayGrabber>(new X11DisplayGrabber(std::move(impl)));
}

bool X11DisplayGrabber::size(int* width, int* height) {
  impl_->followResizes();
  // Without resize events the size is only read again when it is unknown.
  if (impl_->width <= 0 || impl_->height <= 0) impl_->readGeometry();
  *width = impl_->width;
  *height = impl_->height;
  return impl_->width > 0 && impl_->height > 0;
}

bool X11DisplayGrabber::grab(FrameView* frame) { return impl_->grab(frame); }

bool X11DisplayGrabber::grabChanges(FrameView* frame, FrameChange* change) { return impl_->grabChanges(frame, change); }

bool X11DisplayGrabber::watchesDamage() const { return impl_->damage != 0; }

// Before the first grab this is the intent; after a failed segment it is false.
bool X11DisplayGrabber::usesSharedMemory() const { return impl_->wantShm; }

}  // namespace kv::media
