// A frame of pixels in memory, in one of two layouts:
//   BGRA  32-bit pixels, byte order B, G, R, A; rows `stride` bytes apart,
//         stride >= width * 4.
//   I420  what the H.264 encoder takes: planar Y, then U and V at half the
//         width and height, planes packed back to back (even sides only).
// Shared by capture, filters and the movie writer; copies share the bytes,
// so a producer that wants to reuse its memory makes a new buffer per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kv::media {

enum class PixelFormat { BGRA, I420 };

// What the colours of an I420 picture mean, in the code points that H.264's
// VUI and the containers' colour boxes use (ISO/IEC 23091-2; FFmpeg's
// AVColor* enums share them).
struct PictureColours {
  int primaries;
  int transfer;
  int matrix;
  bool fullRange;
};

// Every I420 picture made here from the screen: the desktop's sRGB pixels
// (BT.709 primaries, sRGB transfer) through the BT.601 matrix at limited
// range (luma 16-235), which is what libyuv's ARGB conversion computes and
// what swscale does unless told otherwise. A stream that declares nothing is
// read as BT.709 by most players, which turns red into orange.
inline constexpr PictureColours kScreenPictureColours{1, 13, 6, false};

class PixelBuffer {
 public:
  static constexpr int kBytesPerPixel = 4;

  // Bytes of an I420 picture of that (even) size.
  static size_t i420Size(int width, int height) {
    return static_cast<size_t>(width) * height + 2 * (static_cast<size_t>(width / 2) * (height / 2));
  }
  // An I420 picture over shared storage; empty for odd or empty sides or
  // storage that is too small.
  static PixelBuffer adoptI420(int width, int height, std::shared_ptr<std::vector<uint8_t>> bytes) {
    PixelBuffer b;
    if (!bytes || width <= 0 || height <= 0 || (width | height) & 1) return b;
    if (bytes->size() < i420Size(width, height)) return b;
    b.width_ = width;
    b.height_ = height;
    b.stride_ = width;
    b.format_ = PixelFormat::I420;
    b.bytes_ = std::move(bytes);
    return b;
  }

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
  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return stride_; }
  size_t sizeInBytes() const { return bytes_ ? bytes_->size() : 0; }

  uint8_t* data() { return bytes_ ? bytes_->data() : nullptr; }
  const uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  uint8_t* row(int y) { return data() + static_cast<size_t>(y) * stride_; }
  const uint8_t* row(int y) const { return data() + static_cast<size_t>(y) * stride_; }

  // Planes of an I420 picture: 0 Y, 1 U, 2 V (plane 0 of BGRA is the pixels).
  int planeStride(int plane) const { return format_ == PixelFormat::I420 && plane > 0 ? width_ / 2 : stride_; }
  uint8_t* plane(int plane) { return const_cast<uint8_t*>(std::as_const(*this).plane(plane)); }
  const uint8_t* plane(int plane) const {
    if (!data() || plane == 0) return data();
    const size_t luma = static_cast<size_t>(width_) * height_;
    return data() + luma + (plane == 2 ? luma / 4 : 0);
  }
  // True when both are views of the same bytes.
  bool sharesBytesWith(const PixelBuffer& other) const { return bytes_ && bytes_ == other.bytes_; }

 private:
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  PixelFormat format_ = PixelFormat::BGRA;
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

  PixelBuffer acquire(int width, int height, PixelFormat format = PixelFormat::BGRA) {
    if (width <= 0 || height <= 0) return PixelBuffer();
    if (format == PixelFormat::I420 && (width | height) & 1) return PixelBuffer();
    const int stride = width * PixelBuffer::kBytesPerPixel;
    const size_t size = format == PixelFormat::I420 ? PixelBuffer::i420Size(width, height)
                                                    : static_cast<size_t>(stride) * static_cast<size_t>(height);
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
    if (format == PixelFormat::I420) return PixelBuffer::adoptI420(width, height, std::move(bytes));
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
