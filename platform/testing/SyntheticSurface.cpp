#include "platform/testing/SyntheticSurface.h"

namespace kv::media {

SyntheticSurface::SyntheticSurface(int width, int height)
    : width_(width > 0 ? width : 0), height_(height > 0 ? height : 0) {}

bool SyntheticSurface::size(int* width, int* height) {
  if (sizeUnreadable_.load()) {
    *width = *height = 0;
    return false;
  }
  std::lock_guard lock(mutex_);
  *width = width_;
  *height = height_;
  return width_ > 0 && height_ > 0;
}

void SyntheticSurface::resize(int width, int height) {
  std::lock_guard lock(mutex_);
  width_ = width > 0 ? width : 0;
  height_ = height > 0 ? height : 0;
}

SyntheticSurface::Colour SyntheticSurface::expectedPixel(int x, int y, int width, int height, uint64_t frame) {
  bool left = x == 0, right = x == width - 1, top = y == 0, bottom = y == height - 1;
  if (top && left) return kTopLeft;
  if (top && right) return kTopRight;
  if (bottom && left) return kBottomLeft;
  if (bottom && right) return kBottomRight;
  return Colour{static_cast<uint8_t>(x & 0xFF), static_cast<uint8_t>(y & 0xFF), static_cast<uint8_t>(frame & 0xFF),
                0xFF};
}

void SyntheticSurface::paint(uint64_t frame) {
  pixels_.resize(static_cast<size_t>(width_) * height_ * 4);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      Colour c = expectedPixel(x, y, width_, height_, frame);
      std::copy(c.begin(), c.end(), pixels_.begin() + (static_cast<size_t>(y) * width_ + x) * 4);
    }
  }
}

bool SyntheticSurface::grab(FrameView* frame) {
  if (failing_.load() || sizeUnreadable_.load()) return false;
  int pending = failNext_.load();
  while (pending > 0 && !failNext_.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) return false;
  std::lock_guard lock(mutex_);
  if (width_ <= 0 || height_ <= 0) return false;
  uint64_t n = frames_.fetch_add(1) + 1;
  paint(n);
  frame->data = pixels_.data();
  frame->width = width_;
  frame->height = height_;
  frame->stride = width_ * 4;
  return true;
}

}  // namespace kv::media
