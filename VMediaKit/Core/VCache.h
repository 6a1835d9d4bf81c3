// The two-level cache of item facts: a memory level and a disk level whose
// entries are named by the MD5 of the (prefixed) item key.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// A cached item; an empty std::any is "nothing".
using VCacheItem = std::any;

class VCache {
 public:
  virtual ~VCache() = default;

  // Stores a copy of a text; none leaves the prefix unchanged.
  void setKeyPrefix(const std::optional<std::string>& value);
  std::optional<std::string> keyPrefix() const;
  // MD5 (32 lower-case hex digits) of the prefix followed by the key.
  std::string calcKeyForString(const std::string& key) const;

  // The base level stores and finds nothing.
  virtual bool cacheItem(const VCacheItem& item, const std::string& key);
  virtual VCacheItem loadCacheForKey(const std::string& key);

 private:
  mutable std::mutex prefixMutex_;
  std::optional<std::string> keyPrefix_;
};

class VCacheMem : public VCache {
 public:
  // A level with the limit (a negative count means 2147483647).
  static std::shared_ptr<VCacheMem> cacheWithMaxItemCount(int32_t count);
  explicit VCacheMem(int32_t simMax) : simMax_(simMax) {}

  // Empties the level when it already holds more than the limit, then stores
  // (a limit below 1 stores nothing); always true.
  bool cacheItem(const VCacheItem& item, const std::string& key) override;
  VCacheItem loadCacheForKey(const std::string& key) override;

  int32_t simMax() const { return simMax_; }
  size_t count() const;

 private:
  int32_t simMax_;
  mutable std::mutex mutex_;  // parse tasks of one center may run at once
  std::map<std::string, VCacheItem> items_;
};

class VCacheDisk : public VCache {
 public:
  using ReadBlock = std::function<VCacheItem(const std::string& path)>;
  using WriteBlock = std::function<bool(const VCacheItem& item, const std::string& path)>;

  // A disk level over the application's caches folder.
  static std::shared_ptr<VCacheDisk> cacheWithReadBlock(ReadBlock read, WriteBlock write);
  VCacheDisk(std::string cacheDir, ReadBlock read, WriteBlock write);

  bool cacheItem(const VCacheItem& item, const std::string& key) override;
  VCacheItem loadCacheForKey(const std::string& key) override;

  const std::string& cacheDir() const { return cacheDir_; }
  std::string pathForKey(const std::string& key) const { return cacheDir_ + "/" + calcKeyForString(key); }

 private:
  std::string cacheDir_;
  ReadBlock readBlk_;
  WriteBlock writeBlk_;
};

class VCacheMgr {
 public:
  static std::shared_ptr<VCacheMgr> cacheMgrWithMemCache(std::shared_ptr<VCache> memCache,
                                                         std::shared_ptr<VCache> diskCache);

  // False for nothing; otherwise stores in memory, then on disk, and answers
  // the disk level's result.
  bool cacheItem(const VCacheItem& item, const std::string& key);
  // The memory level's item, else the disk level's (then kept in memory too).
  VCacheItem loadCacheForKey(const std::string& key);

  const std::shared_ptr<VCache>& memCache() const { return memCache_; }
  const std::shared_ptr<VCache>& diskCache() const { return diskCache_; }

 private:
  std::shared_ptr<VCache> memCache_;
  std::shared_ptr<VCache> diskCache_;
};
