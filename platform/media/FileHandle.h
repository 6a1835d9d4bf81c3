// A file opened for reading, with a reading position, standing in for the
// platform's file handle. Reads never throw: errors read as fewer bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::media {

class FileHandle {
 public:
  // None when the file cannot be opened. With create, a missing file is made
  // empty (mode 0600) first, so a reader can wait for a writer that has not
  // opened the same path yet (a writer that truncates it keeps the inode).
  static std::shared_ptr<FileHandle> openForReading(const std::string& path, bool create = false);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The reading position.
  int64_t offset() const;
  void seek(int64_t offset);
  // Current size of the file (it may be growing); -1 on error.
  int64_t size() const;
  // Up to count bytes from the reading position, which moves past them;
  // fewer at the end of the file. The buffer is never larger than what a
  // regular file holds past the position when the read starts.
  std::vector<uint8_t> read(size_t count);
  // Up to count bytes at the offset; the reading position does not move.
  std::vector<uint8_t> readAt(int64_t offset, size_t count) const;
  void close();

 private:
  FileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace kv::media
