// Helpers shared by the encoder tests: a window into the encoder's reading
// side, a thread-safe collector of delivered frames and a moving BGRA picture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/PixelBuffer.h"
#include "recording_kit/VideoEncoder/KVVideoEncoder.h"

// Every helper reads or sets the encoder's members directly (tail_, lengthSize_, times_,
// assembler_, currentFile_), so a test can drive the reading side step by step and inspect its
// state between steps.
class KVVideoEncoderTestAccess {
 public:
  // Reads the file without a read source: the test calls onFileUpdate itself.
  static void openInput(KVVideoEncoder& e, const std::string& path) {
    // Any tail already open is replaced. The tail is given the encoder's current length size at
    // once, so a width set earlier is kept, for example 2 after parseParams read a two-byte avcC.
    e.tail_ = std::make_unique<kv::kit::MovieFileTail>(kv::media::FileHandle::openForReading(path));
    e.tail_->setLengthSize(e.lengthSize_);
  }
  // Reads the file through a real read source on the read queue.
  static void startReading(KVVideoEncoder& e, const std::string& path) {
    // startReading runs with readMutex_ held for the whole call.
    std::lock_guard<std::mutex> lock(e.readMutex_);
    e.startReading(path);
  }
  static void pushTime(KVVideoEncoder& e, double seconds) { e.pushTime(seconds); }
  static size_t queuedTimes(KVVideoEncoder& e) {
    // The count is read under timesMutex_, the lock that guards times_.
    std::lock_guard<std::mutex> lock(e.timesMutex_);
    return e.times_.size();
  }
  // Both copies are set. If only lengthSize_ changed, an open tail would go on splitting units
  // with the old prefix width.
  static void setLengthSize(KVVideoEncoder& e, int32_t n) {
    e.lengthSize_ = n;
    if (e.tail_) e.tail_->setLengthSize(n);
  }
  static int32_t lengthSize(KVVideoEncoder& e) { return e.lengthSize_; }
  // These three answer false, false and -1 when no tail is open yet, so a test may ask before
  // openInput.
  static bool badFile(KVVideoEncoder& e) { return e.tail_ && e.tail_->badFile(); }
  static bool foundMDAT(KVVideoEncoder& e) { return e.tail_ && e.tail_->inMediaData(); }
  static int64_t readPosition(KVVideoEncoder& e) { return e.tail_ ? e.tail_->position() : -1; }
  static size_t pendingUnits(KVVideoEncoder& e) { return e.assembler_.pendingUnits(); }
  static int32_t currentFile(KVVideoEncoder& e) { return e.currentFile_.load(); }
};

// The arguments of one output call, kept by value.
struct DeliveredFrame {
  KVNALUnitList units;
  double pts = 0;
};

class FrameCollector {
 public:
  // The block captures this, so the collector must outlive the encoder's last call to it. The
  // block always answers 0.
  KVVideoOutputBlock outputBlock() {
    return [this](KVNALUnitList units, double pts) -> int32_t {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back({std::move(units), pts});
      // A frame that arrives while no avcC has been recorded sets the flag, and the flag is never
      // cleared.
      if (params_.empty()) frameBeforeParams_ = true;
      // One condition variable serves both waitForFrames and waitForParams, so every delivery
      // wakes both kinds of waiter.
      cv_.notify_all();
      return 0;
    };
  }
  KVVideoParamsBlock paramsBlock() {
    return [this](const std::vector<uint8_t>& avcC) -> int32_t {
      std::lock_guard<std::mutex> lock(mutex_);
      params_.push_back(avcC);
      cv_.notify_all();
      return 0;
    };
  }
  // Counts all frames delivered so far, not only new ones. Returns false when the timeout passes
  // first.
  bool waitForFrames(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }
  bool waitForParams(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return !params_.empty(); });
  }
  // Returns a copy taken under the lock, so the caller can read it while deliveries go on.
  std::vector<DeliveredFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<std::vector<uint8_t>> params() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
  }
  size_t frameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  bool frameBeforeParams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frameBeforeParams_;
  }

 private:
  // Mutable, so the const getters can lock it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<DeliveredFrame> frames_;
  std::vector<std::vector<uint8_t>> params_;
  bool frameBeforeParams_ = false;
};

// A picture that changes with the index, so the encoder has work to do.
inline kv::media::PixelBuffer movingPicture(int width, int height, int index) {
  // The first three channels are gradients, each shifted by its own step per index. Alpha is 0xFF.
  kv::media::PixelBuffer b(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = b.row(y);
    for (int x = 0; x < width; ++x) {
      // Masking keeps each value in 0..255. For example, x=100 and index=2 give (300+14)&0xFF =
      // 58.
      row[x * 4 + 0] = static_cast<uint8_t>((x * 3 + index * 7) & 0xFF);
      row[x * 4 + 1] = static_cast<uint8_t>((y * 2 + index * 5) & 0xFF);
      row[x * 4 + 2] = static_cast<uint8_t>(((x + y) + index * 11) & 0xFF);
      row[x * 4 + 3] = 0xFF;
    }
  }
  // A square of side height/4 gets channel 1 set to 0xFF on rows box..2*box-1. Its left edge moves
  // 6 pixels per index and wraps within width-box. With 160x96, box is 24 and index 30 gives 180 %
  // 136 = 44. The width must exceed height/4, or the modulo divides by zero.
  int box = height / 4;
  int bx = (index * 6) % (width - box);
  for (int y = box; y < 2 * box; ++y)
    for (int x = bx; x < bx + box; ++x) b.row(y)[x * 4 + 1] = 0xFF;
  return b;
}
