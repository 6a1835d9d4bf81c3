#include "platform/media/FrameConverter.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>

namespace kv::media {

namespace {

constexpr int kTile = 32;  // quarter turns walk a plane in tiles to stay in cache

bool quarterTurn(int degrees) { return degrees == 90 || degrees == 270; }

libyuv::RotationMode rotation(int degrees) {
  return degrees == 90 ? libyuv::kRotate90 : degrees == 180 ? libyuv::kRotate180 : libyuv::kRotate270;
}

// Turns rows [y0, y1) of a plane of sw x sh clockwise into `d` (whose size
// is the turned one); the rest of `d` is left as it is.
void turnPlane(const uint8_t* s, int ss, int sw, int sh, int y0, int y1, uint8_t* d, int ds, int degrees) {
  if (degrees == 180) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* from = s + static_cast<size_t>(y) * ss;
      std::reverse_copy(from, from + sw, d + static_cast<size_t>(sh - 1 - y) * ds);
    }
    return;
  }
  // 90: source (x, y) lands on (sh - 1 - y, x); 270: on (y, sw - 1 - x).
  for (int yb = y0; yb < y1; yb += kTile) {
    const int ye = std::min(yb + kTile, y1);
    for (int xb = 0; xb < sw; xb += kTile) {
      const int xe = std::min(xb + kTile, sw);
      for (int x = xb; x < xe; ++x) {
        const uint8_t* from = s + x;
        if (degrees == 90) {
          uint8_t* to = d + static_cast<size_t>(x) * ds + (sh - 1);
          for (int y = yb; y < ye; ++y) to[-y] = from[static_cast<size_t>(y) * ss];
        } else {
          uint8_t* to = d + static_cast<size_t>(sw - 1 - x) * ds;
          for (int y = yb; y < ye; ++y) to[y] = from[static_cast<size_t>(y) * ss];
        }
      }
    }
  }
}

// Luma rows [y0, y1) (even) of an unturned picture and their chroma rows,
// turned into `to`.
void turnRows(const PixelBuffer& from, int y0, int y1, PixelBuffer& to, int degrees) {
  for (int p = 0; p < 3; ++p) {
    const int shift = p ? 1 : 0;
    turnPlane(from.plane(p), from.planeStride(p), from.width() >> shift, from.height() >> shift, y0 >> shift,
              (y1 + shift) >> shift, to.plane(p), to.planeStride(p), degrees);
  }
}

void turnWhole(const PixelBuffer& from, PixelBuffer& to, int degrees) {
  libyuv::I420Rotate(from.plane(0), from.planeStride(0), from.plane(1), from.planeStride(1), from.plane(2),
                     from.planeStride(2), to.plane(0), to.planeStride(0), to.plane(1), to.planeStride(1), to.plane(2),
                     to.planeStride(2), from.width(), from.height(), rotation(degrees));
}

// Source rows [top, top + rows) (top even) into the same rows of `to`,
// which is at least as large as the source. libyuv's ARGB is B, G, R, A in
// memory, and its conversion to I420 never reads A.
void toI420(const FrameView& source, int top, int rows, PixelBuffer& to) {
  const int chromaTop = top / 2;
  libyuv::ARGBToI420(source.data + static_cast<size_t>(top) * source.stride, source.stride,
                     to.plane(0) + static_cast<size_t>(top) * to.planeStride(0), to.planeStride(0),
                     to.plane(1) + static_cast<size_t>(chromaTop) * to.planeStride(1), to.planeStride(1),
                     to.plane(2) + static_cast<size_t>(chromaTop) * to.planeStride(2), to.planeStride(2), source.width,
                     rows);
}

// The source-sized planes scaled into `to`.
void scaleInto(const PixelBuffer& from, int width, int height, PixelBuffer& to) {
  libyuv::I420Scale(from.plane(0), from.planeStride(0), from.plane(1), from.planeStride(1), from.plane(2),
                    from.planeStride(2), width, height, to.plane(0), to.planeStride(0), to.plane(1), to.planeStride(1),
                    to.plane(2), to.planeStride(2), to.width(), to.height(), libyuv::kFilterBilinear);
}

PixelBuffer ownPicture(int width, int height) {
  return PixelBuffer::adoptI420(width, height,
                                std::make_shared<std::vector<uint8_t>>(PixelBuffer::i420Size(width, height)));
}

}  // namespace

struct FrameConverter::Impl {
  PixelBufferPool pictures{4};
  PixelBuffer unturned;  // the last picture before its turn; only for turned pictures
  PixelBuffer full;      // the last source at its own size; only when scaling
  // What the last picture was made from.
  const uint8_t* lastData = nullptr;
  int sourceWidth = 0, sourceHeight = 0, degrees = -1, width = 0, height = 0;

  // Where conversion and scaling write: the picture, or the unturned one.
  PixelBuffer& unturnedOr(PixelBuffer& picture, int uw, int uh) {
    if (degrees == 0) return picture;
    if (unturned.width() != uw || unturned.height() != uh) unturned = ownPicture(uw, uh);
    return unturned;
  }
  bool scales(int uw, int uh) const { return sourceWidth != uw || sourceHeight != uh; }
  void ensureFull() {
    // Odd sides round up: the conversion writes chroma for the last half pair.
    const int w = (sourceWidth + 1) & ~1, h = (sourceHeight + 1) & ~1;
    if (full.width() != w || full.height() != h) full = ownPicture(w, h);
  }
};

FrameConverter::FrameConverter() : impl_(std::make_unique<Impl>()) {}
FrameConverter::~FrameConverter() = default;

PixelBuffer FrameConverter::convert(const FrameView& source, int degrees, int width, int height) {
  Impl& m = *impl_;
  m.lastData = nullptr;
  if (source.empty() || width <= 0 || height <= 0 || (width | height) & 1) return PixelBuffer();
  if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) return PixelBuffer();
  PixelBuffer picture = m.pictures.acquire(width, height, PixelFormat::I420);
  if (picture.empty()) return PixelBuffer();
  m.sourceWidth = source.width;
  m.sourceHeight = source.height;
  m.degrees = degrees;
  m.width = width;
  m.height = height;
  const int uw = quarterTurn(degrees) ? height : width, uh = quarterTurn(degrees) ? width : height;
  PixelBuffer& target = m.unturnedOr(picture, uw, uh);
  if (m.scales(uw, uh)) {
    m.ensureFull();
    toI420(source, 0, source.height, m.full);
    scaleInto(m.full, source.width, source.height, target);
  } else {
    toI420(source, 0, source.height, target);
  }
  if (degrees != 0) turnWhole(m.unturned, picture, degrees);
  m.lastData = picture.data();
  lastConvertedRows_ = source.height;
  return picture;
}

PixelBuffer FrameConverter::update(const PixelBuffer& previous, const FrameView& source, int top, int bottom,
                                   int degrees, int width, int height) {
  Impl& m = *impl_;
  if (previous.empty() || previous.data() != m.lastData || source.empty() || source.width != m.sourceWidth ||
      source.height != m.sourceHeight || degrees != m.degrees || width != m.width || height != m.height)
    return convert(source, degrees, width, height);
  const int sh = source.height;
  top = std::clamp(top, 0, sh);
  bottom = std::clamp(bottom, 0, sh);
  if (top >= bottom) {
    lastConvertedRows_ = 0;
    return previous;
  }
  // Whole chroma rows: a pair of rows shares one.
  top &= ~1;
  bottom = std::min((bottom + 1) & ~1, sh);
  // Past about three quarters of the rows the copy of the rest costs what
  // converting them would.
  if ((bottom - top) * 4 > sh * 3) return convert(source, degrees, width, height);
  PixelBuffer picture = m.pictures.acquire(width, height, PixelFormat::I420);
  if (picture.empty()) return convert(source, degrees, width, height);
  const int uw = quarterTurn(degrees) ? height : width, uh = quarterTurn(degrees) ? width : height;
  PixelBuffer& target = m.unturnedOr(picture, uw, uh);
  if (m.scales(uw, uh)) {
    // The band at the source's size, then the (cheap) planes scaled whole.
    toI420(source, top, bottom - top, m.full);
    scaleInto(m.full, source.width, source.height, target);
    if (degrees != 0) turnWhole(m.unturned, picture, degrees);
  } else {
    if (degrees == 0) {
      std::memcpy(picture.data(), previous.data(), PixelBuffer::i420Size(width, height));
      toI420(source, top, bottom - top, picture);
    } else {
      toI420(source, top, bottom - top, m.unturned);
      std::memcpy(picture.data(), previous.data(), PixelBuffer::i420Size(width, height));
      turnRows(m.unturned, top, bottom, picture, degrees);
    }
  }
  m.lastData = picture.data();
  lastConvertedRows_ = bottom - top;
  return picture;
}

}  // namespace kv::media
