/*
 * Reads ISO base-media boxes through a shared file handle. atomAt wraps a body range. nextChild
 * parses the header at the child cursor and returns the child with its body's absolute file
 * offset. childOfType rewinds the cursor and scans. Each atom keeps its own cursor relative to its
 * body, so nested searches do not disturb each other.
 */
#include "recording_kit/VideoEncoder/MP4Atom.h"

namespace {

uint64_t bigEndian(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
  uint64_t v = 0;
  for (size_t i = 0; i < count; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

}  // namespace

std::shared_ptr<MP4Atom> MP4Atom::atomAt(int64_t offset, int64_t size, uint32_t type,
                                         std::shared_ptr<kv::media::FileHandle> file) {
  auto atom = std::make_shared<MP4Atom>();
  atom->file_ = std::move(file);
  atom->offset_ = offset;
  atom->length_ = size;
  atom->type_ = type;
  atom->nextChild_ = 0;
  return atom;
}

std::vector<uint8_t> MP4Atom::readAt(int64_t offset, int32_t size) const {
  if (!file_ || offset < 0 || size <= 0) return {};
  return file_->readAt(offset_ + offset, static_cast<size_t>(size));
}

std::shared_ptr<MP4Atom> MP4Atom::nextChild() {
  if (nextChild_ < 0 || nextChild_ > length_ - 8) return nullptr;
  std::vector<uint8_t> header = readAt(nextChild_, 8);
  if (header.size() < 8) return nullptr;
  int64_t headerLength = 8;
  uint64_t size = bigEndian(header, 0, 4);
  uint32_t type = static_cast<uint32_t>(bigEndian(header, 4, 4));
  if (size == 1) {
    std::vector<uint8_t> large = readAt(nextChild_ + 8, 8);
    if (large.size() < 8) return nullptr;
    size = bigEndian(large, 0, 8);
    headerLength = 16;
  } else if (size == 0) {
    size = static_cast<uint64_t>(length_ - nextChild_);  // runs to the end of its parent
  }
  // A uuid box carries a 16-byte extended type, which is counted as header.
  if (type == fourcc("uuid")) headerLength += 16;
  // A box smaller than its own header (a 64-bit size of 0 among them) would
  // never move the cursor on; one past the parent's end is not ours.
  if (size < static_cast<uint64_t>(headerLength)) return nullptr;
  if (size > static_cast<uint64_t>(length_ - nextChild_)) return nullptr;
  // With the body at 100, the cursor at 16, an 8-byte header and size 40, the child's body is at
  // 124 with 32 bytes, and the cursor moves to 56.
  auto child = atomAt(offset_ + nextChild_ + headerLength, static_cast<int64_t>(size) - headerLength, type, file_);
  nextChild_ += static_cast<int64_t>(size);
  return child;
}

std::shared_ptr<MP4Atom> MP4Atom::childOfType(uint32_t type, int64_t startAt) {
  // Rewinds the cursor to startAt and leaves it just past the match, so a nextChild loop on the
  // same atom would lose its place.
  setChildOffset(startAt);
  while (auto child = nextChild()) {
    if (child->type() == type) return child;
  }
  return nullptr;
}
