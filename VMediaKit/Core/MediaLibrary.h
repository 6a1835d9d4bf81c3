// The camera roll and the music library of this desktop: the user's XDG
// Videos and Music folders. Camera-roll items are named by asset URLs
// ("assets-library://asset/<path below the Videos folder>?ext=<EXT>"),
// music-library items by persistent ids (a stable hash of the path below the
// Music folder) with asset URLs "ipod-library://item/item.<ext>?id=<id>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VMediaKit/Core/VMediaTypes.h"

namespace kv::vmediakit {

// Media-type bits of music-library items, as the platform numbers them.
enum : uint32_t {
  kMediaTypeMusic = 1u << 0,
  kMediaTypeMovie = 1u << 8,
  kMediaTypeAnyVideo = 0xFF00u,
};

struct MusicLibraryItem {
  uint64_t persistentID = 0;
  uint32_t mediaType = 0;
  std::filesystem::path path;
  VURL assetURL;
};

class MusicLibrary {
 public:
  static std::filesystem::path root();
  // Every audio or video file below the Music folder, in file-system order.
  static std::vector<MusicLibraryItem> allItems();
  static std::optional<MusicLibraryItem> itemWithPersistentID(uint64_t persistentID);
  // FNV-1a of the path below the Music folder; never 0.
  static uint64_t persistentIDForRelativePath(const std::string& relative);
};

class CameraRoll {
 public:
  static std::filesystem::path root();
  // Appends the asset URL of every video file below the Videos folder. A
  // missing folder lists nothing; one that cannot be read gives an error.
  static std::optional<VError> enumerateVideos(std::vector<VURL>& out);
  static VURL assetURLForPath(const std::filesystem::path& file);
  // The file of an asset URL; none for another URL or a path that would leave
  // the Videos folder.
  static std::optional<std::filesystem::path> pathForAssetURL(const VURL& url);
};

// The local file of a file URL or of a camera-roll or music-library asset URL.
std::optional<std::filesystem::path> filePathForURL(const VURL& url);

// The library's change notification: the callback runs on the main queue
// after anything below the folder was created, deleted or moved.
class LibraryChangeObserver {
 public:
  static std::unique_ptr<LibraryChangeObserver> observe(const std::filesystem::path& root,
                                                        std::function<void()> onChange);
  ~LibraryChangeObserver();

 private:
  LibraryChangeObserver() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::vmediakit
