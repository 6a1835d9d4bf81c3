/*
 * Stores and finds items by key at two kinds of level, each naming its entries by the MD5 of its
 * own prefix plus the key. VCacheMem keeps items in a locked map that is emptied when it
 * overflows. VCacheDisk hands them to caller-given read and write blocks, with a path in the
 * caches folder. VCacheMgr writes to both levels and reads memory first, copying disk hits into
 * memory.
 */
#include "VMediaKit/Core/VCache.h"

#include <limits>

#include "NLUtility/NLUtility.h"
#include "platform/foundation/AppPaths.h"

void VCache::setKeyPrefix(const std::optional<std::string>& value) {
  // An absent value is ignored, so once a prefix is set it can be replaced but never cleared.
  if (!value) return;
  std::lock_guard lock(prefixMutex_);
  keyPrefix_ = *value;
}

std::optional<std::string> VCache::keyPrefix() const {
  std::lock_guard lock(prefixMutex_);
  return keyPrefix_;
}

std::string VCache::calcKeyForString(const std::string& key) const {
  // The prefix is copied under its own lock before hashing; prefix "p" and key "k" hash the text
  // "pk", and with no prefix the key is hashed alone.
  auto prefix = keyPrefix();
  return NLUtility::MD5StringWithKey(prefix ? *prefix + key : key);
}

bool VCache::cacheItem(const VCacheItem&, const std::string&) { return false; }
VCacheItem VCache::loadCacheForKey(const std::string&) { return {}; }

// --- memory ----------------------------------------------------------------

std::shared_ptr<VCacheMem> VCacheMem::cacheWithMaxItemCount(int32_t count) {
  return std::make_shared<VCacheMem>(count < 0 ? std::numeric_limits<int32_t>::max() : count);
}

bool VCacheMem::cacheItem(const VCacheItem& item, const std::string& key) {
  // Storing nothing still answers true, both for a limit below 1 and for an empty item. The hash
  // is made before the map lock is taken, because making it takes the prefix lock.
  if (simMax_ < 1 || !item.has_value()) return true;
  std::string entry = calcKeyForString(key);
  std::lock_guard lock(mutex_);
  // The size check runs before inserting. With a limit of 2 the map grows to 3 entries, and the
  // next store of any key empties it and leaves 1.
  if (items_.size() > size_t(simMax_)) items_.clear();
  items_[entry] = item;
  return true;
}

VCacheItem VCacheMem::loadCacheForKey(const std::string& key) {
  std::string entry = calcKeyForString(key);
  std::lock_guard lock(mutex_);
  auto it = items_.find(entry);
  return it == items_.end() ? VCacheItem{} : it->second;
}

size_t VCacheMem::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// --- disk ------------------------------------------------------------------

std::shared_ptr<VCacheDisk> VCacheDisk::cacheWithReadBlock(ReadBlock read, WriteBlock write) {
  return std::make_shared<VCacheDisk>(NLUtility::cachesPath(), std::move(read), std::move(write));
}

VCacheDisk::VCacheDisk(std::string cacheDir, ReadBlock read, WriteBlock write)
    : cacheDir_(std::move(cacheDir)), readBlk_(std::move(read)), writeBlk_(std::move(write)) {}

bool VCacheDisk::cacheItem(const VCacheItem& item, const std::string& key) {
  if (!writeBlk_) return false;
  // The caches folder may not exist yet on a fresh account.
  kv::foundation::AppPaths::ensureDir(cacheDir_);
  return writeBlk_(item, pathForKey(key));
}

VCacheItem VCacheDisk::loadCacheForKey(const std::string& key) {
  if (!readBlk_) return {};
  return readBlk_(pathForKey(key));
}

// --- two levels ------------------------------------------------------------

std::shared_ptr<VCacheMgr> VCacheMgr::cacheMgrWithMemCache(std::shared_ptr<VCache> memCache,
                                                           std::shared_ptr<VCache> diskCache) {
  auto mgr = std::make_shared<VCacheMgr>();
  mgr->memCache_ = std::move(memCache);
  mgr->diskCache_ = std::move(diskCache);
  return mgr;
}

bool VCacheMgr::cacheItem(const VCacheItem& item, const std::string& key) {
  if (!item.has_value()) return false;
  if (memCache_) memCache_->cacheItem(item, key);
  // The memory level's result is ignored; without a disk level the answer is false even when
  // memory stored the item.
  return diskCache_ ? diskCache_->cacheItem(item, key) : false;
}

VCacheItem VCacheMgr::loadCacheForKey(const std::string& key) {
  if (memCache_)
    if (auto item = memCache_->loadCacheForKey(key); item.has_value()) return item;
  if (!diskCache_) return {};
  auto item = diskCache_->loadCacheForKey(key);
  if (item.has_value() && memCache_) memCache_->cacheItem(item, key);
  return item;
}
