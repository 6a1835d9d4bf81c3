// The user defaults: a persistent domain kept in a JSON file under the
// application's config folder and a registration domain kept in memory.
// Reads look in the persistent domain first, then in the registration one.
// Every change is written through at once (temporary file, fsync, rename),
// so nothing written is lost when the process dies; the file is mode 0600.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::foundation {

class UserDefaults {
 public:
  using Value = nlohmann::json;
  static constexpr const char* kFileName = "defaults.json";

  // Loads the file when it exists. A file that cannot be read as a JSON
  // object is moved aside (".corrupt") rather than overwritten.
  explicit UserDefaults(std::filesystem::path file);

  // The process's defaults in AppPaths::configDir()/defaults.json. When the
  // config folder changes (tests moving the root) a fresh instance is made.
  static std::shared_ptr<UserDefaults> standard();

  // The value of the persistent domain, else of the registration domain.
  std::optional<Value> objectForKey(const std::string& key) const;
  // Stores the value (a JSON null removes the key). Returns whether the
  // change reached the disk; the in-memory value changes either way.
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

  // Writes the persistent domain again; true when it is on disk.
  bool synchronize();

  const std::filesystem::path& file() const { return file_; }

 private:
  bool writeLocked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Value persistent_ = Value::object();
  Value registered_ = Value::object();
};

// Writes bytes to path through a temporary file in the same folder, fsync
// and rename, so readers see the old or the new content, never a mix.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes, unsigned mode,
                         std::string* error = nullptr);

}  // namespace kv::foundation
