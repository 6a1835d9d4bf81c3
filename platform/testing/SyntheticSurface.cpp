/*
 * Provides a capture surface whose pixels are a fixed function of position and frame number, so a
 * test can check each grabbed pixel with expectedPixel. Pixels are painted lazily: a grab paints
 * when animated or when the size changed since the last paint, and changeRows repaints rows and
 * widens the pending changed band that grabChanges hands out and resets. failing_, failNext_ and
 * sizeUnreadable_ make size or grabs fail.
 */
#include "platform/testing/SyntheticSurface.h"

#include <algorithm>
#include <utility>

namespace kv::media {

SyntheticSurface::SyntheticSurface(int width, int height)
    : width_(width > 0 ? width : 0), height_(height > 0 ? height : 0) {}

bool SyntheticSurface::size(int* width, int* height) {
  // An unreadable size reports 0 by 0 and false without taking the mutex.
  if (sizeUnreadable_.load()) {
    *width = *height = 0;
    return false;
  }
  std::lock_guard lock(mutex_);
  *width = width_;
  *height = height_;
  // A zero dimension, as after resizing to a negative size, is still reported but answers false.
  return width_ > 0 && height_ > 0;
}

void SyntheticSurface::resize(int width, int height) {
  std::lock_guard lock(mutex_);
  width_ = width > 0 ? width : 0;
  height_ = height > 0 ? height : 0;
}

// Corners get fixed colours, checked in order, so a one-pixel-wide surface gets kTopLeft and
// kBottomLeft; other pixels are x, y and frame each modulo 256, opaque, e.g. (300, 5) in frame 2
// is {44, 5, 2, 255}.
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
  paintedWidth_ = width_;
  paintedHeight_ = height_;
  paintRows(0, height_, frame);
}

void SyntheticSurface::paintRows(int top, int bottom, uint64_t frame) {
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < width_; ++x) {
      Colour c = expectedPixel(x, y, width_, height_, frame);
      std::copy(c.begin(), c.end(), pixels_.begin() + (static_cast<size_t>(y) * width_ + x) * 4);
    }
  }
}

void SyntheticSurface::setAnimated(bool animated) {
  std::lock_guard lock(mutex_);
  animated_ = animated;
  pending_ = FrameChange{};
}

void SyntheticSurface::changeRows(int top, int bottom, uint64_t frame) {
  std::lock_guard lock(mutex_);
  // A size change since the last paint first repaints everything as frame 1.
  if (paintedWidth_ != width_ || paintedHeight_ != height_) paint(1);
  // Rows are clamped into the surface, e.g. -5..500 on a 100-row surface becomes 0..100.
  top = std::clamp(top, 0, height_);
  bottom = std::clamp(bottom, top, height_);
  paintRows(top, bottom, frame);
  // Once the whole picture is pending, row bands add nothing.
  if (pending_.whole) return;
  if (pending_.none()) {
    pending_.top = top;
    pending_.bottom = bottom;
  } else {
    pending_.top = std::min(pending_.top, top);
    pending_.bottom = std::max(pending_.bottom, bottom);
  }
}

bool SyntheticSurface::grab(FrameView* frame) {
  FrameChange ignored;
  return grabChanges(frame, &ignored);
}

bool SyntheticSurface::grabChanges(FrameView* frame, FrameChange* change) {
  *change = FrameChange{};
  if (failing_.load() || sizeUnreadable_.load()) return false;
  int pending = failNext_.load();
  // Takes one failNext_ token per grab; the exchange retries until the decrement lands or no token
  // is left.
  while (pending > 0 && !failNext_.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) return false;
  std::lock_guard lock(mutex_);
  // The pending change is handed out and replaced by an empty one, so the next grab reports only
  // later changes.
  if (!grabLocked(frame)) return false;
  *change = std::exchange(pending_, FrameChange{false, 0, 0});
  return true;
}

bool SyntheticSurface::grabLocked(FrameView* frame) {
  if (width_ <= 0 || height_ <= 0) return false;
  // Grabs with a usable size are numbered from 1; an animated surface paints that number.
  uint64_t n = frames_.fetch_add(1) + 1;
  if (animated_) {
    paint(n);
    pending_ = FrameChange{};  // every grab is a new picture
  } else if (paintedWidth_ != width_ || paintedHeight_ != height_) {
    paint(1);
    pending_ = FrameChange{};
  }
  frame->data = pixels_.data();
  frame->width = width_;
  frame->height = height_;
  frame->stride = width_ * 4;
  return true;
}

}  // namespace kv::media
