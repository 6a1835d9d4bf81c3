#include "recording_kit/Muxer/fragment_trim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/media/FileHandle.h"
#include "recording_kit/KVLog.h"
#include "recording_kit/VideoEncoder/MP4Atom.h"

namespace {

bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Where the file stops being readable: past the last top-level box that
// completes the header (ftyp, moov) or a fragment (moof, then its mdat), or
// -1 without a complete moov. The walk stops at a box cut by the end.
int64_t endOfLastCompleteFragment(const std::shared_ptr<kv::media::FileHandle>& file, int64_t fileSize) {
  auto top = MP4Atom::atomAt(0, fileSize, 0, file);
  int64_t good = -1;
  bool haveMoov = false;
  bool inFragment = false;  // a moof seen, its mdat not yet
  while (auto box = top->nextChild()) {
    if (box->type() == MP4Atom::fourcc("moov")) haveMoov = true;
    if (box->type() == MP4Atom::fourcc("moof")) {
      inFragment = true;
      continue;
    }
    if (box->type() == MP4Atom::fourcc("mdat")) inFragment = false;
    if (haveMoov && !inFragment) good = box->offset() + box->length();
  }
  return good;
}

}  // namespace

int64_t muxer_trim_to_complete_fragments(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  auto file = kv::media::FileHandle::openForReading(path);
  const int64_t fileSize = file && sameFile(fd, file->fd()) ? file->size() : -1;
  const int64_t good = fileSize >= 0 ? endOfLastCompleteFragment(file, fileSize) : -1;
  int64_t result = good < 0 ? -1 : fileSize;
  if (good >= 0 && good < fileSize) {
    if (::ftruncate(fd, static_cast<off_t>(good)) == 0) {
      KVLOG_INFO(KOVA_TAG_IOS, "Cut %s back to its last complete fragment: %lld of %lld bytes", path.c_str(),
                 static_cast<long long>(good), static_cast<long long>(fileSize));
      result = good;
    } else {
      const int e = errno;
      KVLOG_ERROR(KOVA_TAG_IOS, "Can't cut %s back to its last complete fragment: %s", path.c_str(), strerror(e));
    }
  }
  ::close(fd);
  return result;
}
