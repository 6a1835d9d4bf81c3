// Grabs what the display shows, one frame at a time, turned to the
// requested orientation when turning is possible: as a BGRA pixel buffer,
// or, for the encoder, as an I420 picture converted straight from the
// grabbed image. A picture of a screen that did not change since the last
// one is that same picture again; a change converts only the rows it covers
// when that is cheaper. One grabber per recording: made on the recorder's
// start work, then used by one thread (the capture loop) at a time.
// calcRotaionByOrientaion tells which "rotate" an unturned recording needs.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/media/DisplaySource.h"
#include "platform/media/FrameConverter.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelTurn.h"

struct KVSize {
  double width = 0;
  double height = 0;
  bool operator==(const KVSize&) const = default;
};

struct KVPoint {
  double x = 0;
  double y = 0;
};

// x' = a x + c y + tx, y' = b x + d y + ty.
struct KVAffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  // Both as their CoreGraphics namesakes: the new step applies before `*this`.
  KVAffineTransform translated(double x, double y) const;
  KVAffineTransform rotated(double angle) const;
  KVPoint apply(KVPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
};

struct KVPixelBufferAttributes {
  uint32_t pixelFormatType = 0x42475241;  // 'BGRA'
  bool bitmapContextCompatible = true;
  bool imageCompatible = true;
  bool openGLESCompatible = true;
};

// CPU time (thread time, seconds) that the grabbers of this process spent,
// for benchmarks: reading the display and converting pictures.
struct KVCaptureCpu {
  double grab = 0;
  double convert = 0;
  uint64_t pictures = 0;        // pictures handed out
  uint64_t picturesReused = 0;  // of them, the previous picture again
};

class KVScreenCapture {
 public:
  // A grabber for orientation 0 to 4 (0: as the display is), or nullptr
  // when the display cannot be read or the orientation is not one of them.
  static std::shared_ptr<KVScreenCapture> captureWithOrientaion(int32_t orientation);
  // Degrees 0 to 359 that players must turn an unturned recording by for
  // the orientation; 0 when no grabber can be made.
  static int32_t calcRotaionByOrientaion(int32_t orientation);

  ~KVScreenCapture();
  KVScreenCapture(const KVScreenCapture&) = delete;
  KVScreenCapture& operator=(const KVScreenCapture&) = delete;

  // A new BGRA buffer of `size` with the screen as it is now; empty when
  // capturing failed. If the display has changed size since the grabber was
  // made, the picture is cut or padded with black to keep `size`.
  kv::media::PixelBuffer createCurrentCapture();
  // The screen as it is now as an I420 picture of pictureWidth() x
  // pictureHeight(), turned as createCurrentCapture's frames; empty when
  // capturing failed. When nothing changed since the previous picture it is
  // that picture again (the same bytes); pictures are never written after
  // they are handed out.
  kv::media::PixelBuffer createCurrentPicture();
  // The pictures' size: by default size() with odd sides rounded down.
  void setPictureSize(int width, int height);
  int pictureWidth() const;
  int pictureHeight() const;
  // Source rows converted for the last picture (0 when it was reused).
  int lastConvertedRows() const { return converter_.lastConvertedRows(); }
  static KVCaptureCpu processCpu();
  // The display's size in pixels, (0, 0) when it cannot be read.
  KVSize getFramebufferSize();

  KVSize size() const { return size_; }
  void setSize(KVSize size) { size_ = size; }
  int32_t orientation() const { return orientation_; }
  void setOrientation(int32_t orientation) { orientation_ = orientation; }
  KVSize originalSize() const { return originalSize_; }
  void setOriginalSize(KVSize size) { originalSize_ = size; }
  // 1 when the display is taller than wide, 2 otherwise.
  int32_t originalOrientaion() const { return originalOrientaion_; }
  void setOriginalOrientaion(int32_t orientation) { originalOrientaion_ = orientation; }
  // Maps the display's picture onto the delivered frame, in coordinates
  // with the origin at the bottom left.
  KVAffineTransform transform() const { return transform_; }
  void setTransform(KVAffineTransform transform) { transform_ = transform; }
  // Degrees of that turn, counter-clockwise: 0, 90, -90 or 180.
  int32_t rotation() const { return rotation_; }
  void setRotation(int32_t rotation) { rotation_ = rotation; }
  const KVPixelBufferAttributes& attributes() const { return attributes_; }
  // Present only when frames are turned.
  const kv::media::TurnContext* ciContext() const { return ciContext_.get(); }
  bool useJailbreakTweak() const { return useJailbreakTweak_; }

 private:
  KVScreenCapture();
  kv::media::PixelBuffer createCurrentCapture3();
  kv::media::PixelBuffer createCurrentCapture5();
  bool createCurrentCaptureSurface3(kv::media::FrameView* surface);
  kv::media::PixelBuffer createCVPixelBufferFromIOSurface(const kv::media::FrameView& surface);
  bool needRotate();
  int clockwiseTurn() const;

  KVSize size_;
  int32_t orientation_ = 0;
  KVSize originalSize_;
  int32_t originalOrientaion_ = 0;
  KVAffineTransform transform_;
  int32_t rotation_ = 0;
  KVPixelBufferAttributes attributes_;
  std::unique_ptr<kv::media::TurnContext> ciContext_;
  // Frames are handed on every 1/24 s; reusing their storage keeps the
  // capture loop from allocating and clearing a full frame each time.
  kv::media::PixelBufferPool pool_;
  bool useJailbreakTweak_ = false;
  std::shared_ptr<kv::media::DisplaySource> framebuffer_;
  kv::media::FrameConverter converter_;
  kv::media::PixelBuffer lastPicture_;  // the last picture handed out, while the next may reuse it
  int pictureWidth_ = 0;
  int pictureHeight_ = 0;
};
