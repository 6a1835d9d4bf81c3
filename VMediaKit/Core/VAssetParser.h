// Facts and thumbnails of listed items. VAssetParserCenter answers a display
// name or a placeholder at once, does the slow work on the kit's bounded
// pool through VAssetParserMgr, looking facts up first in its two-level
// cache, and delivers on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VMediaKit/Core/VAssetInfo.h"
#include "VMediaKit/Core/VCache.h"
#include "VMediaKit/Core/VMediaTypes.h"

// Parser classes of the original layering; they carry nothing.
class VAssetParser {};
class VAssetParserSys : public VAssetParser {};
class VAssetParserVit : public VAssetParser {};

class VAssetParserMgr {
 public:
  // Thumbnails fit this box; the frame is taken at this time.
  static constexpr int kThumbMaxWidth = 136;
  static constexpr int kThumbMaxHeight = 136;
  static constexpr double kThumbTime = 10.0;

  static VAssetParserMgr& defaultManager();

  // Both block; call them off the main thread.
  VAssetInfoRef parseAssetMetaWithID(const VAssetID& id);
  VImageRef parseAssetThumbWithID(const VAssetID& id);

  VAssetInfoRef parseAssetBySysWithURL(const VURL& url);
  VAssetInfoRef parseAssetByVitWithURL(const VURL& url);  // always nothing
  VAssetInfoRef parseAssetBySysWithPersistentID(VPersistentID id);
  VImageRef parseAssetThumbBySysWithURL(const VURL& url);
  VImageRef parseAssetThumbByVitWithURL(const VURL& url);  // always nothing
  VImageRef parseAssetThumbBySysWithPersistentID(VPersistentID id);
};

class VAssetParserCenter : public std::enable_shared_from_this<VAssetParserCenter> {
 public:
  using MetaBlock = std::function<void(VAssetInfoRef)>;
  using ThumbBlock = std::function<void(VImageRef)>;

  // A new center on every call.
  static std::shared_ptr<VAssetParserCenter> defaultCenter();
  VAssetParserCenter();

  // Facts cache: a memory level of 20 over the disk level in the caches folder.
  void setupCacheMgr();

  // Answers the display name at once (nothing for an absent identifier); the
  // facts (or nothing) follow through complete on the main queue. Facts are
  // cached under the item key together with the file's size and change time,
  // so a file replaced under the same name is read again.
  std::optional<std::string> parseMetaDataForID(const VAssetID& id, MetaBlock complete);
  // Answers the placeholder at once; the thumbnail (or nothing) follows
  // through complete on the main queue.
  VImageRef parseThumbnailForID(const VAssetID& id, VImageRef holder, ThumbBlock complete);

  std::shared_ptr<VCacheMgr> metaCacheMgr;
  std::shared_ptr<VCacheMgr> thumCacheMgr;  // never set by the kit

  // The facts-cache key of an item: its key with its file's size and change
  // time; none when the item has no readable file.
  static std::optional<std::string> cacheKeyForID(const VAssetID& id);
  // The disk level's file format: a property list of the facts.
  static bool writeAssetInfo(const VAssetInfo& info, const std::string& path);
  static VAssetInfoRef readAssetInfo(const std::string& path);
};
