// The reading side of KVVideoEncoder: the avcC out of the finished probe,
// NAL units out of the growing output file, frames assembled from them, and
// the drain of an old file when the writer moves to the next one.
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/foundation/Log.h"
#include "recording_kit/KVLog.h"
#include "recording_kit/NALUnit.h"
#include "recording_kit/VideoEncoder/KVVideoEncoder.h"
#include "recording_kit/VideoEncoder/MP4Atom.h"

namespace {

// Folds the bytes in most significant first, so {0x00, 0x00, 0x01, 0x2C} gives 300. An empty
// vector gives 0.
uint64_t bigEndian(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

constexpr uint32_t kMdat = MP4Atom::fourcc("mdat");

}  // namespace

// Picks the first track of the finished probe whose tkhd has the enabled flag, then walks down
// mdia, minf, stbl and stsd to the avcC body. Any missing box, short read or out-of-range length
// returns false and leaves avcC_ and lengthSize_ unchanged.
bool KVVideoEncoder::parseParams(const std::string& path) {
  auto file = kv::media::FileHandle::openForReading(path);
  if (!file) return false;
  auto root = MP4Atom::atomAt(0, file->size(), MP4Atom::fourcc("file"), file);
  auto moov = root->childOfType(MP4Atom::fourcc("moov"), 0);
  if (!moov) return false;

  std::shared_ptr<MP4Atom> trak;
  moov->setChildOffset(0);
  while (auto child = moov->nextChild()) {
    if (child->type() != MP4Atom::fourcc("trak")) continue;
    auto tkhd = child->childOfType(MP4Atom::fourcc("tkhd"), 0);
    if (!tkhd) continue;
    std::vector<uint8_t> versionAndFlags = tkhd->readAt(0, 4);
    if (versionAndFlags.size() == 4 && (versionAndFlags[3] & 1)) {  // track enabled
      trak = child;
      break;
    }
  }
  if (!trak) return false;

  std::shared_ptr<MP4Atom> box = trak;
  for (const char* type : {"mdia", "minf", "stbl", "stsd"}) {
    char code[5] = {type[0], type[1], type[2], type[3], 0};
    box = box->childOfType(MP4Atom::fourcc(code), 0);
    if (!box) return false;
  }
  auto avc1 = box->childOfType(MP4Atom::fourcc("avc1"), 8);  // after version, flags and entry count
  if (!avc1) return false;
  auto avcC = avc1->childOfType(MP4Atom::fourcc("avcC"), 78);  // after the visual sample entry's fields
  if (!avcC) return false;
  // A length of at least 7 keeps body[4] in range below. The upper bound keeps the cast to
  // readAt's int32 size exact.
  if (avcC->length() < 7 || avcC->length() > INT32_MAX) return false;
  std::vector<uint8_t> body = avcC->readAt(0, static_cast<int32_t>(avcC->length()));
  if (static_cast<int64_t>(body.size()) != avcC->length()) return false;
  {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    avcC_ = body;
  }
  // The low two bits of avcC byte 4 hold the unit length width minus one, so 0xFF gives 4-byte
  // prefixes and 0xFD gives 2.
  lengthSize_ = (body[4] & 3) + 1;
  return true;
}

// Walks top-level box headers from the current position and skips each body, until it reaches the
// mdat header. bytesToNextAtom_ carries a skip across calls. For example, a 32-byte ftyp read with
// only 20 bytes written skips 12 bytes now and 12 on a later wake-up. It then returns with the
// file at the start of the media data.
void KVVideoEncoder::scanToMediaData(int64_t& available) {
  while (!foundMDAT_ && available > 8) {
    if (bytesToNextAtom_ == 0) {
      std::vector<uint8_t> header = inputFile_->read(8);
      if (header.size() < 8) {
        // A partial header is given back by seeking over it, so the next call reads it whole.
        inputFile_->seek(inputFile_->offset() - static_cast<int64_t>(header.size()));
        return;
      }
      available -= 8;
      uint32_t size = be32(header.data());
      uint32_t type = be32(header.data() + 4);
      if (type == kMdat) {
        foundMDAT_ = true;
        posMDAT_ = static_cast<uint64_t>(inputFile_->offset() - 8);
        return;
      }
      if (size < 8) {
        // 0 (to the end) and 1 (64-bit size) cannot be skipped here, and a
        // smaller size would never move the reading on.
        KVLOG_ERROR(KOVA_TAG_OBJC, "Unreadable box size %u before the media data of %s", size,
                    inputFile_->path().c_str());
        badFile_ = true;
        return;
      }
      bytesToNextAtom_ = static_cast<int64_t>(size) - 8;
    }
    if (bytesToNextAtom_ > 0) {
      int64_t skip = std::min(available, bytesToNextAtom_);
      inputFile_->seek(inputFile_->offset() + skip);
      bytesToNextAtom_ -= skip;
      available -= skip;
    }
  }
}

void KVVideoEncoder::onFileUpdate() {
  if (stopped_ || badFile_ || !inputFile_) return;
  int64_t size = inputFile_->size();
  if (size < 0) return;
  int64_t available = size - inputFile_->offset();
  scanToMediaData(available);
  if (foundMDAT_ && available > 0 && !badFile_) readAndDeliver(static_cast<uint64_t>(available));
}

// Each unit is a lengthSize_-byte big-endian length followed by that many bytes. Every early
// return seeks back to the prefix start, so the position always rests on a unit boundary for the
// next call.
void KVVideoEncoder::readAndDeliver(uint64_t count) {
  const uint64_t prefixSize = static_cast<uint64_t>(lengthSize_);
  while (count > prefixSize) {
    int64_t start = inputFile_->offset();
    std::vector<uint8_t> prefix = inputFile_->read(prefixSize);
    if (prefix.size() < prefixSize) {
      inputFile_->seek(start);
      return;
    }
    count -= prefixSize;
    uint64_t length = bigEndian(prefix);
    if (length > count) {
      // The rest of the unit is not written yet: read it on a later wake-up.
      inputFile_->seek(start);
      return;
    }
    if (length == 0) continue;  // nothing to hand on
    std::vector<uint8_t> nalu = inputFile_->read(length);
    if (nalu.size() < length) {
      inputFile_->seek(start);
      return;
    }
    count -= length;
    onNALU(std::move(nalu));
  }
}

// Groups units into frames. Boundaries are checked only while a frame is pending and the previous
// unit's type is below 6, so a unit following a type 6 or higher unit always joins the pending
// frame. A new frame starts when nal_ref_idc moves between zero and non-zero, when an IDR slice
// follows another type, or when first_mb_in_slice is 0.
void KVVideoEncoder::onNALU(std::vector<uint8_t> nalu) {
  if (nalu.empty()) return;
  const int32_t idc = nalu[0] & 0x60;
  const int32_t type = nalu[0] & 0x1F;
  if (pendingNALU_ && prev_nal_type_ < 6) {
    bool newFrame = false;
    if (idc != prev_nal_idc_ && (idc == 0 || prev_nal_idc_ == 0)) {
      newFrame = true;
    } else if (type != prev_nal_type_ && type == 5) {
      newFrame = true;
    } else if (type >= 1 && type <= 5) {
      NALUnit unit(nalu.data(), static_cast<int32_t>(std::min<size_t>(nalu.size(), INT32_MAX)));
      unit.ResetBits();
      unit.SkipBits(8);
      newFrame = unit.ReadUE() == 0;  // first_mb_in_slice
    }
    if (newFrame) {
      onEncodedFrame();
      pendingNALU_.reset();
    }
  }
  prev_nal_type_ = type;
  prev_nal_idc_ = idc;
  if (!pendingNALU_) {
    pendingNALU_.emplace();
    pendingNALU_->reserve(2);
  }
  pendingNALU_->push_back(std::move(nalu));
}

// Pairs the pending frame with the oldest queued time, or 0 when none is queued. Bits are counted
// only for frames less than a second after the first frame. Thirty 5000-byte frames at 1/30 s
// steps add 1,200,000.
void KVVideoEncoder::onEncodedFrame() {
  if (!pendingNALU_) return;
  double pts = 0;
  if (!popTime(pts)) {
    KV_LOG_INFO("no pts for buffer");
    pts = 0;
  }
  if (firstpts_ < 0) firstpts_ = pts;
  if (pts - firstpts_ < 1.0) {
    uint32_t bytes = 0;
    for (const auto& n : *pendingNALU_) bytes += static_cast<uint32_t>(n.size());
    // 32-bit arithmetic as the estimate has always had; wrapping, not undefined.
    bitspersecond_ = static_cast<int32_t>(static_cast<uint32_t>(bitspersecond_.load()) + 8u * bytes);
  }
  KVNALUnitList frame = std::move(*pendingNALU_);
  pendingNALU_.reset();
  deliverFrame(std::move(frame), pts);
}

// Reads the old file up to the end given by its mdat size field. Under readMutex_ it then closes
// the file, resets the box scan and deletes the file. Unless stopped, it then starts reading the
// current output file. With posMDAT_ 40, a size field of 1000 and the position at 1000, the last
// 40 bytes are read.
void KVVideoEncoder::swapFiles(const std::string& oldPath) {
  if (!stopped_ && inputFile_ && !badFile_) {
    if (!foundMDAT_) {
      int64_t available = inputFile_->size() - inputFile_->offset();
      scanToMediaData(available);
    }
    if (foundMDAT_ && !badFile_) {
      int64_t position = inputFile_->offset();
      int64_t end = -1;
      std::vector<uint8_t> size32 = inputFile_->readAt(static_cast<int64_t>(posMDAT_), 4);
      if (size32.size() == 4) {
        uint64_t size = bigEndian(size32);
        if (size == 1) {  // a 64-bit size after the type
          std::vector<uint8_t> size64 = inputFile_->readAt(static_cast<int64_t>(posMDAT_) + 8, 8);
          if (size64.size() == 8) size = bigEndian(size64);
        }
        if (size >= 8) end = static_cast<int64_t>(posMDAT_ + size);
      }
      // A file whose writer failed before the end keeps a size of 0: what is
      // in it is all there will be.
      if (end < 0) end = inputFile_->size();
      inputFile_->seek(position);
      if (end > position) readAndDeliver(static_cast<uint64_t>(end - position));
    }
  }

  std::lock_guard<std::mutex> readLock(readMutex_);
  if (inputFile_) inputFile_->close();
  inputFile_.reset();
  // Reset so the next file is scanned from its first box, not read as if already inside its mdat.
  foundMDAT_ = false;
  bytesToNextAtom_ = 0;
  ::unlink(oldPath.c_str());
  if (stopped_) {
    swapping_ = false;
    return;
  }
  startReading(makeFilename());
  swapping_ = false;
}
