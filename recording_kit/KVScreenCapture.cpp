#include "recording_kit/KVScreenCapture.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/media/MediaClock.h"
#include "recording_kit/KVLog.h"
#include "recording_kit/KovaKit.h"

using kv::media::DisplaySource;
using kv::media::FrameChange;
using kv::media::FrameView;
using kv::media::PixelBuffer;

namespace {

int64_t threadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct CpuCounters {
  std::atomic<int64_t> grabNanos{0};
  std::atomic<int64_t> convertNanos{0};
  std::atomic<uint64_t> pictures{0};
  std::atomic<uint64_t> reused{0};
};
CpuCounters& cpuCounters() {
  static auto* counters = new CpuCounters();  // never destroyed: capture threads may outlive statics
  return *counters;
}

FrameView viewOf(const PixelBuffer& buffer) {
  return FrameView{buffer.data(), buffer.width(), buffer.height(), buffer.stride()};
}

// Quarter turns come out exact rather than with 1e-17 residues.
double snapped(double v) { return std::fabs(v) < 1e-12 ? 0.0 : v; }

// The render server's copy of the display: one surface of the kit for the
// whole process, used by every grabber on that path.
struct RenderServer {
  std::mutex mutex;
  std::shared_ptr<DisplaySource> display;
  PixelBuffer surface;
};
RenderServer& renderServer() {
  static auto* server = new RenderServer();
  return *server;
}

}  // namespace

KVAffineTransform KVAffineTransform::translated(double x, double y) const {
  KVAffineTransform t = *this;
  t.tx = x * a + y * c + tx;
  t.ty = x * b + y * d + ty;
  return t;
}

KVAffineTransform KVAffineTransform::rotated(double angle) const {
  double cs = snapped(std::cos(angle)), sn = snapped(std::sin(angle));
  KVAffineTransform t = *this;
  t.a = cs * a + sn * c;
  t.b = cs * b + sn * d;
  t.c = -sn * a + cs * c;
  t.d = -sn * b + cs * d;
  return t;
}

KVScreenCapture::KVScreenCapture() = default;

KVScreenCapture::~KVScreenCapture() { KVLOG_INFO(KOVA_TAG_OBJC, "SCREEN CAPTURE DEALLOC!"); }

std::shared_ptr<KVScreenCapture> KVScreenCapture::captureWithOrientaion(int32_t orientation) {
  KVLOG_INFO(KOVA_TAG_OBJC, "SCREEN CAPTURE ALLOC.");
  if (orientation < 0 || orientation > 4) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Orientation %d is not one of 0 to 4!", orientation);
    return nullptr;
  }
  std::shared_ptr<KVScreenCapture> capture(new KVScreenCapture());
  capture->framebuffer_ = DisplaySource::open();
  capture->originalSize_ = capture->getFramebufferSize();
  const double w = capture->originalSize_.width, h = capture->originalSize_.height;
  if (w == 0 || h == 0) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't read the frame buffer!");
    return nullptr;
  }
  capture->orientation_ = orientation;
  capture->originalOrientaion_ = w >= h ? 2 : 1;
  // Orientations 1 and 4 share one shape, 2 and 3 the other.
  bool tallShape = orientation == 1 || orientation == 4;
  bool keepsShape = orientation == 0 || tallShape == (capture->originalOrientaion_ == 1);
  capture->size_ = keepsShape ? capture->originalSize_ : KVSize{h, w};
  capture->attributes_ = KVPixelBufferAttributes{};
  bool turn = capture->needRotate();
  capture->useJailbreakTweak_ = KovaKit::_useJailbrokenTweak();
  if (turn && (capture->useJailbreakTweak_ || kv::media::systemVersionNumber() >= 8.0)) {
    capture->ciContext_ = std::make_unique<kv::media::TurnContext>();
  }
  if (!capture->ciContext_) {
    // Unturned frames, as the display holds them; rotation and transform
    // keep the turn for whoever labels the recording.
    capture->size_ = capture->originalSize_;
    capture->orientation_ = capture->originalOrientaion_;
  }
  if (capture->createCurrentCapture().empty()) {
    KVLOG_ERROR(KOVA_TAG_OBJC, "Can't capture a test frame!");
    return nullptr;
  }
  return capture;
}

int32_t KVScreenCapture::calcRotaionByOrientaion(int32_t orientation) {
  auto capture = captureWithOrientaion(orientation);
  int32_t rotation = 0 - (capture ? capture->rotation() : 0);
  if (rotation < 0) rotation += 360;
  return rotation;
}

bool KVScreenCapture::needRotate() {
  transform_ = KVAffineTransform{};
  rotation_ = 0;
  const double W = originalSize_.width, H = originalSize_.height;
  if (originalOrientaion_ != 1 && originalOrientaion_ != 2) {
    KVLOG_INFO(KOVA_TAG_OBJC, "TODO: Your divice is in NEW surface mode!");
    return false;
  }
  if (orientation_ == originalOrientaion_ || orientation_ == 0) return false;
  // Which orientation asks for which turn, by the display's own shape.
  int plus90 = originalOrientaion_ == 2 ? 1 : 3;
  int minus90 = originalOrientaion_ == 2 ? 4 : 2;
  int half = originalOrientaion_ == 2 ? 3 : 4;
  if (orientation_ == plus90) {
    rotation_ = 90;
    transform_ = KVAffineTransform{}.translated(H, 0).rotated(M_PI_2);
  } else if (orientation_ == minus90) {
    rotation_ = -90;
    transform_ = KVAffineTransform{}.translated(0, W).rotated(-M_PI_2);
  } else if (orientation_ == half) {
    rotation_ = 180;
    transform_ = KVAffineTransform{}.translated(W, H).rotated(M_PI);
  } else {
    return false;
  }
  return true;
}

int KVScreenCapture::clockwiseTurn() const {
  // rotation counts counter-clockwise with y up; pixel rows run downwards.
  switch (rotation_) {
    case 90: return 270;
    case -90: return 90;
    case 180: return 180;
    default: return 0;
  }
}

KVSize KVScreenCapture::getFramebufferSize() {
  int w = 0, h = 0;
  if (!framebuffer_ || !framebuffer_->size(&w, &h) || w <= 0 || h <= 0) return KVSize{};
  return KVSize{static_cast<double>(w), static_cast<double>(h)};
}

PixelBuffer KVScreenCapture::createCurrentCapture() {
  // This grab moves the source on: the next picture cannot build on the last.
  lastPicture_ = PixelBuffer();
  double started = kv::media::MediaClock::now();
  PixelBuffer buffer = useJailbreakTweak_ ? createCurrentCapture5() : createCurrentCapture3();
  KVLOG_DEBUG(KOVA_TAG_OBJC, "NAL 1PLK ==================== w=%lu, h=%lu, time=%f",
              static_cast<unsigned long>(buffer.width()), static_cast<unsigned long>(buffer.height()),
              kv::media::MediaClock::now() - started);
  return buffer;
}

bool KVScreenCapture::createCurrentCaptureSurface3(FrameView* surface) {
  // The display stays open for the grabber's life; a source that went away
  // is opened again.
  if (!framebuffer_) framebuffer_ = DisplaySource::open();
  return framebuffer_ && framebuffer_->grab(surface);
}

PixelBuffer KVScreenCapture::createCurrentCapture3() {
  FrameView surface;
  if (!createCurrentCaptureSurface3(&surface)) return PixelBuffer();
  return createCVPixelBufferFromIOSurface(surface);
}

PixelBuffer KVScreenCapture::createCurrentCapture5() {
  RenderServer& server = renderServer();
  std::lock_guard lock(server.mutex);
  if (!server.display) server.display = DisplaySource::open();
  FrameView display;
  if (!server.display || !server.display->grab(&display)) return PixelBuffer();
  // The kit's surface follows the display's size.
  if (server.surface.width() != display.width || server.surface.height() != display.height)
    server.surface = PixelBuffer(display.width, display.height);
  if (server.surface.empty()) return PixelBuffer();
  for (int y = 0; y < display.height; ++y)
    std::memcpy(server.surface.row(y), display.pixel(0, y), static_cast<size_t>(display.width) * 4);
  FrameView surface{server.surface.data(), server.surface.width(), server.surface.height(), server.surface.stride()};
  return createCVPixelBufferFromIOSurface(surface);
}

PixelBuffer KVScreenCapture::createCVPixelBufferFromIOSurface(const FrameView& surface) {
  if (surface.empty()) return PixelBuffer();
  const int width = static_cast<int>(size_.width), height = static_cast<int>(size_.height);
  // Every pixel is written below (the picture, or black where it does not reach).
  PixelBuffer buffer = pool_.acquire(width, height);
  if (buffer.empty()) return PixelBuffer();
  if (!ciContext_) {
    // Pixel buffers own their bytes and the display's memory is reused by
    // the next grab, so the frame is copied.
    if (!kv::media::turnBGRA(surface, 0, buffer)) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "CVPixelBufferCreateWithIOSurface failed! ret = %d", -1);
      return PixelBuffer();
    }
    return buffer;
  }
  if (!ciContext_->render(surface, clockwiseTurn(), buffer)) return PixelBuffer();
  return buffer;
}

void KVScreenCapture::setPictureSize(int width, int height) {
  pictureWidth_ = width > 0 ? width & ~1 : 0;
  pictureHeight_ = height > 0 ? height & ~1 : 0;
}

int KVScreenCapture::pictureWidth() const {
  return pictureWidth_ > 0 ? pictureWidth_ : static_cast<int>(size_.width) & ~1;
}

int KVScreenCapture::pictureHeight() const {
  return pictureHeight_ > 0 ? pictureHeight_ : static_cast<int>(size_.height) & ~1;
}

PixelBuffer KVScreenCapture::createCurrentPicture() {
  const int64_t started = threadCpuNanos();
  FrameView frame;
  FrameChange change;
  PixelBuffer copy;  // the paths that cannot hand the display's own image on
  int turn = ciContext_ ? clockwiseTurn() : 0;
  bool ok = false;
  if (useJailbreakTweak_) {
    // The render server's frames come turned, as copies of its surface.
    copy = createCurrentCapture5();
    frame = viewOf(copy);
    turn = 0;
    ok = !copy.empty();
  } else {
    if (!framebuffer_) framebuffer_ = DisplaySource::open();
    ok = framebuffer_ && framebuffer_->grabChanges(&frame, &change);
    if (ok && (frame.width != static_cast<int>(originalSize_.width) ||
               frame.height != static_cast<int>(originalSize_.height))) {
      // The display changed size: cut or padded to keep the size.
      copy = createCVPixelBufferFromIOSurface(frame);
      frame = viewOf(copy);
      turn = 0;
      change = FrameChange{};
      ok = !copy.empty();
    }
  }
  const int64_t grabbed = threadCpuNanos();
  CpuCounters& counters = cpuCounters();
  counters.grabNanos += grabbed - started;
  if (!ok) {
    lastPicture_ = PixelBuffer();
    return PixelBuffer();
  }
  PixelBuffer picture;
  if (change.whole || lastPicture_.empty()) {
    picture = converter_.convert(frame, turn, pictureWidth(), pictureHeight());
  } else {
    picture = converter_.update(lastPicture_, frame, change.top, change.bottom, turn, pictureWidth(), pictureHeight());
  }
  if (!picture.empty()) {
    ++counters.pictures;
    if (picture.sharesBytesWith(lastPicture_)) ++counters.reused;
  }
  lastPicture_ = picture;
  counters.convertNanos += threadCpuNanos() - grabbed;
  return picture;
}

KVCaptureCpu KVScreenCapture::processCpu() {
  const CpuCounters& counters = cpuCounters();
  KVCaptureCpu cpu;
  cpu.grab = counters.grabNanos.load() / 1e9;
  cpu.convert = counters.convertNanos.load() / 1e9;
  cpu.pictures = counters.pictures.load();
  cpu.picturesReused = counters.reused.load();
  return cpu;
}
