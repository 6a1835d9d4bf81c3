// A key-value cache with a memory level (least recently used first out,
// bounded by count and cost) and a disk level (one file per key in a
// folder, bounded by bytes and age). Values are JSON values, binary ones
// included; on disk they are stored as CBOR together with their key.
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace kv::foundation {

class KeyValueCache {
 public:
  using Value = nlohmann::json;

  struct Limits {
    size_t memoryCountLimit = 0;           // entries in memory; 0: no limit
    size_t memoryCostLimit = 0;            // encoded bytes in memory; 0: no limit
    uint64_t diskByteLimit = 0;            // bytes of all files; 0: no limit
    std::chrono::seconds diskAgeLimit{0};  // since last write or read; 0: no limit
  };

  explicit KeyValueCache(std::filesystem::path dir);
  KeyValueCache(std::filesystem::path dir, Limits limits);

  // The process's cache in AppPaths::cachesDir()/KeyValueCache; a fresh
  // instance is made when the caches folder changes (tests).
  static std::shared_ptr<KeyValueCache> shared();
  static Limits sharedLimits();

  // Stores the value in both levels; a JSON null removes the key.
  void setObject(const Value& value, const std::string& key);
  // From memory, else from disk (then kept in memory again).
  std::optional<Value> objectForKey(const std::string& key);
  bool containsObjectForKey(const std::string& key);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();
  // Empties the memory level only (the disk level keeps everything).
  void removeAllMemoryObjects();
  // Applies the disk limits now (done after every write as well).
  void trimDisk();

  size_t memoryCount() const;
  size_t memoryCost() const;
  uint64_t diskByteCount() const;
  const std::filesystem::path& directory() const { return dir_; }

 private:
  struct Entry {
    std::string key;
    Value value;
    size_t cost = 0;
  };
  std::filesystem::path fileFor(const std::string& key) const;
  void putMemoryLocked(const std::string& key, Value value, size_t cost);
  void eraseMemoryLocked(const std::string& key);
  void trimMemoryLocked();
  void trimDiskLocked(const std::filesystem::path& keep);

  std::filesystem::path dir_;
  Limits limits_;
  mutable std::mutex mutex_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t cost_ = 0;
};

}  // namespace kv::foundation
