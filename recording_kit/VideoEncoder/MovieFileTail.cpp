#include "recording_kit/VideoEncoder/MovieFileTail.h"

#include <algorithm>

#include "recording_kit/KVLog.h"
#include "recording_kit/VideoEncoder/MP4Atom.h"

namespace kv::kit {

namespace {

uint64_t bigEndian(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

constexpr uint32_t kMdat = MP4Atom::fourcc("mdat");

}  // namespace

std::unique_ptr<MovieFileTail> MovieFileTail::open(const std::string& path) {
  auto file = kv::media::FileHandle::openForReading(path, true);
  if (!file) return nullptr;
  return std::make_unique<MovieFileTail>(std::move(file));
}

MovieFileTail::MovieFileTail(std::shared_ptr<kv::media::FileHandle> file) : file_(std::move(file)) {}

MovieFileTail::~MovieFileTail() { source_.reset(); }

void MovieFileTail::follow(std::shared_ptr<kv::dispatch::SerialQueue> queue, std::function<void()> onGrowth) {
  source_ = std::make_unique<kv::media::FileReadSource>(file_->fd(), std::move(queue), std::move(onGrowth));
  source_->resume();
}

std::unique_ptr<kv::media::FileReadSource> MovieFileTail::stopFollowing() {
  if (source_) source_->cancel();
  return std::move(source_);
}

int64_t MovieFileTail::size() const { return file_ ? file_->size() : -1; }

const std::string& MovieFileTail::path() const {
  static const std::string none;
  return file_ ? file_->path() : none;
}

int64_t MovieFileTail::position() const { return file_ ? file_->offset() : -1; }

void MovieFileTail::close() {
  if (file_) file_->close();
}

void MovieFileTail::scanToMediaData(int64_t& available) {
  while (!foundMDAT_ && available > 8) {
    if (bytesToNextAtom_ == 0) {
      std::vector<uint8_t> header = file_->read(8);
      if (header.size() < 8) {
        file_->seek(file_->offset() - static_cast<int64_t>(header.size()));
        return;
      }
      available -= 8;
      const uint32_t size = static_cast<uint32_t>(bigEndian({header.begin(), header.begin() + 4}));
      const uint32_t type = static_cast<uint32_t>(bigEndian({header.begin() + 4, header.end()}));
      if (type == kMdat) {
        foundMDAT_ = true;
        posMDAT_ = static_cast<uint64_t>(file_->offset() - 8);
        return;
      }
      if (size < 8) {
        // 0 (to the end) and 1 (64-bit size) cannot be skipped here, and a
        // smaller size would never move the reading on.
        KVLOG_ERROR(KOVA_TAG_OBJC, "Unreadable box size %u before the media data of %s", size, file_->path().c_str());
        badFile_ = true;
        return;
      }
      bytesToNextAtom_ = static_cast<int64_t>(size) - 8;
    }
    if (bytesToNextAtom_ > 0) {
      const int64_t skip = std::min(available, bytesToNextAtom_);
      file_->seek(file_->offset() + skip);
      bytesToNextAtom_ -= skip;
      available -= skip;
    }
  }
}

void MovieFileTail::readAvailable(const UnitSink& sink) {
  if (badFile_ || !file_) return;
  const int64_t size = file_->size();
  if (size < 0) return;
  int64_t available = size - file_->offset();
  scanToMediaData(available);
  if (foundMDAT_ && available > 0 && !badFile_) readUnits(static_cast<uint64_t>(available), sink);
}

void MovieFileTail::drainToEnd(const UnitSink& sink) {
  if (badFile_ || !file_) return;
  if (!foundMDAT_) {
    int64_t available = file_->size() - file_->offset();
    scanToMediaData(available);
  }
  if (!foundMDAT_ || badFile_) return;
  const int64_t position = file_->offset();
  int64_t end = -1;
  const std::vector<uint8_t> size32 = file_->readAt(static_cast<int64_t>(posMDAT_), 4);
  if (size32.size() == 4) {
    uint64_t size = bigEndian(size32);
    if (size == 1) {  // a 64-bit size after the type
      const std::vector<uint8_t> size64 = file_->readAt(static_cast<int64_t>(posMDAT_) + 8, 8);
      if (size64.size() == 8) size = bigEndian(size64);
    }
    if (size >= 8) end = static_cast<int64_t>(posMDAT_ + size);
  }
  // A file whose writer failed before the end keeps a size of 0: what is
  // in it is all there will be. A declared size past the file's end is
  // as much as the file holds, no more.
  const int64_t fileSize = file_->size();
  if (end < 0 || end > fileSize) end = fileSize;
  file_->seek(position);
  if (end > position) readUnits(static_cast<uint64_t>(end - position), sink, true);
}

void MovieFileTail::readUnits(uint64_t count, const UnitSink& sink) { readUnits(count, sink, false); }

void MovieFileTail::readUnits(uint64_t count, const UnitSink& sink, bool finished) {
  if (badFile_ || !file_) return;
  const uint64_t prefixSize = static_cast<uint64_t>(lengthSize_);
  while (count > prefixSize) {
    const int64_t start = file_->offset();
    std::vector<uint8_t> prefix = file_->read(prefixSize);
    if (prefix.size() < prefixSize) {
      file_->seek(start);
      return;
    }
    count -= prefixSize;
    const uint64_t length = bigEndian(prefix);
    // A length no encoder writes, or one that runs past the end of a
    // finished file, is a broken file: never a buffer of that size.
    if (length > kMaxUnitBytes || (finished && length > count)) {
      KVLOG_ERROR(KOVA_TAG_OBJC, "A unit of %llu bytes at %lld of %s is longer than %s",
                  static_cast<unsigned long long>(length), static_cast<long long>(start), file_->path().c_str(),
                  length > kMaxUnitBytes ? "any frame" : "what is left of the media data");
      file_->seek(start);
      badFile_ = true;
      return;
    }
    if (length > count) {
      // The rest of the unit is not written yet: read it on a later wake-up.
      file_->seek(start);
      return;
    }
    if (length == 0) continue;  // nothing to hand on
    std::vector<uint8_t> unit = file_->read(length);
    if (unit.size() < length) {
      file_->seek(start);
      return;
    }
    count -= length;
    sink(std::move(unit));
  }
}

}  // namespace kv::kit
