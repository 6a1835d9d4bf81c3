/*
 * Keeps user defaults as a JSON object that is persisted atomically to one file, each instance
 * with a writer thread started on first use. Setters change persistent_ under mutex_ and bump
 * changes_. The writer waits up to 20 ms to gather more changes, writes a snapshot with
 * writeFileAtomically, then raises written_ so flush() callers wake. A process-wide list of live
 * instances lets a new instance on the same file, and flushAll at quit, flush pending writes
 * first. Typed getters convert stored values loosely.
 */
#include "platform/foundation/UserDefaults.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/JsonText.h"
#include "platform/foundation/Log.h"

namespace fs = std::filesystem;

namespace kv::foundation {

namespace {

// Loops over partial writes and retries calls interrupted by a signal; any other error returns
// false with errno set.
bool writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<long long> parseInteger(const std::string& s) {
  errno = 0;
  char* end = nullptr;
  // strtoll skips leading spaces and stops at the first non-digit, so " 7x" gives 7. With no
  // digits or on overflow, strtod is tried instead, so ".5" gives 0 and "abc" gives nothing.
  long long v = strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || errno != 0) {
    // "12.5" reads as 12 like the platform does.
    double d = strtod(s.c_str(), &end);
    if (end == s.c_str()) return std::nullopt;
    return static_cast<long long>(d);
  }
  return v;
}

// Changes this close together share one write (an account save sets
// several keys in a row).
constexpr auto kCoalesce = std::chrono::milliseconds(20);

// Every live instance, so that a new one on the same file and the quit can
// flush them. Never destroyed: instances held by statics (standard()) end
// at exit after a static list made on their first construction would have.
std::mutex g_liveMutex;
std::vector<UserDefaults*>& live() {
  static auto* all = new std::vector<UserDefaults*>();
  return *all;
}

}  // namespace

bool writeFileAtomically(const fs::path& path, const std::string& bytes, unsigned mode, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
  };
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The temporary file sits in the target's folder, so the rename stays within one filesystem; for
  // cfg/defaults.json it is cfg/.defaults.json.XXXXXX.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create a temporary file in " + dir.string());
  bool ok = fchmod(fd, mode) == 0 && writeAll(fd, bytes) && fsync(fd) == 0;
  // errno is saved before close can overwrite it. A failing close counts only when every step
  // before it succeeded.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmpl.c_str());
    errno = saved;
    return fail("cannot write " + tmpl);
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    saved = errno;
    unlink(tmpl.c_str());
    errno = saved;
    return fail("cannot rename to " + path.string());
  }
  // Makes the rename itself durable.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure to open or sync the folder is ignored, because the file is already renamed into
  // place.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
  {
    std::lock_guard lock(g_liveMutex);
    // What another instance has not written yet must be read here too.
    for (UserDefaults* other : live())
      if (other->file_ == file_) other->flush();
    live().push_back(this);
  }
  std::error_code ec;
  if (!fs::exists(file_, ec)) return;
  std::ifstream in(file_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = parseJsonText(ss.str());
  // A missing file leaves both domains empty. A read error, or content that is not a JSON object,
  // sends the file to the .corrupt path.
  if (in.good() || in.eof()) {
    if (v && v->is_object()) {
      persistent_ = std::move(*v);
      return;
    }
  }
  // Keep the unreadable file for the user instead of overwriting it later.
  fs::path aside = file_;
  aside += ".corrupt";
  fs::rename(file_, aside, ec);
  KV_LOG_WARN("User defaults file %s is not a JSON object; moved it to %s", file_.c_str(), aside.c_str());
}

UserDefaults::~UserDefaults() {
  {
    std::lock_guard lock(g_liveMutex);
    // Leaving the list first keeps flushAll and new instances from reaching an object that is
    // being destroyed.
    live().erase(std::remove(live().begin(), live().end(), this), live().end());
  }
  {
    std::lock_guard lock(mutex_);
    // With quit_ set, the writer skips the gathering wait but still writes any pending changes
    // before returning, so joining it saves them.
    quit_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void UserDefaults::flushAll() {
  std::lock_guard lock(g_liveMutex);
  for (UserDefaults* d : live()) d->flush();
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  static std::mutex m;
  static std::shared_ptr<UserDefaults> instance;
  fs::path file = AppPaths::configDir() / kFileName;
  std::lock_guard lock(m);
  // A changed config folder flushes the old instance and makes a new one; holders of the old
  // shared_ptr keep it alive.
  if (!instance || instance->file() != file) {
    if (instance) instance->flush();
    instance = std::make_shared<UserDefaults>(file);
  }
  return instance;
}

std::optional<UserDefaults::Value> UserDefaults::objectForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (auto it = persistent_.find(key); it != persistent_.end()) return *it;
  if (auto it = registered_.find(key); it != registered_.end()) return *it;
  return std::nullopt;
}

bool UserDefaults::setObject(const Value& value, const std::string& key) {
  std::lock_guard lock(mutex_);
  if (value.is_null()) {
    persistent_.erase(key);
  } else {
    persistent_[key] = value;
  }
  changedLocked();
  // This is the result of the previous write, because the write for this change has not happened
  // yet.
  return lastWriteOk_;
}

bool UserDefaults::removeObjectForKey(const std::string& key) { return setObject(Value(), key); }

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // Numbers and booleans come back as their JSON text: 3 as "3", true as "true".
  if (v->is_number() || v->is_boolean()) return v->dump();
  return std::nullopt;
}

long long UserDefaults::integerForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<long long>();
  // Reals are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (v->is_number()) return static_cast<long long>(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) return parseInteger(v->get<std::string>()).value_or(0);
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) return strtod(v->get<std::string>().c_str(), nullptr);
  return 0;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (s == "YES" || s == "yes" || s == "Y" || s == "y" || s == "true" || s == "TRUE" || s == "True") return true;
    // Other texts are true only when they parse to a nonzero integer: "2" is true, while "0.9" and
    // "no" are false.
    return parseInteger(s).value_or(0) != 0;
  }
  return false;
}

void UserDefaults::registerDefaults(const Value& object) {
  if (!object.is_object()) return;
  std::lock_guard lock(mutex_);
  for (auto& [k, v] : object.items()) registered_[k] = v;
}

UserDefaults::Value UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  Value all = registered_;
  for (auto& [k, v] : persistent_.items()) all[k] = v;
  return all;
}

UserDefaults::Value UserDefaults::persistentDomain() const {
  std::lock_guard lock(mutex_);
  return persistent_;
}

bool UserDefaults::synchronize() { return flush(); }

bool UserDefaults::flush() {
  std::unique_lock lock(mutex_);
  const uint64_t target = changes_;
  // With nothing pending, the last result returns without waiting.
  if (written_ >= target) return lastWriteOk_;
  // A nonzero flushWaiters_ cuts the writer's 20 ms gathering wait short.
  ++flushWaiters_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return written_ >= target; });
  --flushWaiters_;
  return lastWriteOk_;
}

void UserDefaults::changedLocked() {
  ++changes_;
  // The writer thread starts on the first change only.
  if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  cv_.notify_all();
}

void UserDefaults::writerLoop() {
  pthread_setname_np(pthread_self(), "kv-defaults");
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || changes_ != written_; });
    if (changes_ == written_) return;  // quitting with nothing left to write
    // Gather the changes that follow closely, unless someone waits.
    cv_.wait_for(lock, kCoalesce, [&] { return quit_ || flushWaiters_ > 0; });
    // mutex_ is released during the disk write, so setters and readers never wait on the disk.
    lock.unlock();
    writeNewest();
    lock.lock();
  }
}

void UserDefaults::writeNewest() {
  std::lock_guard writing(writeMutex_);
  uint64_t generation;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    generation = changes_;
    if (generation == written_) return;
    // Invalid UTF-8 in a text must not make the whole file unwritable.
    text = persistent_.dump(2, ' ', false, Value::error_handler_t::replace);
  }
  bool ok = true;
  std::string error;
  if (!file_.parent_path().empty() && !AppPaths::ensureDir(file_.parent_path(), 0700)) {
    KV_LOG_ERROR("Cannot create the folder of the user defaults %s", file_.c_str());
    ok = false;
  } else if (!writeFileAtomically(file_, text + "\n", 0600, &error)) {
    KV_LOG_ERROR("Cannot save the user defaults: %s", error.c_str());
    ok = false;
  }
  {
    std::lock_guard lock(mutex_);
    // max keeps written_ from moving backward. For example, changes 4 and 5 made before the
    // snapshot reach the file in one write, and written_ becomes 5; a change made during the write
    // leaves changes_ ahead, so the loop writes again.
    written_ = std::max(written_, generation);
    lastWriteOk_ = ok;
  }
  cv_.notify_all();
}

}  // namespace kv::foundation
