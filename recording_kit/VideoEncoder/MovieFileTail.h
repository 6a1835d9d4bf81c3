// Follows a movie file that a writer is growing and gets the H.264 stream
// out of it: skips the boxes before the media data, then reads the
// length-prefixed NAL units as they are written, whole units only (a unit
// still being written is read on a later wake-up). A read source on a
// serial queue wakes the reading whenever the file grows.
//
// The reading runs on that queue, or on whoever drains a finished file;
// never on two threads at once. follow, stopFollowing and size may be called
// from another thread with the owner's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Queues.h"
#include "platform/media/FileHandle.h"
#include "platform/media/FileReadSource.h"

namespace kv::kit {

class MovieFileTail {
 public:
  using UnitSink = std::function<void(std::vector<uint8_t> unit)>;

  // Opens path for reading. The writer may not have opened its file yet
  // (it does so with its first frame): a missing file is made empty, so
  // reading waits for the writer instead of giving up. nullptr when the
  // file cannot be opened.
  static std::unique_ptr<MovieFileTail> open(const std::string& path);
  explicit MovieFileTail(std::shared_ptr<kv::media::FileHandle> file);
  ~MovieFileTail();
  MovieFileTail(const MovieFileTail&) = delete;
  MovieFileTail& operator=(const MovieFileTail&) = delete;

  // Width of the units' length fields (from the avcC), 1 to 4.
  void setLengthSize(int32_t bytes) { lengthSize_ = bytes; }
  int32_t lengthSize() const { return lengthSize_; }

  // Starts the read source: onGrowth runs on queue whenever the file grows.
  void follow(std::shared_ptr<kv::dispatch::SerialQueue> queue, std::function<void()> onGrowth);
  // No wake-up starts after this returns. The source is handed back to be
  // released where waiting for its watcher is harmless.
  std::unique_ptr<kv::media::FileReadSource> stopFollowing();

  // Reads what has been written since the last call; each whole unit goes
  // to sink (zero-length units are skipped).
  void readAvailable(const UnitSink& sink);
  // Reads the rest of a finished file, up to the end of its media data (to
  // the end of the file when the media data's size was never written, as
  // when the writer failed).
  void drainToEnd(const UnitSink& sink);
  // Reads whole units from the reading position within the next count
  // bytes; a unit cut by the count or the file's end waits.
  void readUnits(uint64_t count, const UnitSink& sink);

  // The longest unit read: far above any encoded frame's. A longer length
  // field makes the file bad (nothing more is read), as does a unit
  // longer than the rest of a finished file's media data.
  static constexpr uint64_t kMaxUnitBytes = 64ull << 20;

  // The file's current size; -1 on error.
  int64_t size() const;
  const std::string& path() const;
  int64_t position() const;
  bool inMediaData() const { return foundMDAT_; }
  // A box before the media data that cannot be skipped, or a unit length
  // that cannot be right: nothing more is read.
  bool badFile() const { return badFile_; }
  void close();

 private:
  void scanToMediaData(int64_t& available);
  // finished: the count is all the media data there will be.
  void readUnits(uint64_t count, const UnitSink& sink, bool finished);

  std::shared_ptr<kv::media::FileHandle> file_;
  std::unique_ptr<kv::media::FileReadSource> source_;
  int32_t lengthSize_ = 4;
  bool foundMDAT_ = false;
  uint64_t posMDAT_ = 0;
  int64_t bytesToNextAtom_ = 0;
  bool badFile_ = false;
};

}  // namespace kv::kit
