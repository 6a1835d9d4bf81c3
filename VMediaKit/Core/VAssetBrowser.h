// Media browsers: list the video items of one source and, when asked, report
// a fresh list on every change of the source. Listing runs on the
// default-priority global queue; every callback runs on the main queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VMediaKit/Core/VMediaTypes.h"

class VDirectoryWatcher;
namespace kv::vmediakit {
class LibraryChangeObserver;
}

// The sources; any other value gives the base browser, which lists nothing.
using VAssetBrowseType = int;
enum : VAssetBrowseType {
  VAssetBrowseTypeiTunesSharing = 1,  // the Documents folder, top level only
  VAssetBrowseTypeiPodLib = 2,        // the music library
  VAssetBrowseTypeCameraRoll = 4,     // the camera roll
};

class VAssetBrowser : public std::enable_shared_from_this<VAssetBrowser> {
 public:
  using ListBlock = std::function<void(const VAssetList&)>;
  using FailureBlock = std::function<void(const VError&)>;
  // What browseWithUserInfo hands to browserWillBrowsing.
  using UserInfo = std::optional<std::string>;

  static constexpr const char* kErrorDomain = "VAssetBrowser";
  static constexpr long kErrorCode = 0xD00;

  VAssetBrowser() = default;
  virtual ~VAssetBrowser();
  VAssetBrowser(const VAssetBrowser&) = delete;
  VAssetBrowser& operator=(const VAssetBrowser&) = delete;

  // Creates a browser of class T, lets it take the user information, starts
  // the first listing and returns the browser at once. Hold it for as long
  // as change reports are wanted.
  template <class T = VAssetBrowser>
  static std::shared_ptr<T> browseWithUserInfo(const UserInfo& userInfo, ListBlock complete, ListBlock change,
                                               FailureBlock failure) {
    auto browser = std::make_shared<T>();
    browser->browserWillBrowsing(userInfo);
    browser->browseWithCompleteHandle(std::move(complete), std::move(change), std::move(failure));
    return browser;
  }

  // The first listing: complete or failure, then (with a change block)
  // change watching, all on the main queue.
  void browseWithCompleteHandle(ListBlock complete, ListBlock change, FailureBlock failure);
  // Lists again and hands the list to the change block; listing errors are
  // not reported on this path.
  void dealWithAssetChangeNotification();

  virtual void browserWillBrowsing(const UserInfo& userInfo);
  // The list of the source; may block. The base lists nothing and stores its
  // error ("VAssetBrowser", 0xD00) when asked for one.
  virtual std::optional<VAssetList> getBrowseArrayHasError(std::optional<VError>* error);
  // Starts change watching on the main thread; the base clears the change block.
  virtual void setupAssetChangeNotification();

  const ListBlock& assetChangeBlk() const { return assetChangeBlk_; }

 protected:
  ListBlock assetChangeBlk_;  // touched on the main queue only

 private:
  // Listings may overlap; an older list never replaces a newer one.
  std::atomic<uint64_t> listingsStarted_{0};
  uint64_t lastDelivered_ = 0;  // main queue only
};

// The Documents folder (top level only); a missing default folder is created
// so that new recordings are seen.
class VAssetBrowseriTunesSharing : public VAssetBrowser {
 public:
  ~VAssetBrowseriTunesSharing() override;
  static std::shared_ptr<VAssetBrowseriTunesSharing> browsePath(const std::string& path, ListBlock complete,
                                                                ListBlock change, FailureBlock failure);
  // The folder's list; clears the error out-value.
  VAssetList browseWithPath(const std::string& path, std::optional<VError>* error);
  // Appends the video files at the path as file URLs (a directory's entries
  // in file-system order; sub-folders only when recursive).
  static void addFilePathToArray(VAssetList& list, const std::string& path, bool recursive);

  void browserWillBrowsing(const UserInfo& userInfo) override;
  std::optional<VAssetList> getBrowseArrayHasError(std::optional<VError>* error) override;
  void setupAssetChangeNotification() override;

  const std::string& path() const { return path_; }
  const std::shared_ptr<VDirectoryWatcher>& watcher() const { return watcher_; }

 private:
  std::string path_;
  bool isDefaultDocuments_ = false;
  // The folder's change time when it was last listed: a change between the
  // first listing and the watcher's start would otherwise go unreported.
  std::atomic<int64_t> listedChangeTime_{-1};
  std::shared_ptr<VDirectoryWatcher> watcher_;
};

// The camera roll: video files below the user's Videos folder, as asset URLs.
class VAssetBrowserCameraRoll : public VAssetBrowser {
 public:
  enum class AssetFilter { AllVideos };
  ~VAssetBrowserCameraRoll() override;
  VAssetList doBrowseCameraRoll(AssetFilter filter, std::optional<VError>* error);
  std::optional<VAssetList> getBrowseArrayHasError(std::optional<VError>* error) override;
  void setupAssetChangeNotification() override;

 private:
  std::unique_ptr<kv::vmediakit::LibraryChangeObserver> observer_;
};

// The music library: video items below the user's Music folder, as
// persistent ids.
class VAssetBrowseriPodLib : public VAssetBrowser {
 public:
  ~VAssetBrowseriPodLib() override;
  VAssetList doBrowseiPodLib(uint32_t mediaTypeMask, std::optional<VError>* error);
  std::optional<VAssetList> getBrowseArrayHasError(std::optional<VError>* error) override;
  void setupAssetChangeNotification() override;

 private:
  std::unique_ptr<kv::vmediakit::LibraryChangeObserver> observer_;
};

class VAssetBrowserMgr {
 public:
  // The shared manager (spelled so), created on first use.
  static VAssetBrowserMgr& defualtManager();
  // type 1 Documents, 2 music library, 4 camera roll, anything else the base.
  std::shared_ptr<VAssetBrowser> browseWithType(VAssetBrowseType type, VAssetBrowser::ListBlock complete,
                                                VAssetBrowser::ListBlock change, VAssetBrowser::FailureBlock failure);
};
