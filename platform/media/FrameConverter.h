// Display frames into the encoder's pictures: 32-bit B, G, R, X pixels (the
// fourth byte is never read) straight to I420 with libyuv, whose SIMD
// conversion costs about a tenth of swscale's generic path for this pair of
// formats. A display larger than the picture is converted at its own size
// and the planes scaled (bilinear), 1.5 bytes a pixel instead of 4; quarter
// turns, which no converter folds into the conversion, also work on the
// planes.
//
// A screen that changed in a band of rows is converted again only in those
// rows (rounded out to whole chroma rows) when that is cheaper; every other
// row comes from the previous picture, so the result is the picture a whole
// conversion would give.
//
// The pictures' colours are kScreenPictureColours (PixelBuffer.h).
//
// One converter per grabber, used by one thread at a time. Pictures it hands
// out are never written again; a later one is a new buffer.
#pragma once

#include <memory>

#include "platform/media/DisplaySource.h"
#include "platform/media/PixelBuffer.h"

namespace kv::media {

class FrameConverter {
 public:
  FrameConverter();
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // A new I420 picture of width x height (even sides) showing the whole of
  // `source` turned clockwise by 0, 90, 180 or 270 degrees and scaled to
  // fill it; empty when the sizes or the angle are not usable.
  PixelBuffer convert(const FrameView& source, int clockwiseDegrees, int width, int height);
  // The picture after the source's rows [top, bottom) changed: a new picture
  // equal to `previous` elsewhere. `previous` must be this converter's last
  // picture, made from a source of the same size with the same turn and
  // picture size; otherwise, or when converting the band would cost about as
  // much as the whole, the whole source is converted.
  PixelBuffer update(const PixelBuffer& previous, const FrameView& source, int top, int bottom, int clockwiseDegrees,
                     int width, int height);

  // Source rows the last call converted (all of them for a whole conversion).
  int lastConvertedRows() const { return lastConvertedRows_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int lastConvertedRows_ = 0;
};

}  // namespace kv::media
