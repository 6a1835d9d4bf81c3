/*
 * Presents the user's Videos and Music folders as a camera roll and a music library, and maps
 * their files to asset URLs and back. walkFiles visits regular files below a root. MusicLibrary
 * names each audio or video file by a hash of its relative path, and every id lookup rescans the
 * folder. CameraRoll builds URLs from relative paths and resolves them with a containment check,
 * and filePathForURL chooses between these by scheme. LibraryChangeObserver runs an inotify
 * descriptor through a ReadSource: each wake drains the events, re-adds watches, calls back and
 * re-enables.
 */
#include "VMediaKit/Core/MediaLibrary.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/inotify.h>
#include <unistd.h>

#include "NLUtility/NLUtility.h"
#include "VMediaKit/Core/VDirectoryWatcher.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Log.h"

namespace fs = std::filesystem;

namespace kv::vmediakit {

namespace {

std::string extensionOf(const fs::path& p) {
  std::string ext = p.extension().string();
  // Drops the leading dot: "clip.MP4" gives "MP4", and a name without extension gives "".
  return ext.empty() ? ext : ext.substr(1);
}

std::string upper(std::string s) {
  // The cast to unsigned char keeps negative chars away from toupper, where they are undefined.
  for (auto& c : s) c = char(std::toupper((unsigned char)c));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

// A relative path that stays below its root: no "..", no root, not empty.
bool isContainedRelative(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel)
    if (part == ".." || part == ".") return false;
  return true;
}

// Regular files below root, in the order the file system gives them.
template <class F>
std::error_code walkFiles(const fs::path& root, F&& visit) {
  std::error_code ec;
  // A root that cannot be opened, such as a missing one, returns its error at once.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return ec;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only an error opening root is returned; one while advancing just ends the walk.
    if (ec) break;
    std::error_code sec;
    // Entries whose type cannot be read count as not regular and are skipped.
    if (it->is_regular_file(sec)) visit(it->path());
  }
  return {};
}

}  // namespace

fs::path MusicLibrary::root() { return kv::foundation::AppPaths::musicDir(); }

uint64_t MusicLibrary::persistentIDForRelativePath(const std::string& relative) {
  // XORs each byte in, then multiplies. The empty path keeps the starting constant.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : relative) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Keeps 0 free as the default id of MusicLibraryItem, which the music browser filters out.
  return h ? h : 1;
}

std::vector<MusicLibraryItem> MusicLibrary::allItems() {
  std::vector<MusicLibraryItem> items;
  fs::path base = root();
  walkFiles(base, [&](const fs::path& file) {
    std::string ext = extensionOf(file);
    uint32_t type = 0;
    // Video is checked first, so an extension valid for both counts as a movie.
    if (NLUtility::isValidVideoFileExtension(ext)) type = kMediaTypeMovie;
    else if (NLUtility::isValidAudioFileExtension(ext)) type = kMediaTypeMusic;
    if (!type) return;
    MusicLibraryItem item;
    // Uses the path relative to the Music folder, so renaming or moving a file changes its id.
    item.persistentID = persistentIDForRelativePath(file.lexically_relative(base).string());
    item.mediaType = type;
    item.path = file;
    item.assetURL =
        VURL::URLWithString("ipod-library://item/item." + lower(ext) + "?id=" + std::to_string(item.persistentID));
    items.push_back(std::move(item));
  });
  return items;
}

std::optional<MusicLibraryItem> MusicLibrary::itemWithPersistentID(uint64_t persistentID) {
  // Each lookup walks the whole Music folder again, and the first matching id wins.
  for (auto& item : allItems())
    if (item.persistentID == persistentID) return item;
  return std::nullopt;
}

fs::path CameraRoll::root() { return kv::foundation::AppPaths::videosDir(); }

std::optional<VError> CameraRoll::enumerateVideos(std::vector<VURL>& out) {
  fs::path base = root();
  std::error_code ec;
  if (!fs::exists(base, ec)) return std::nullopt;
  ec = walkFiles(base, [&](const fs::path& file) {
    // Appends to out without clearing it first.
    if (NLUtility::isValidVideoFileExtension(extensionOf(file))) out.push_back(assetURLForPath(file));
  });
  if (!ec) return std::nullopt;
  // The asset library's own codes: access denied, or an unknown failure.
  bool denied = ec == std::errc::permission_denied;
  // Comparing with std::errc matches through the generic error category.
  return VError{"ALAssetsLibraryErrorDomain", denied ? -3311L : -1L, denied ? "User denied access" : ec.message()};
}

VURL CameraRoll::assetURLForPath(const fs::path& file) {
  // generic_string uses '/' on every platform: Videos/trip/clip.mov gives "trip/clip.mov" with ext
  // "MOV".
  fs::path rel = file.lexically_relative(root());
  return VURL::URLWithString("assets-library://asset/" + percentEncodePath(rel.generic_string()) +
                             "?ext=" + upper(extensionOf(file)));
}

std::optional<fs::path> CameraRoll::pathForAssetURL(const VURL& url) {
  // Needs at least "/" plus one character of path under host "asset"; the ext query is ignored.
  if (url.scheme() != "assets-library" || url.host() != "asset" || url.path().size() < 2) return std::nullopt;
  // Drops the leading '/'. lexically_normal folds "a/../b" into "b", so a ".." left over means the
  // path climbs out of root and is rejected next.
  fs::path rel = fs::path(url.path().substr(1)).lexically_normal();
  if (!isContainedRelative(rel)) return std::nullopt;
  return root() / rel;
}

std::optional<fs::path> filePathForURL(const VURL& url) {
  if (url.isFileURL()) {
    // Only absolute paths are accepted.
    if (url.path().empty() || url.path()[0] != '/') return std::nullopt;
    return fs::path(url.path());
  }
  if (url.scheme() == "assets-library") return CameraRoll::pathForAssetURL(url);
  if (url.scheme() == "ipod-library") {
    auto id = url.queryValue("id");
    if (!id || id->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(id->c_str(), &end, 10);
    // errno catches overflow (ERANGE), and *end catches trailing text such as "12x".
    if (errno || *end) return std::nullopt;
    // A full walk of the Music folder.
    if (auto item = MusicLibrary::itemWithPersistentID(v)) return item->path;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

struct LibraryChangeObserver::Impl {
  fs::path root;
  int fd = -1;
  std::function<void()> onChange;
  std::unique_ptr<kv::dispatch::ReadSource> source;

  // Watches the folder and every sub-folder; adding a watch twice is harmless,
  // so new sub-folders are picked up by calling this again.
  void addWatches() {
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_CLOSE_WRITE | IN_ONLYDIR;
    // Failures of inotify_add_watch are ignored; such a folder just reports nothing.
    inotify_add_watch(fd, root.c_str(), mask);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      // Symlinked folders are not watched, so a link cannot add watches outside root.
      if (it->is_directory(sec) && !it->is_symlink(sec)) inotify_add_watch(fd, it->path().c_str(), mask);
    }
  }

  // Events are read only to empty the queue and are not parsed; any event counts as one change.
  void fired() {
    alignas(inotify_event) char buf[16 * 1024];
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // Keeps reading, since the descriptor is non-blocking, until it reports EAGAIN.
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      KV_LOG_ERROR("Reading the library events of %s failed: %s", root.c_str(), strerror(errno));
      failed = true;
      break;
    }
    // Re-adding after draining picks up folders created since the last call, before the callback
    // lists them.
    addWatches();
    // After a read failure the source is cancelled rather than enabled again, so it goes quiet.
    if (failed) source->cancel();
    if (onChange) onChange();
    if (!failed) source->enable();
  }
};

std::unique_ptr<LibraryChangeObserver> LibraryChangeObserver::observe(const fs::path& root,
                                                                      std::function<void()> onChange) {
  std::error_code ec;
  // Gives null for an empty callback or a root that is not a directory.
  if (!onChange || !fs::is_directory(root, ec)) return nullptr;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->root = root;
  impl->fd = fd;
  impl->onChange = std::move(onChange);
  impl->addWatches();
  // The source, owned by Impl, captures only a weak pointer, so it forms no reference cycle.
  std::weak_ptr<Impl> weak = impl;
  impl->source = std::make_unique<kv::dispatch::ReadSource>(
      fd,
      [weak] {
        if (auto s = weak.lock()) s->fired();
      },
      folderEventsOptions(fd));
  if (!impl->source->resume()) return nullptr;
  std::unique_ptr<LibraryChangeObserver> obs(new LibraryChangeObserver());
  obs->impl_ = std::move(impl);
  return obs;
}

LibraryChangeObserver::~LibraryChangeObserver() {
  // Cancels the source first, so the shared Impl goes away without the source firing again.
  if (impl_ && impl_->source) impl_->source->cancel();
}

}  // namespace kv::vmediakit
