// A frame of pixels in memory: 32-bit BGRA (byte order B, G, R, A; from X11
// the fourth byte is padding and may hold anything). Rows are `stride` bytes
// apart, stride >= width * 4. Shared by capture, filters and the movie writer;
// copies share the bytes, so a producer that wants to reuse its memory makes
// a new buffer per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
        bytes_(std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(stride_) * static_cast<size_t>(height_))) {}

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

  // Adopts shared storage (used by PixelBufferPool); same checks as wrap().
  static PixelBuffer adopt(int width, int height, int stride, std::shared_ptr<std::vector<uint8_t>> bytes) {
    PixelBuffer b;
    if (!bytes || width <= 0 || height <= 0 || stride < width * kBytesPerPixel) return b;
    if (bytes->size() < static_cast<size_t>(stride) * static_cast<size_t>(height)) return b;
    b.width_ = width;
    b.height_ = height;
    b.stride_ = stride;
    b.bytes_ = std::move(bytes);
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

// Recycles the storage of frames of one size, as a capture loop hands out a
// new buffer every frame: a buffer's bytes come back to the pool when its last
// copy goes away, so steady recording allocates (and zero-fills) nothing.
// Contents of a reused buffer are whatever the previous frame left: the
// caller overwrites every pixel.
class PixelBufferPool {
 public:
  explicit PixelBufferPool(size_t maxFree = 8) : shared_(std::make_shared<Shared>()) { shared_->maxFree = maxFree; }

  PixelBuffer acquire(int width, int height) {
    if (width <= 0 || height <= 0) return PixelBuffer();
    const int stride = width * PixelBuffer::kBytesPerPixel;
    const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(height);
    std::unique_ptr<std::vector<uint8_t>> storage;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->size != size) {
        shared_->free.clear();  // a new frame size retires the old storage
        shared_->size = size;
      }
      if (!shared_->free.empty()) {
        storage = std::move(shared_->free.back());
        shared_->free.pop_back();
      }
    }
    if (!storage) storage = std::make_unique<std::vector<uint8_t>>(size);
    std::weak_ptr<Shared> home = shared_;
    std::shared_ptr<std::vector<uint8_t>> bytes(storage.release(), [home](std::vector<uint8_t>* v) {
      std::unique_ptr<std::vector<uint8_t>> owned(v);
      if (auto pool = home.lock()) {
        std::lock_guard lock(pool->mutex);
        if (owned->size() == pool->size && pool->free.size() < pool->maxFree) pool->free.push_back(std::move(owned));
      }
    });
    return PixelBuffer::adopt(width, height, stride, std::move(bytes));
  }

 private:
  struct Shared {
    std::mutex mutex;
    size_t size = 0;
    size_t maxFree = 8;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> free;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kv::media
