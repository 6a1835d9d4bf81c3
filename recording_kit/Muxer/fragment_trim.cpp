#include "recording_kit/Muxer/fragment_trim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "recording_kit/KVLog.h"

namespace {

struct TopBox {
  char type[5] = {};
  int64_t start = 0;
  int64_t end = 0;  // past the box; beyond the file when it was cut
};

bool readFully(int fd, int64_t at, uint8_t* into, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

uint64_t bigEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The top-level box at `at`, or false when its header is cut or malformed.
// A size of 0 ("to the end of the file") never marks a complete box here.
bool boxAt(int fd, int64_t at, int64_t fileSize, TopBox& box) {
  uint8_t head[16];
  if (fileSize - at < 8 || !readFully(fd, at, head, 8)) return false;
  uint64_t size = bigEndian(head, 4);
  std::memcpy(box.type, head + 4, 4);
  int64_t headerSize = 8;
  if (size == 1) {
    if (fileSize - at < 16 || !readFully(fd, at + 8, head + 8, 8)) return false;
    size = bigEndian(head + 8, 8);
    headerSize = 16;
  }
  if (size == 0 || size < static_cast<uint64_t>(headerSize) || size > static_cast<uint64_t>(INT64_MAX - at))
    return false;
  box.start = at;
  box.end = at + static_cast<int64_t>(size);
  return true;
}

bool is(const TopBox& box, const char* type) { return std::memcmp(box.type, type, 4) == 0; }

}  // namespace

int64_t muxer_trim_to_complete_fragments(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int64_t fileSize = st.st_size;
  int64_t good = -1;  // end of the last box that leaves a readable file
  bool haveMoov = false;
  bool inFragment = false;  // a moof seen, its mdat not yet
  TopBox box;
  for (int64_t at = 0; boxAt(fd, at, fileSize, box) && box.end <= fileSize; at = box.end) {
    if (is(box, "moov")) haveMoov = true;
    if (is(box, "moof")) {
      inFragment = true;
      continue;
    }
    if (is(box, "mdat")) inFragment = false;
    if (haveMoov && !inFragment) good = box.end;
  }
  int64_t result = -1;
  if (good >= 0 && good < fileSize) {
    if (::ftruncate(fd, static_cast<off_t>(good)) == 0) {
      KVLOG_INFO(KOVA_TAG_IOS, "Cut %s back to its last complete fragment: %lld of %lld bytes", path.c_str(),
                 static_cast<long long>(good), static_cast<long long>(fileSize));
      result = good;
    } else {
      const int e = errno;
      KVLOG_ERROR(KOVA_TAG_IOS, "Can't cut %s back to its last complete fragment: %s", path.c_str(), strerror(e));
    }
  } else if (good >= 0) {
    result = fileSize;
  }
  ::close(fd);
  return result;
}
