/*
 * Lists video assets off the main thread and reports them on the main thread.
 * browseWithCompleteHandle gets a list or an error from getBrowseArrayHasError on a worker. On the
 * main thread it delivers that result, then stores any change handler and starts that subclass's
 * watcher. A reported change re-lists on a worker and hands the list to the change handler, with
 * generation numbers dropping results older than one already delivered. Subclasses list the
 * Documents folder, the camera roll or the music library, while the base class reports an error
 * and no changes. The manager picks the subclass from the browse type.
 */
#include "VMediaKit/Core/VAssetBrowser.h"

#include <system_error>

#include <sys/stat.h>

#include "NLUtility/NLUtility.h"
#include "VMediaKit/Core/MediaLibrary.h"
#include "VMediaKit/Core/VDirectoryWatcher.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Log.h"

namespace fs = std::filesystem;
using kv::dispatch::Priority;

namespace {
// The folder's change time in nanoseconds, or -1.
int64_t changeTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Uses the modification time, which for a folder moves when entries are added, removed or
  // renamed.
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
}  // namespace

VAssetBrowser::~VAssetBrowser() = default;

void VAssetBrowser::browseWithCompleteHandle(ListBlock complete, ListBlock change, FailureBlock failure) {
  auto self = shared_from_this();
  // Numbers each listing so results arriving out of order can be ordered.
  uint64_t generation = ++listingsStarted_;
  kv::dispatch::dispatchAsync(Priority::Default, [self, generation, complete = std::move(complete),
                                                  change = std::move(change), failure = std::move(failure)]() mutable {
    std::optional<VError> error;
    auto list = self->getBrowseArrayHasError(&error);
    // The reference moves on, so the browser (and its watcher) is never
    // released on this worker thread.
    kv::dispatch::postMain([self = std::move(self), generation, list = std::move(list), error = std::move(error),
                            complete = std::move(complete), change = std::move(change), failure = std::move(failure)] {
      // lastDelivered_ only grows. The first listing is always delivered, but it never lowers the
      // mark set by a newer change listing.
      if (generation > self->lastDelivered_) self->lastDelivered_ = generation;
      if (error) {
        if (failure) failure(*error);
      } else if (complete) {
        // A listing that gave no list is delivered as an empty one.
        complete(list ? *list : VAssetList{});
      }
      if (change) {
        // The change handler is stored, and watching starts, only after the first result has been
        // delivered, on the main thread.
        self->assetChangeBlk_ = change;
        self->setupAssetChangeNotification();
      }
    });
  });
}

void VAssetBrowser::dealWithAssetChangeNotification() {
  // Nothing happens without a handler, and the base class clears it.
  if (!assetChangeBlk_) return;
  // A change report is wanted only while somebody holds the browser.
  std::weak_ptr<VAssetBrowser> weak = weak_from_this();
  uint64_t generation = ++listingsStarted_;
  kv::dispatch::dispatchAsync(Priority::Default, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    auto list = self->getBrowseArrayHasError(nullptr);
    // Whoever drops the browser meanwhile, its last reference goes on the
    // main thread, where its watcher lives; posted first, so a browser that
    // was dropped stays quiet.
    kv::dispatch::postMain([self = std::move(self)] {});
    kv::dispatch::postMain([weak, generation, list = std::move(list)] {
      auto self = weak.lock();
      // Drops a listing older than one already delivered: if gen 3 arrives before gen 2, gen 2 is
      // skipped.
      if (!self || generation < self->lastDelivered_) return;
      self->lastDelivered_ = generation;
      // Copies the handler first, so a handler that replaces assetChangeBlk_ does not destroy
      // itself while it runs.
      if (auto blk = self->assetChangeBlk_) blk(list ? *list : VAssetList{});
    });
  });
}

void VAssetBrowser::browserWillBrowsing(const UserInfo&) {}

std::optional<VAssetList> VAssetBrowser::getBrowseArrayHasError(std::optional<VError>* error) {
  // With no list, the base reports its own error domain and code with an empty message.
  if (error) *error = VError{kErrorDomain, kErrorCode, {}};
  return std::nullopt;
}

// Clearing the handler makes every later change report a no-op.
void VAssetBrowser::setupAssetChangeNotification() { assetChangeBlk_ = nullptr; }

// --- Documents folder ------------------------------------------------------

VAssetBrowseriTunesSharing::~VAssetBrowseriTunesSharing() {
  // Runs on the main thread, since the last reference is always released there.
  if (watcher_) watcher_->invalidate();
}

std::shared_ptr<VAssetBrowseriTunesSharing> VAssetBrowseriTunesSharing::browsePath(const std::string& path,
                                                                                   ListBlock complete, ListBlock change,
                                                                                   FailureBlock failure) {
  return browseWithUserInfo<VAssetBrowseriTunesSharing>(path, std::move(complete), std::move(change),
                                                        std::move(failure));
}

void VAssetBrowseriTunesSharing::browserWillBrowsing(const UserInfo& userInfo) {
  if (userInfo) {
    // The given path is used as is; only the default Documents folder is created when missing.
    path_ = *userInfo;
  } else {
    path_ = kv::foundation::AppPaths::documentsDir().string();
    isDefaultDocuments_ = true;
  }
}

std::optional<VAssetList> VAssetBrowseriTunesSharing::getBrowseArrayHasError(std::optional<VError>* error) {
  // Without the folder nothing could be watched, and recordings moved in
  // later would never be seen.
  if (isDefaultDocuments_ && !kv::foundation::AppPaths::ensureDir(path_))
    KV_LOG_ERROR("Cannot create the Documents folder %s", path_.c_str());
  // Recorded before listing, so a change made after listing and before watching is caught by
  // setupAssetChangeNotification.
  listedChangeTime_ = changeTime(path_);
  return browseWithPath(path_, error);
}

VAssetList VAssetBrowseriTunesSharing::browseWithPath(const std::string& path, std::optional<VError>* error) {
  VAssetList list;
  addFilePathToArray(list, path, false);
  // A folder listing never reports an error: a folder that cannot be read lists as empty.
  if (error) error->reset();
  return list;
}

void VAssetBrowseriTunesSharing::addFilePathToArray(VAssetList& list, const std::string& path, bool recursive) {
  auto isVideo = [](const fs::path& p) {
    std::string ext = p.extension().string();
    return !ext.empty() && NLUtility::isValidVideoFileExtension(ext.substr(1));
  };
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return;
  if (!fs::is_directory(path, ec)) {
    // A path naming a file lists just that file, if it is a video.
    if (isVideo(path)) list.emplace_back(VURL::fileURLWithPath(path));
    return;
  }
  // Stops without an error once the iterator fails.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const fs::path& entry = it->path();
    if (fs::is_directory(entry, sec)) {
      // browseWithPath passes false, so only the folder's top level is listed.
      if (recursive) addFilePathToArray(list, entry.string(), recursive);
    } else if (fs::exists(entry, sec) && isVideo(entry)) {
      list.emplace_back(VURL::fileURLWithPath(entry));
    }
  }
}

void VAssetBrowseriTunesSharing::setupAssetChangeNotification() {
  if (watcher_) return;
  std::weak_ptr<VAssetBrowser> weak = weak_from_this();
  // The watcher holds only a weak pointer, so it keeps no browser alive.
  watcher_ = VDirectoryWatcher::watchDir(path_, [weak] {
    if (auto self = weak.lock()) self->dealWithAssetChangeNotification();
  });
  if (!watcher_) {
    KV_LOG_WARN("No change reports for %s: it cannot be watched", path_.c_str());
    return;
  }
  // A different time means the folder changed after it was listed, so it is re-listed at once.
  if (changeTime(path_) != listedChangeTime_) dealWithAssetChangeNotification();
}

// --- camera roll -----------------------------------------------------------

VAssetBrowserCameraRoll::~VAssetBrowserCameraRoll() = default;

VAssetList VAssetBrowserCameraRoll::doBrowseCameraRoll(AssetFilter, std::optional<VError>* error) {
  std::vector<VURL> urls;
  auto failure = kv::vmediakit::CameraRoll::enumerateVideos(urls);
  // The URLs found so far are returned even with an error.
  if (failure && error) *error = *failure;
  return VAssetList(urls.begin(), urls.end());
}

std::optional<VAssetList> VAssetBrowserCameraRoll::getBrowseArrayHasError(std::optional<VError>* error) {
  return doBrowseCameraRoll(AssetFilter::AllVideos, error);
}

void VAssetBrowserCameraRoll::setupAssetChangeNotification() {
  // observe() may give null, and then the next call tries again.
  if (observer_) return;
  std::weak_ptr<VAssetBrowser> weak = weak_from_this();
  observer_ = kv::vmediakit::LibraryChangeObserver::observe(kv::vmediakit::CameraRoll::root(), [weak] {
    if (auto self = weak.lock()) self->dealWithAssetChangeNotification();
  });
}

// --- music library ---------------------------------------------------------

VAssetBrowseriPodLib::~VAssetBrowseriPodLib() = default;

VAssetList VAssetBrowseriPodLib::doBrowseiPodLib(uint32_t mediaTypeMask, std::optional<VError>*) {
  VAssetList list;
  for (const auto& item : kv::vmediakit::MusicLibrary::allItems())
    if (item.persistentID && (item.mediaType & mediaTypeMask)) list.emplace_back(VPersistentID{item.persistentID});
  return list;
}

std::optional<VAssetList> VAssetBrowseriPodLib::getBrowseArrayHasError(std::optional<VError>* error) {
  return doBrowseiPodLib(kv::vmediakit::kMediaTypeAnyVideo, error);
}

void VAssetBrowseriPodLib::setupAssetChangeNotification() {
  if (observer_) return;
  std::weak_ptr<VAssetBrowser> weak = weak_from_this();
  observer_ = kv::vmediakit::LibraryChangeObserver::observe(kv::vmediakit::MusicLibrary::root(), [weak] {
    if (auto self = weak.lock()) self->dealWithAssetChangeNotification();
  });
}

// --- manager ---------------------------------------------------------------

VAssetBrowserMgr& VAssetBrowserMgr::defualtManager() {
  // A function-local static is created once, on first call, even with concurrent callers.
  static VAssetBrowserMgr manager;
  return manager;
}

std::shared_ptr<VAssetBrowser> VAssetBrowserMgr::browseWithType(VAssetBrowseType type,
                                                                VAssetBrowser::ListBlock complete,
                                                                VAssetBrowser::ListBlock change,
                                                                VAssetBrowser::FailureBlock failure) {
  switch (type) {
    case VAssetBrowseTypeCameraRoll:
      return VAssetBrowser::browseWithUserInfo<VAssetBrowserCameraRoll>(std::nullopt, std::move(complete),
                                                                        std::move(change), std::move(failure));
    case VAssetBrowseTypeiPodLib:
      return VAssetBrowser::browseWithUserInfo<VAssetBrowseriPodLib>(std::nullopt, std::move(complete),
                                                                     std::move(change), std::move(failure));
    case VAssetBrowseTypeiTunesSharing:
      return VAssetBrowser::browseWithUserInfo<VAssetBrowseriTunesSharing>(std::nullopt, std::move(complete),
                                                                           std::move(change), std::move(failure));
    // Any other type gets the base browser, which reports its error through failure.
    default:
      return VAssetBrowser::browseWithUserInfo<VAssetBrowser>(std::nullopt, std::move(complete), std::move(change),
                                                              std::move(failure));
  }
}
