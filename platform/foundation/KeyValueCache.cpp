/*
 * Implements a two-level cache. The memory level is a list ordered most recent first, with a hash
 * index of iterators into it. The disk level is one CBOR file per key, named from a hash of the
 * key. Writes go to memory, then to the file, then trigger a disk trim; reads try memory, then the
 * file, and put a disk hit back into memory. Every public member takes mutex_, and the *Locked
 * helpers expect it to be held already. Different keys may share a file, so each file stores its
 * key and reads and removals compare it.
 */
#include "platform/foundation/KeyValueCache.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

namespace fs = std::filesystem;

namespace kv::foundation {

namespace {
constexpr const char* kExtension = ".kvc";

// A stable name for a key: keys are outside text and never become paths.
std::string hashName(const std::string& key) {
  // A 64-bit hash: each byte is xored in, then the value is multiplied modulo 2^64. It is printed
  // as 16 lowercase hex digits.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::optional<std::string> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void touch(const fs::path& p) {
  std::error_code ec;
  fs::last_write_time(p, fs::file_time_type::clock::now(), ec);
}
}  // namespace

KeyValueCache::KeyValueCache(fs::path dir) : dir_(std::move(dir)) {}

KeyValueCache::KeyValueCache(fs::path dir, Limits limits) : dir_(std::move(dir)), limits_(limits) {}

// Memory holds up to 512 entries or 8 MiB of encoded bytes; disk holds up to 64 MiB, with no age
// limit.
KeyValueCache::Limits KeyValueCache::sharedLimits() {
  Limits l;
  l.memoryCountLimit = 512;
  l.memoryCostLimit = 8u << 20;
  l.diskByteLimit = 64ull << 20;
  return l;
}

std::shared_ptr<KeyValueCache> KeyValueCache::shared() {
  static std::mutex m;
  static std::shared_ptr<KeyValueCache> instance;
  fs::path dir = AppPaths::cachesDir() / "KeyValueCache";
  std::lock_guard lock(m);
  // Checked under the lock on every call. When cachesDir() changes, a new instance replaces the
  // old one, but callers still holding the old pointer go on using its folder.
  if (!instance || instance->directory() != dir) instance = std::make_shared<KeyValueCache>(dir, sharedLimits());
  return instance;
}

fs::path KeyValueCache::fileFor(const std::string& key) const { return dir_ / (hashName(key) + kExtension); }

void KeyValueCache::setObject(const Value& value, const std::string& key) {
  if (value.is_null()) {
    removeObjectForKey(key);
    return;
  }
  // The key is stored beside the value so a reader can detect a hash collision; the encoded size
  // also serves as the memory cost.
  std::vector<uint8_t> cbor = Value::to_cbor(Value{{"k", key}, {"v", value}});
  std::lock_guard lock(mutex_);
  // Memory is updated before the disk write, so a failed write still leaves the value readable
  // from memory.
  putMemoryLocked(key, value, cbor.size());
  if (!AppPaths::ensureDir(dir_, 0700)) {
    KV_LOG_ERROR("Cannot create the cache folder %s", dir_.c_str());
    return;
  }
  std::string error;
  if (!writeFileAtomically(fileFor(key), std::string(cbor.begin(), cbor.end()), 0600, &error)) {
    KV_LOG_ERROR("Cannot write a cache entry: %s", error.c_str());
    return;
  }
  // The file just written is passed as keep so the trim removes it last.
  trimDiskLocked(fileFor(key));
}

std::optional<KeyValueCache::Value> KeyValueCache::objectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    // splice moves the hit to the front without invalidating the iterator held in index_.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->value;
  }
  fs::path file = fileFor(key);
  std::error_code ec;
  if (limits_.diskAgeLimit.count() > 0) {
    auto t = fs::last_write_time(file, ec);
    // An expired file is deleted rather than returned; if its time cannot be read, the age check
    // is skipped.
    if (!ec && fs::file_time_type::clock::now() - t > limits_.diskAgeLimit) {
      fs::remove(file, ec);
      return std::nullopt;
    }
  }
  auto bytes = readAll(file);
  if (!bytes) return std::nullopt;
  // Strict, with exceptions off: a damaged file yields a discarded value instead of a throw.
  Value entry = Value::from_cbor(*bytes, true, false);
  // Another key with the same hash, or a damaged file: a miss.
  if (entry.is_discarded() || !entry.is_object() || !entry.contains("k") || entry["k"] != key || !entry.contains("v"))
    return std::nullopt;
  // Renewing the write time makes a read count as use for the age limit and for the oldest-first
  // disk trim.
  touch(file);
  Value v = entry["v"];
  putMemoryLocked(key, v, bytes->size());
  return v;
}

// Performs a full read, so it also renews the file's time and loads the value into memory.
bool KeyValueCache::containsObjectForKey(const std::string& key) { return objectForKey(key).has_value(); }

void KeyValueCache::removeObjectForKey(const std::string& key) {
  std::lock_guard lock(mutex_);
  eraseMemoryLocked(key);
  fs::path file = fileFor(key);
  auto bytes = readAll(file);
  if (!bytes) return;
  Value entry = Value::from_cbor(*bytes, true, false);
  // Leave another key's entry alone when the hashes collide.
  if (!entry.is_discarded() && entry.is_object() && entry.contains("k") && entry["k"] != key) return;
  std::error_code ec;
  fs::remove(file, ec);
}

void KeyValueCache::removeAllObjects() {
  std::lock_guard lock(mutex_);
  lru_.clear();
  index_.clear();
  cost_ = 0;
  std::error_code ec;
  // Only .kvc files are removed; other files in the folder, and the folder itself, remain.
  for (auto& e : fs::directory_iterator(dir_, ec))
    if (e.path().extension() == kExtension) fs::remove(e.path(), ec);
}

void KeyValueCache::removeAllMemoryObjects() {
  std::lock_guard lock(mutex_);
  lru_.clear();
  index_.clear();
  cost_ = 0;
}

void KeyValueCache::trimDisk() {
  std::lock_guard lock(mutex_);
  trimDiskLocked({});
}

size_t KeyValueCache::memoryCount() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

size_t KeyValueCache::memoryCost() const {
  std::lock_guard lock(mutex_);
  return cost_;
}

uint64_t KeyValueCache::diskByteCount() const {
  std::lock_guard lock(mutex_);
  uint64_t total = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir_, ec)) {
    if (e.path().extension() != kExtension) continue;
    auto s = e.file_size(ec);
    if (!ec) total += s;
  }
  return total;
}

void KeyValueCache::putMemoryLocked(const std::string& key, Value value, size_t cost) {
  // Erasing first takes a replaced key's old cost out of cost_ before the new cost is added.
  eraseMemoryLocked(key);
  lru_.push_front(Entry{key, std::move(value), cost});
  index_[key] = lru_.begin();
  cost_ += cost;
  trimMemoryLocked();
}

void KeyValueCache::eraseMemoryLocked(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  cost_ -= it->second->cost;
  lru_.erase(it->second);
  index_.erase(it);
}

void KeyValueCache::trimMemoryLocked() {
  // Evicts from the back while either nonzero limit is exceeded; a single entry over the cost
  // limit is evicted too, even the one just put.
  while (!lru_.empty() && ((limits_.memoryCountLimit && index_.size() > limits_.memoryCountLimit) ||
                           (limits_.memoryCostLimit && cost_ > limits_.memoryCostLimit))) {
    auto& last = lru_.back();
    cost_ -= last.cost;
    index_.erase(last.key);
    lru_.pop_back();
  }
}

void KeyValueCache::trimDiskLocked(const fs::path& keep) {
  if (!limits_.diskByteLimit && limits_.diskAgeLimit.count() == 0) return;
  struct F {
    fs::path path;
    fs::file_time_type time;
    uint64_t size;
  };
  std::vector<F> files;
  uint64_t total = 0;
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (auto& e : fs::directory_iterator(dir_, ec)) {
    if (e.path().extension() != kExtension) continue;
    std::error_code ec2;
    auto t = e.last_write_time(ec2);
    auto s = e.file_size(ec2);
    // A file whose time or size cannot be read is left out of the total and is never deleted here.
    if (ec2) continue;
    if (limits_.diskAgeLimit.count() > 0 && now - t > limits_.diskAgeLimit) {
      fs::remove(e.path(), ec2);
      continue;
    }
    files.push_back({e.path(), t, s});
    total += s;
  }
  // Files are removed oldest first until the total fits. For example, with a limit of 100 and
  // files of 60 (oldest), 30 and 40, the total is 130; removing the 60 leaves 70.
  if (!limits_.diskByteLimit || total <= limits_.diskByteLimit) return;
  std::sort(files.begin(), files.end(), [](const F& a, const F& b) { return a.time < b.time; });
  // The entry just written goes last, so a new value survives older ones.
  std::stable_partition(files.begin(), files.end(), [&](const F& f) { return f.path != keep; });
  for (auto& f : files) {
    if (total <= limits_.diskByteLimit) break;
    std::error_code ec2;
    // Only a removal that succeeded lowers the total, so an undeletable file just moves the loop
    // on to the next one.
    if (fs::remove(f.path, ec2)) total -= f.size;
  }
}

}  // namespace kv::foundation
