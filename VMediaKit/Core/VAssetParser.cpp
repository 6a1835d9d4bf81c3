/*
 * Turns item identifiers into facts and thumbnails. VAssetParserMgr does the blocking reads: for a
 * URL it tries the system reader and then the Vit path, and for a persistent id it goes through
 * the music library item. VAssetParserCenter runs each request as a job on the bounded
 * low-priority queue. For facts it first looks in metaCacheMgr under a key that includes the
 * file's size, change time and inode, parses on a miss and stores a copy, then posts the result to
 * the main queue. The disk level keeps each entry as an XML property list, written to a temporary
 * file that is then renamed over the entry, and read back with size and type checks.
 */
#include "VMediaKit/Core/VAssetParser.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VMediaKit/Core/MediaLibrary.h"
#include "VMediaKit/Core/MediaReader.h"
#include "platform/dispatch/LimitedQueue.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/Log.h"

namespace fs = std::filesystem;
using namespace kv::vmediakit;

namespace {

std::string lastPathComponent(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // The size check keeps "/" from becoming an empty name; a path with no slash is returned whole.
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

// The local file behind an identifier, if any.
std::optional<fs::path> fileForID(const VAssetID& id) {
  // For a URL, the file comes from filePathForURL; for a persistent id, from the path of the music
  // library item.
  if (auto* url = std::get_if<VURL>(&id)) return filePathForURL(*url);
  if (auto* pid = std::get_if<VPersistentID>(&id))
    if (auto item = MusicLibrary::itemWithPersistentID(pid->value)) return item->path;
  return std::nullopt;
}

// Cache files are tiny; anything larger is not one of ours.
constexpr off_t kMaxCacheFileSize = 1 << 20;

// The kit's slow reads (facts and thumbnails) run 2 to 4 at a time on the
// shared pool: a gallery asks for hundreds at once, and they wait their turn
// instead of each taking a thread. At exit, queued reads are dropped and
// running ones end first.
kv::dispatch::LimitedQueue& parseQueue() {
  // The queue is built once, on the first call. If hardware_concurrency reports 0 (unknown), the
  // clamp gives 2; if it reports 8, the clamp gives 4.
  static kv::dispatch::LimitedQueue queue(kv::dispatch::Priority::Low,
                                          std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4));
  return queue;
}

}  // namespace

// --- manager ---------------------------------------------------------------

VAssetParserMgr& VAssetParserMgr::defaultManager() {
  static VAssetParserMgr manager;
  return manager;
}

VAssetInfoRef VAssetParserMgr::parseAssetMetaWithID(const VAssetID& id) {
  if (auto* url = std::get_if<VURL>(&id)) {
    // The system reader is tried first, and a null from it falls through to the Vit path.
    if (auto info = parseAssetBySysWithURL(*url)) return info;
    return parseAssetByVitWithURL(*url);
  }
  if (auto* pid = std::get_if<VPersistentID>(&id)) return parseAssetBySysWithPersistentID(*pid);
  // Identifiers that are neither a URL nor a persistent id give nothing.
  return nullptr;
}

VImageRef VAssetParserMgr::parseAssetThumbWithID(const VAssetID& id) {
  if (auto* url = std::get_if<VURL>(&id)) {
    if (auto img = parseAssetThumbBySysWithURL(*url)) return img;
    return parseAssetThumbByVitWithURL(*url);
  }
  if (auto* pid = std::get_if<VPersistentID>(&id)) return parseAssetThumbBySysWithPersistentID(*pid);
  return nullptr;
}

VAssetInfoRef VAssetParserMgr::parseAssetBySysWithURL(const VURL& url) {
  auto file = filePathForURL(url);
  // A URL with no local file, or a file without readable facts, gives null, so
  // parseAssetMetaWithID moves on to the Vit path.
  if (!file) return nullptr;
  auto facts = readMediaFacts(*file);
  if (!facts) return nullptr;
  auto info = VAssetInfo::assetInfo();
  // keyForID always answers for a URL, so the name is the last part of its path: "/v/clip.mp4"
  // gives "clip.mp4".
  std::string name = lastPathComponent(*VAssetInfo::keyForID(url));
  info->setObject(url, VMediaInfoKeyURL);
  info->setObject(name, VMediaInfoKeyName);
  if (facts->duration) info->setObject(*facts->duration, VMediaInfoKeyDuration);
  info->setObject(facts->width, VMediaInfoKeyVideoWidth);
  info->setObject(facts->height, VMediaInfoKeyVideoHeight);
  std::error_code ec;
  // The error_code form keeps a size failure from throwing; the size key is then simply left out.
  uintmax_t size = fs::file_size(*file, ec);
  if (!ec) info->setObject(uint64_t(size), VMediaInfoKeySize);
  // The title is a tag picked by preferred language, falling back to the file name.
  info->setObject(pickTitle(facts->tags, preferredLanguages()).value_or(name), VMediaInfoKeyTitle);
  return info;
}

VAssetInfoRef VAssetParserMgr::parseAssetByVitWithURL(const VURL&) { return nullptr; }

VAssetInfoRef VAssetParserMgr::parseAssetBySysWithPersistentID(VPersistentID id) {
  auto item = MusicLibrary::itemWithPersistentID(id.value);
  if (!item) return nullptr;
  auto info = VAssetInfo::assetInfo();
  // Facts are optional here: an item without them still gets its URL and a title.
  auto facts = readMediaFacts(item->path);
  // The default title is the file's stem, so "/m/song.m4v" gives "song". Name and title receive
  // the same text.
  std::string title = item->path.stem().string();
  if (facts)
    if (auto t = pickTitle(facts->tags, preferredLanguages())) title = *t;
  info->setObject(item->assetURL, VMediaInfoKeyURL);
  info->setObject(title, VMediaInfoKeyName);
  info->setObject(title, VMediaInfoKeyTitle);
  if (facts && facts->duration) info->setObject(*facts->duration, VMediaInfoKeyDuration);
  return info;
}

VImageRef VAssetParserMgr::parseAssetThumbBySysWithURL(const VURL& url) {
  auto file = filePathForURL(url);
  if (!file) return nullptr;
  return readThumbnail(*file, kThumbTime, kThumbMaxWidth, kThumbMaxHeight);
}

VImageRef VAssetParserMgr::parseAssetThumbByVitWithURL(const VURL&) { return nullptr; }

VImageRef VAssetParserMgr::parseAssetThumbBySysWithPersistentID(VPersistentID id) {
  auto item = MusicLibrary::itemWithPersistentID(id.value);
  if (!item) return nullptr;
  // The thumbnail is read through the item's asset URL, on the same path that URLs take.
  return parseAssetThumbBySysWithURL(item->assetURL);
}

// --- center ----------------------------------------------------------------

std::shared_ptr<VAssetParserCenter> VAssetParserCenter::defaultCenter() {
  // Each call creates its own center, and so its own memory level of 20.
  return std::make_shared<VAssetParserCenter>();
}

VAssetParserCenter::VAssetParserCenter() { setupCacheMgr(); }

void VAssetParserCenter::setupCacheMgr() {
  auto disk = VCacheDisk::cacheWithReadBlock(
      [](const std::string& path) -> VCacheItem {
        // A missing or damaged entry gives an empty item, which parseMetaDataForID treats as a
        // miss.
        if (auto info = readAssetInfo(path)) return info;
        return {};
      },
      [](const VCacheItem& item, const std::string& path) {
        auto* info = std::any_cast<VAssetInfoRef>(&item);
        // Only a non-null VAssetInfoRef is written; any other item reports failure.
        return info && *info && writeAssetInfo(**info, path);
      });
  metaCacheMgr = VCacheMgr::cacheMgrWithMemCache(VCacheMem::cacheWithMaxItemCount(20), disk);
}

std::optional<std::string> VAssetParserCenter::cacheKeyForID(const VAssetID& id) {
  auto key = VAssetInfo::keyForID(id);
  auto file = fileForID(id);
  // Without both an item key and a regular file there is no cache key, so the item is parsed on
  // every request and never stored.
  if (!key || !file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Size 1000, change time 12 s and 5 ns, and inode 77 give "/v/a.mp4\n1000\n12.5\n77". Including
  // the inode also catches a file swapped in with the same size and time.
  return *key + "\n" + std::to_string(uint64_t(st.st_size)) + "\n" + std::to_string(int64_t(st.st_mtim.tv_sec)) + "." +
         std::to_string(int64_t(st.st_mtim.tv_nsec)) + "\n" + std::to_string(uint64_t(st.st_ino));
}

std::optional<std::string> VAssetParserCenter::parseMetaDataForID(const VAssetID& id, MetaBlock complete) {
  if (VAssetIDIsAbsent(id)) {
    // An absent id completes at once on the caller's thread, not through the main queue.
    if (complete) complete(nullptr);
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (auto key = VAssetInfo::keyForID(id)) name = lastPathComponent(*key);
  // The job holds self, which keeps the center and its cache alive until the job has run.
  auto self = shared_from_this();
  parseQueue().async([self, id, complete = std::move(complete)] {
    VAssetInfoRef facts;
    // The stat runs here on the pool rather than on the caller's thread.
    auto cacheKey = cacheKeyForID(id);
    auto cache = self->metaCacheMgr;
    if (cacheKey && cache) {
      auto item = cache->loadCacheForKey(*cacheKey);
      if (auto* hit = std::any_cast<VAssetInfoRef>(&item); hit && *hit)
        facts = std::make_shared<VAssetInfo>(**hit);  // callers get their own copy
    }
    if (!facts) {
      facts = VAssetParserMgr::defaultManager().parseAssetMetaWithID(id);
      // A separate copy is stored so the facts passed to complete are not shared with the cache.
      if (facts && cacheKey && cache) cache->cacheItem(std::make_shared<VAssetInfo>(*facts), *cacheKey);
    }
    // complete runs on the main queue even when facts is null.
    kv::dispatch::postMain([complete, facts] {
      if (complete) complete(facts);
    });
  });
  return name;
}

VImageRef VAssetParserCenter::parseThumbnailForID(const VAssetID& id, VImageRef holder, ThumbBlock complete) {
  if (VAssetIDIsAbsent(id)) {
    // As with facts, an absent id completes at once on the caller's thread.
    if (complete) complete(nullptr);
    return holder;
  }
  auto self = shared_from_this();
  parseQueue().async([self, id, complete = std::move(complete)] {
    VImageRef image;
    auto cache = self->thumCacheMgr;
    auto key = VAssetInfo::keyForID(id);
    // Thumbnails are looked up by the plain item key, without the size and time parts.
    if (cache && key) {
      auto item = cache->loadCacheForKey(*key);
      if (auto* hit = std::any_cast<VImageRef>(&item)) image = *hit;
    }
    if (!image) image = VAssetParserMgr::defaultManager().parseAssetThumbWithID(id);
    kv::dispatch::postMain([complete, image] {
      if (complete) complete(image);
    });
  });
  // The placeholder comes back unchanged, for the caller to show until the thumbnail arrives.
  return holder;
}

// --- disk format -----------------------------------------------------------

bool VAssetParserCenter::writeAssetInfo(const VAssetInfo& info, const std::string& path) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : info.values()) {
    plist_t node = nullptr;
    // A URL is stored as its absolute text; readAssetInfo turns it back into a URL only under
    // VMediaInfoKeyURL.
    if (auto* u = std::get_if<VURL>(&value)) node = plist_new_string(u->absoluteString().c_str());
    else if (auto* s = std::get_if<std::string>(&value)) node = plist_new_string(s->c_str());
    else if (auto* d = std::get_if<double>(&value)) node = plist_new_real(*d);
    else if (auto* n = std::get_if<uint64_t>(&value)) node = plist_new_uint(*n);
    // A null node, which arises only when no alternative matched, is skipped.
    if (node) plist_dict_set_item(dict, key.c_str(), node);
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  plist_free(dict);
  // If serialization fails, nothing is written.
  if (!xml) return false;

  // Written beside the entry and renamed over it, so a reader never sees half.
  static std::atomic<unsigned> counter{0};
  // The process id and counter keep concurrent writers, in this process or others, from sharing a
  // temporary name; O_EXCL refuses any file that already exists.
  std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  bool ok = false;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    size_t done = 0;
    while (done < length) {
      ssize_t n = ::write(fd, xml + done, length - done);
      // An interrupted write is retried; a zero or any other error ends the loop, and the length
      // check then fails.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    ok = done == length;
    // The result of close counts as well, because a write error can first show up at close.
    ok = (::close(fd) == 0) && ok;
    // The rename happens only after a complete write; on any failure the temporary file is
    // removed.
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
  }
  plist_to_xml_free(xml);
  if (!ok) KV_LOG_WARN("Cannot write the cache entry %s: %s", path.c_str(), strerror(errno));
  return ok;
}

VAssetInfoRef VAssetParserCenter::readAssetInfo(const std::string& path) {
  struct stat st {};
  // Anything not a regular file, empty, or larger than 1 MiB is rejected before reading.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxCacheFileSize)
    return nullptr;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
  if (!root) return nullptr;
  auto info = VAssetInfo::assetInfo();
  // The top level must be a dictionary, as writeAssetInfo produces.
  bool valid = plist_get_node_type(root) == PLIST_DICT;
  if (valid) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    for (;;) {
      char* key = nullptr;
      plist_t node = nullptr;
      plist_dict_next_item(root, it, &key, &node);
      // A null key marks the end of the dictionary.
      if (!key) break;
      std::string k = key;
      // The key and string that libplist returns belong to the caller, so they are freed with
      // free.
      free(key);
      switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
          char* s = nullptr;
          plist_get_string_val(node, &s);
          std::string text = s ? s : "";
          free(s);
          if (k == VMediaInfoKeyURL) info->setObject(VURL::URLWithString(text), k);
          else info->setObject(text, k);
          break;
        }
        case PLIST_REAL: {
          double d = 0;
          plist_get_real_val(node, &d);
          info->setObject(d, k);
          break;
        }
        case PLIST_UINT: {
          uint64_t n = 0;
          plist_get_uint_val(node, &n);
          info->setObject(n, k);
          break;
        }
        // Any node type the writer never produces marks the whole entry invalid, and the loop
        // stops.
        default: valid = false;  // not something we write: a damaged entry
      }
      if (!valid) break;
    }
    // The iterator is freed whether the loop finished or stopped early.
    free(it);
  }
  plist_free(root);
  // Every entry we write names its item; without it the entry is damaged.
  if (!valid || !info->stringForKey(VMediaInfoKeyName)) return nullptr;
  return info;
}
