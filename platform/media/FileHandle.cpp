/*
 * Wraps a POSIX descriptor opened read-only with close-on-exec. offset, seek and size ask the
 * kernel each time instead of caching. Both reads first cap the count by what a regular file holds
 * past the offset, then loop until the count is filled, the end is reached or an error occurs.
 */
#include "platform/media/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kv::media {

std::shared_ptr<FileHandle> FileHandle::openForReading(const std::string& path, bool create) {
  // The mode matters only when O_CREAT makes a new file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return nullptr;
  return std::shared_ptr<FileHandle>(new FileHandle(fd, path));
}

FileHandle::~FileHandle() { close(); }

void FileHandle::close() {
  // Setting -1 makes a second close, such as the destructor's, do nothing, and every later call
  // gives an empty or zero result.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int64_t FileHandle::offset() const {
  if (fd_ < 0) return 0;
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  return pos < 0 ? 0 : pos;
}

void FileHandle::seek(int64_t offset) {
  if (fd_ >= 0 && offset >= 0) ::lseek(fd_, offset, SEEK_SET);
}

int64_t FileHandle::size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

namespace {

// What a read at the offset can give: never more than the file holds now,
// so that a count taken from the file itself cannot size the buffer.
size_t readable(int fd, int64_t offset, size_t count) {
  struct stat st;
  // Pipes, devices and a failed fstat keep the caller's count. For example, a 100-byte file read
  // at offset 90 for 4096 bytes gives 10.
  if (fd < 0 || offset < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return count;
  if (st.st_size <= offset) return 0;
  return static_cast<size_t>(std::min<uint64_t>(count, static_cast<uint64_t>(st.st_size - offset)));
}

}  // namespace

std::vector<uint8_t> FileHandle::read(size_t count) {
  count = readable(fd_, offset(), count);
  std::vector<uint8_t> out(count);
  size_t got = 0;
  while (fd_ >= 0 && got < count) {
    ssize_t n = ::read(fd_, out.data() + got, count - got);
    // An interrupted read is tried again; end of file (0) or any other error stops with what was
    // gathered so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::vector<uint8_t> FileHandle::readAt(int64_t offset, size_t count) const {
  count = readable(fd_, offset, count);
  std::vector<uint8_t> out(count);
  size_t got = 0;
  while (fd_ >= 0 && offset >= 0 && got < count) {
    ssize_t n = ::pread(fd_, out.data() + got, count - got, offset + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace kv::media
