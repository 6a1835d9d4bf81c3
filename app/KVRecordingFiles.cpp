/*
 * Blocking file work for the recordings gallery. copyWithoutOverwrite opens the source, copies its
 * bytes into a hidden mkostemp file inside the target folder, sets the mode from the process
 * umask, syncs and closes it, then tries candidate names in turn through placeWithoutReplacing
 * until one is free. Any failure after the temporary file exists unlinks it. saveVideoCopy first
 * asks the media kit parser for a positive video width and height. removeDocumentFile unlinks a
 * non-folder only when its canonical parent equals the canonical documents folder.
 */
#include "app/KVRecordingFiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "VMediaKit/Core/VAssetInfo.h"
#include "VMediaKit/Core/VAssetParser.h"

namespace fs = std::filesystem;

namespace kv::app {

namespace {

// Names tried are the file's own name, then -2 up to -10000. Once all of them are taken, the copy
// fails with EEXIST.
constexpr int kMaxNameAttempts = 10000;

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Owns one descriptor and closes it on destruction or reset. release hands the descriptor over
// unclosed, so the caller must close it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The process's file-creation mask, read without changing it.
mode_t currentUmask() {
  // Calling umask() would have to set the mask, so it is read from /proc/self/status, whose
  // "Umask:" line holds it in octal. The parse starts past those 6 characters. If the file or the
  // line is missing, 022 is assumed.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

// write may take fewer bytes than asked, so the loop advances and retries. EINTR retries; any
// other error returns false with errno left set.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Copies the whole of in to out; false with errno set on failure.
bool copyBytes(int in, int out, off_t size) {
  // Both calls pass null offsets, so each one advances the descriptors' own file positions. When
  // copy_file_range stops early, the read/write loop carries on from that point to end of file, so
  // a source that grew after fstat is still copied whole.
  off_t left = size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not supported here, or the file shrank: finish with read/write
    left -= n;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(out, buffer.data(), size_t(n))) return false;
  }
}

// Attempt 1 keeps the name; attempt 3 of "clip.mp4" gives "clip-3.mp4".
fs::path candidateName(const fs::path& source, int attempt) {
  if (attempt == 1) return source.filename();
  return fs::path(source.stem().string() + "-" + std::to_string(attempt) + source.extension().string());
}

// Gives the finished temporary file its final name without ever replacing
// an existing file. 0, or the errno of the attempt (EEXIST: name taken).
int placeWithoutReplacing(const fs::path& temp, const fs::path& target) {
  // link fails with EEXIST when target exists, so an existing file is never replaced. On success
  // the temporary name is dropped, leaving the copy under target only.
  if (::link(temp.c_str(), target.c_str()) == 0) {
    ::unlink(temp.c_str());
    return 0;
  }
  int err = errno;
  if (err == EEXIST) return err;
  // File systems without hard links: an exclusive rename.
  if (::syscall(SYS_renameat2, AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  err = errno;
  // EINVAL or ENOSYS means renameat2 or its flag is unsupported here. Any other error, EEXIST
  // included, goes back to the caller.
  if (err != EINVAL && err != ENOSYS) return err;
  // Neither: claim the name exclusively first, then move onto our own claim.
  int claim = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (claim < 0) return errno;
  ::close(claim);
  // rename moves the copy onto the empty placeholder just created. On failure the placeholder is
  // unlinked, so no empty file keeps the name.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(target.c_str());
    return err;
  }
  return 0;
}

}  // namespace

bool KVRecordingFiles::isSavableVideo(const fs::path& file) {
  std::error_code ec;
  // With ec, a missing or unreadable path does not throw; it simply counts as not savable.
  if (!fs::is_regular_file(file, ec)) return false;
  auto facts = VAssetParserMgr::defaultManager().parseAssetBySysWithURL(VURL::fileURLWithPath(file));
  if (!facts) return false;
  // value_or(0) makes a missing width or height count as no video, so a file with no picture is
  // refused.
  return facts->numberForKey(VMediaInfoKeyVideoWidth).value_or(0) > 0 &&
         facts->numberForKey(VMediaInfoKeyVideoHeight).value_or(0) > 0;
}

FileResult KVRecordingFiles::copyWithoutOverwrite(const fs::path& source, const fs::path& folder) {
  FileResult result;
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) {
    result.error = errnoText("cannot open " + source.string(), errno);
    return result;
  }
  struct stat st {};
  // fstat on the opened descriptor checks the very file being read. Its st_size is how much
  // copy_file_range tries first.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error = source.string() + " is not a regular file";
    return result;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The result of create_directories is not checked; whether folder is now a directory decides.
  if (!fs::is_directory(folder, ec)) {
    result.error = "cannot make the folder " + folder.string();
    return result;
  }

  // "clip.mp4" gives "<folder>/.clip.mp4.XXXXXX". The dot hides it, and mkostemp fills the X's and
  // creates the file exclusively. Keeping it in the same folder lets link and rename work within
  // one file system.
  std::string pattern = (folder / ("." + source.filename().string() + ".XXXXXX")).string();
  std::vector<char> tempName(pattern.begin(), pattern.end());
  tempName.push_back('\0');
  Fd out(::mkostemp(tempName.data(), O_CLOEXEC));
  if (out.get() < 0) {
    result.error = errnoText("cannot write in " + folder.string(), errno);
    return result;
  }
  fs::path temp(tempName.data());
  auto fail = [&](const std::string& what, int err) {
    out.reset();
    ::unlink(temp.c_str());
    result.error = errnoText(what, err);
    return result;
  };
  if (!copyBytes(in.get(), out.get(), st.st_size)) return fail("cannot copy " + source.string(), errno);
  // mkostemp created the file as 0600; this gives it the mode a new file normally gets. For
  // example, umask 022 gives 0644.
  if (::fchmod(out.get(), 0666 & ~currentUmask()) != 0) return fail("cannot set the copy's mode", errno);
  if (::fsync(out.get()) != 0) return fail("cannot write the copy to disk", errno);
  // close is checked because delayed write errors can surface there. release stops Fd from closing
  // the descriptor a second time.
  if (::close(out.release()) != 0) return fail("cannot write the copy to disk", errno);

  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    fs::path target = folder / candidateName(source, attempt);
    int err = placeWithoutReplacing(temp, target);
    if (err == 0) {
      // Make the new name itself durable.
      Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // A failed directory sync is not reported; the copy already has its name.
      if (dir.get() >= 0) ::fsync(dir.get());
      result.ok = true;
      result.path = target;
      return result;
    }
    if (err != EEXIST) return fail("cannot name the copy " + target.string(), err);
  }
  return fail("no free name for the copy in " + folder.string(), EEXIST);
}

FileResult KVRecordingFiles::saveVideoCopy(const fs::path& source, const fs::path& folder) {
  if (!isSavableVideo(source)) {
    FileResult result;
    result.error = source.string() + " is not a video that can be saved";
    return result;
  }
  return copyWithoutOverwrite(source, folder);
}

FileResult KVRecordingFiles::removeDocumentFile(const fs::path& file, const fs::path& documents) {
  FileResult result;
  fs::path name = file.filename();
  // The filename of "dir/" is empty and that of "dir/.." is "..", so such paths name no single
  // file.
  if (name.empty() || name == "." || name == "..") {
    result.error = file.string() + " names no file";
    return result;
  }
  std::error_code ec1, ec2;
  // weakly_canonical resolves ".." and symbolic links in the existing part. So
  // "Documents/sub/../a.mp4" counts as directly in Documents, while "Documents/sub/a.mp4" does
  // not.
  fs::path parent = fs::weakly_canonical(file.parent_path(), ec1);
  fs::path docs = fs::weakly_canonical(documents, ec2);
  if (ec1 || ec2 || parent != docs) {
    result.error = file.string() + " is not directly in " + documents.string();
    return result;
  }
  struct stat st {};
  // lstat rather than stat, so a symbolic link is judged and removed itself, never its target.
  if (::lstat(file.c_str(), &st) != 0) {
    result.error = errnoText("cannot remove " + file.string(), errno);
    return result;
  }
  if (S_ISDIR(st.st_mode)) {
    result.error = file.string() + " is a folder";
    return result;
  }
  if (::unlink(file.c_str()) != 0) {
    result.error = errnoText("cannot remove " + file.string(), errno);
    return result;
  }
  result.ok = true;
  result.path = file;
  return result;
}

}  // namespace kv::app
