/*
 * Implements Path's operations over std::filesystem, taking file-system errors as error codes
 * rather than exceptions, so failures come back as an empty path or false. absolute() joins
 * through current() and operator+, and chdir() saves and restores the process-wide current
 * directory around its block.
 */
#include "app/Path.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <QString>

#include "platform/foundation/Log.h"

namespace fs = std::filesystem;

Path Path::current() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  // A failure to read the current directory gives an empty Path.
  return ec ? Path() : Path(p.string());
}

void Path::setCurrent(const Path& path) {
  std::error_code ec;
  fs::current_path(path.path_, ec);
}

Path Path::absolute() const {
  // Example: current "/home/u" and "a/../b//" join to "/home/u/a/../b//", which normalises to
  // "/home/u/b/" and is then trimmed to "/home/u/b".
  fs::path p = isAbsolute() ? fs::path(path_) : fs::path((current() + *this).path_);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool Path::exists() const {
  std::error_code ec;
  // symlink_status, not status, so a dangling symbolic link counts as existing, and delete_ and
  // move act on the link itself.
  return !path_.empty() && fs::exists(fs::symlink_status(path_, ec));
}

bool Path::delete_() const {
  if (!exists()) return false;
  std::error_code ec;
  fs::remove_all(path_, ec);
  return !ec;
}

bool Path::move(const Path& destination) const {
  if (!exists() || destination.exists()) return false;
  std::error_code ec;
  fs::rename(path_, destination.path_, ec);
  if (!ec) return true;
  // Only a cross-device error falls through to copying; any other rename error is a plain failure.
  if (ec != std::errc::cross_device_link) return false;
  // Another file system: copy, then remove the source only once the copy is whole.
  fs::copy(path_, destination.path_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    // A partial copy is removed so the destination is absent again and the source is left
    // untouched.
    fs::remove_all(destination.path_, ec);
    return false;
  }
  fs::remove_all(path_, ec);
  return true;
}

bool Path::chdir(const std::function<void()>& block) const {
  // The previous directory is captured before the change so Restore can return to it.
  Path previous = current();
  if (path_.empty() || ::chdir(path_.c_str()) != 0) return false;
  // Changes back even when the block throws.
  struct Restore {
    const Path& to;
    ~Restore() {
      if (!to.path_.empty() && ::chdir(to.path_.c_str()) != 0)
        KV_LOG_ERROR("Cannot change back to %s: %s", to.path_.c_str(), strerror(errno));
    }
  } restore{previous};
  if (block) block();
  return true;
}

bool operator==(const Path& a, const Path& b) {
  // Identical bytes skip the costlier comparison of both texts in decomposed form (NFD).
  if (a.path_ == b.path_) return true;
  return QString::fromStdString(a.path_).normalized(QString::NormalizationForm_D) ==
         QString::fromStdString(b.path_).normalized(QString::NormalizationForm_D);
}

Path operator+(const Path& a, const Path& b) {
  // An empty side adds nothing; a separator there would make "b" absolute.
  if (a.path_.empty()) return b;
  if (b.path_.empty()) return a;
  const bool left = !a.path_.empty() && a.path_.back() == '/';
  const bool right = !b.path_.empty() && b.path_.front() == '/';
  // Example: "a/" + "/b" drops one separator to give "a/b"; "a" + "b" inserts one.
  if (left && right) return a.path_ + b.path_.substr(1);
  if (left || right) return a.path_ + b.path_;
  return a.path_ + Path::separator + b.path_;
}
