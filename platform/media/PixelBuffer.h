// A frame of pixels in memory: 32-bit BGRA (byte order B, G, R, A; from X11
// the fourth byte is padding and may hold anything). Rows are `stride` bytes
// apart, stride >= width * 4. Shared by capture, filters and the movie writer;
// copies share the bytes, so a producer that wants to reuse its memory makes
// a new buffer per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kv::media {

class PixelBuffer {
 public:
  static constexpr int kBytesPerPixel = 4;

  PixelBuffer() = default;

  // Zero-filled buffer with tightly packed rows unless `stride` is larger.
  PixelBuffer(int width, int height, int stride = 0)
      : width_(width > 0 ? width : 0),
        height_(height > 0 ? height : 0),
        stride_(stride >= width_ * kBytesPerPixel ? stride : width_ * kBytesPerPixel),
        bytes_(std::make_shared<std::vector<uint8_t>>(
            static_cast<size_t>(stride_) * static_cast<size_t>(height_))) {}

  // Adopts bytes already laid out as described above; returns an empty
  // buffer when the storage is too small for the geometry.
  static PixelBuffer wrap(int width, int height, int stride, std::vector<uint8_t> bytes) {
    PixelBuffer b;
    if (width <= 0 || height <= 0 || stride < width * kBytesPerPixel) return b;
    if (bytes.size() < static_cast<size_t>(stride) * static_cast<size_t>(height)) return b;
    b.width_ = width;
    b.height_ = height;
    b.stride_ = stride;
    b.bytes_ = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    return b;
  }

  bool empty() const { return !bytes_ || width_ == 0 || height_ == 0; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  size_t sizeInBytes() const { return bytes_ ? bytes_->size() : 0; }

  uint8_t* data() { return bytes_ ? bytes_->data() : nullptr; }
  const uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  uint8_t* row(int y) { return data() + static_cast<size_t>(y) * stride_; }
  const uint8_t* row(int y) const { return data() + static_cast<size_t>(y) * stride_; }

 private:
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::shared_ptr<std::vector<uint8_t>> bytes_;
};

}  // namespace kv::media
