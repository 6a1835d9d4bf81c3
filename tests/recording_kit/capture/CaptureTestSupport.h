// Helpers shared by the screen-capture tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/media/DisplaySource.h"
#include "platform/media/PixelBuffer.h"
#include "platform/testing/SyntheticSurface.h"
#include "recording_kit/KVScreenCapture.h"

namespace capture_test {

using Colour = kv::media::SyntheticSurface::Colour;

inline Colour pixelAt(const kv::media::PixelBuffer& b, int x, int y) {
  Colour c;
  std::memcpy(c.data(), b.row(y) + x * 4, 4);
  return c;
}

// Every new display source is this surface until the guard ends (none at
// all for the default guard).
class SurfaceInstalled {
 public:
  explicit SurfaceInstalled(std::shared_ptr<kv::media::DisplaySource> surface)
      : factory_(kv::media::DisplaySource::factorySlot(), [surface] { return surface; }) {}
  SurfaceInstalled() : factory_(kv::media::DisplaySource::factorySlot(), [] { return nullptr; }) {}

 private:
  kv::foundation::Backends::Override<kv::media::DisplaySource::Factory> factory_;
};

class VersionSet {
 public:
  explicit VersionSet(const std::string& version) : version_(kv::media::systemVersionSlot(), version) {}

 private:
  kv::foundation::Backends::Override<std::string> version_;
};

// Checks every pixel of a delivered frame against the grabber's own
// transform: each source pixel's centre, mapped with the origin at the
// bottom left, must land on a target pixel showing that source pixel.
inline ::testing::AssertionResult framePixelsFollowTransform(const KVScreenCapture& capture,
                                                             const kv::media::PixelBuffer& frame, int srcW, int srcH,
                                                             uint64_t frameNumber) {
  const int outW = frame.width(), outH = frame.height();
  const KVAffineTransform t = capture.ciContext() ? capture.transform() : KVAffineTransform{};
  for (int y = 0; y < srcH; ++y) {
    for (int x = 0; x < srcW; ++x) {
      KVPoint p = t.apply({x + 0.5, (srcH - y) - 0.5});
      int tx = static_cast<int>(std::floor(p.x)), ty = static_cast<int>(std::floor(outH - p.y));
      if (tx < 0 || ty < 0 || tx >= outW || ty >= outH)
        return ::testing::AssertionFailure() << "source " << x << "," << y << " maps outside to " << tx << "," << ty;
      Colour want = kv::media::SyntheticSurface::expectedPixel(x, y, srcW, srcH, frameNumber);
      if (pixelAt(frame, tx, ty) != want)
        return ::testing::AssertionFailure() << "source " << x << "," << y << " not at " << tx << "," << ty;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace capture_test
