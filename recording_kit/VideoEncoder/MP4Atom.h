// A reader of ISO base-media boxes (ISO/IEC 14496-12) in a file: one box's
// body, walked child by child. Used to find the avcC of a finished movie.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/FileHandle.h"

class MP4Atom {
 public:
  // A box whose body starts at offset with size bytes; children are looked
  // for from the start of the body.
  static std::shared_ptr<MP4Atom> atomAt(int64_t offset, int64_t size, uint32_t type,
                                         std::shared_ptr<kv::media::FileHandle> file);

  // Bytes at offset (relative to the body); fewer at the end of the file.
  std::vector<uint8_t> readAt(int64_t offset, int32_t size) const;
  void setChildOffset(int64_t offset) { nextChild_ = offset; }
  // The box at the child cursor, which then moves past it; none at the end
  // of the body, for a header that cannot be read, a box smaller than its
  // own header or one that runs past this box's end.
  std::shared_ptr<MP4Atom> nextChild();
  // The first child of the type from startAt on, or none.
  std::shared_ptr<MP4Atom> childOfType(uint32_t type, int64_t startAt);

  uint32_t type() const { return type_; }
  void setType(uint32_t type) { type_ = type; }
  int64_t length() const { return length_; }
  void setLength(int64_t length) { length_ = length; }
  int64_t offset() const { return offset_; }

  static constexpr uint32_t fourcc(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
           uint32_t(uint8_t(code[3]));
  }

 private:
  std::shared_ptr<kv::media::FileHandle> file_;
  int64_t offset_ = 0;
  int64_t length_ = 0;
  uint32_t type_ = 0;
  int64_t nextChild_ = 0;
};
