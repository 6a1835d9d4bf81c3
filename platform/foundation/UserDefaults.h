// The user defaults: a persistent domain kept in a JSON file under the
// application's config folder and a registration domain kept in memory.
// Reads look in the persistent domain first, then in the registration one.
// A change is in memory at once; the file is written on the instance's own
// thread ("kv-defaults") a moment later, so callers on the GUI thread never
// wait for the disk. Changes close together are written once, always the
// newest state, in the order they were made, each write durable (temporary
// file, fsync, rename, fsync of the folder); the file is mode 0600.
// flush() waits for what was changed so far, the destructor flushes, and a
// new instance on the same file flushes the live ones before reading it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kv::foundation {

class UserDefaults {
 public:
  using Value = nlohmann::json;
  static constexpr const char* kFileName = "defaults.json";

  // Loads the file when it exists. A file that cannot be read as a JSON
  // object is moved aside (".corrupt") rather than overwritten.
  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The process's defaults in AppPaths::configDir()/defaults.json. When the
  // config folder changes (tests moving the root) a fresh instance is made.
  static std::shared_ptr<UserDefaults> standard();

  // The value of the persistent domain, else of the registration domain.
  std::optional<Value> objectForKey(const std::string& key) const;
  // Stores the value (a JSON null removes the key) and schedules the write.
  // Returns false when the last write before it failed (already logged);
  // the in-memory value changes either way.
  bool setObject(const Value& value, const std::string& key);
  bool removeObjectForKey(const std::string& key);

  // Typed readers with the platform's conversions (numbers from numeric
  // texts, booleans from numbers and "YES"/"true"/"1" texts).
  std::optional<std::string> stringForKey(const std::string& key) const;
  long long integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;

  // Merges the object's keys into the registration domain (never persisted).
  void registerDefaults(const Value& object);
  // Registration values overlaid by the persistent ones.
  Value dictionaryRepresentation() const;
  // Persistent values only.
  Value persistentDomain() const;

  // Waits for the pending changes as flush() does. Registered defaults are
  // never written, so after registering there is nothing to wait for (the
  // start-up used to rewrite and fsync the file four times here).
  bool synchronize();
  // Waits until every change made so far is on disk; false when the last
  // write failed.
  bool flush();
  // Flushes every live instance: called before the application quits.
  static void flushAll();

  const std::filesystem::path& file() const { return file_; }

 private:
  // Under mutex_: counts a change and wakes the writer.
  void changedLocked();
  void writerLoop();
  // Writes the newest snapshot unless it is on disk already.
  void writeNewest();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Value persistent_ = Value::object();
  Value registered_ = Value::object();

  // Guarded by mutex_: changes made, changes on disk, the last write's result.
  uint64_t changes_ = 0;
  uint64_t written_ = 0;
  bool lastWriteOk_ = true;
  int flushWaiters_ = 0;
  bool quit_ = false;
  std::condition_variable cv_;
  std::thread writer_;
  // One write at a time, so snapshots reach the file in the order taken.
  std::mutex writeMutex_;
};

// Writes bytes to path through a temporary file in the same folder, fsync
// and rename, so readers see the old or the new content, never a mix.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes, unsigned mode,
                         std::string* error = nullptr);

}  // namespace kv::foundation
