/*
 * General helpers: version checks, app paths, date, size and duration texts, extension and host
 * tests, and moving or clearing files. A move first tries a rename that refuses to replace an
 * existing target. When the source and target are on different file systems, it copies into a
 * hidden sibling, renames that into place, and only then removes the source. Media extensions are
 * matched against dotted tables ignoring case; web extensions must match their table exactly.
 */
#include "NLUtility/NLUtility.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "NLUtility/MD5Hex.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/DeviceInfo.h"
#include "platform/foundation/Log.h"

namespace fs = std::filesystem;
using kv::foundation::AppPaths;

namespace {

// clang-format off
constexpr const char* kVideoExtensions[] = {
    ".M1V", ".MP2", ".MPE", ".MPG", ".MPEG", ".MP4", ".M4V", ".3GP", ".3GPP", ".3G2", ".3GPP2", ".MKV",
    ".WEBM", ".MTS", ".TS",  ".TP",  ".WMV",  ".ASF", ".ASX", ".FLV", ".MOV",  ".QT",  ".RM",    ".RMVB",
    ".VOB", ".DAT", ".AVI", ".OGV", ".OGG",  ".VIV", ".VIVO", ".WTV", ".AVS", ".SWF", ".YUV"};

// Entries keep their dot and upper case for the case-insensitive compare. .OGG is also in the
// video table, so an ogg extension passes both the video and the audio test.
constexpr const char* kAudioExtensions[] = {".MP3", ".M4A", ".WAV", ".AMR", ".AWB", ".WMA", ".OGG", ".OGA",
                                            ".AAC", ".MKA", ".MID", ".MIDI", ".XMF", ".RTTTL", ".SMF", ".IMY",
                                            ".RTX", ".OTA", ".APE", ".FLAC", ".CAF", ".AIFF", ".ADX", ".AC3"};

// Bare lower-case names compared exactly by isWebFileExtension, so "HTML" or ".html" does not
// count as a web extension.
constexpr const char* kWebExtensions[] = {
    "a4p", "a5w", "action", "adr", "aex", "alx", "an", "ap", "appcache", "aro", "asa", "asax", "ascx", "ashx",
    "asmx", "asp", "aspx", "asr", "asx", "atom", "att", "awm", "axd", "bml", "bok", "browser", "btapp", "bwp",
    "ccbjs", "ccss", "cdf", "cer", "cfm", "cfml", "cgi", "cha", "chat", "chm", "cms", "codasite", "compressed",
    "con", "cpg", "crl", "crt", "crx", "cshtml", "csp", "csr", "css", "dap", "dbm", "dcr", "der", "dhtml",
    "disco", "discomap", "dll", "dml", "do", "dochtml", "docmhtml", "dothtml", "download", "dwt", "ece", "edge",
    "epibrw", "erb", "esproj", "ewp", "fcgi", "fmp", "fwp", "gne", "gsp", "hdm", "hdml", "hss", "hta",
    "htaccess", "htc", "htm", "html", "htx", "hxs", "hype", "idc", "iqy", "itms", "itpc", "iwdgt", "jcz",
    "jhtml", "jnlp", "js", "jsf", "json", "jsp", "jspa", "jspx", "jss", "jst", "jvs", "jws", "kit", "lasso",
    "lbc", "less", "maff", "map", "mapx", "master", "mht", "mhtml", "moz", "mspx", "muse", "mvc", "mvr", "nod",
    "nxg", "nzb", "oam", "obml", "ognc", "olp", "opml", "oth", "p12", "p7", "p7b", "p7c", "pac", "page", "pcss",
    "pem", "php", "php", "php3", "php4", "php5", "phtm", "phtml", "pl", "plugin", "ppthtml", "pptmhtml", "prf",
    "pro", "psp", "ptw", "pub", "py", "qbo", "qf", "qrm", "rb", "rflw", "rhtml", "rjs", "rss", "rt", "rw3",
    "rwp", "rwsw", "rwtheme", "sass", "saveddeck", "scss", "sdb", "seam", "sht", "shtm", "shtml", "site",
    "sitemap", "sites", "sites2", "spc", "srf", "ssp", "stc", "stl", "stm", "stml", "stp", "suck", "svc", "svg",
    "svr", "swf", "swz", "tvpi", "tvvi", "ucf", "uhtml", "url", "vbd", "vbhtml", "vdw", "vlp", "vrml", "vrt",
    "vsdisco", "wbs", "wbxml", "wdgt", "web", "webarchive", "webarchivexml", "webbookmark", "webhistory",
    "webloc", "website", "wgp", "wgt", "whtt", "widget", "wml", "wn", "woa", "wpp", "wpx", "wrf", "wsdl", "wss",
    "xbel", "xbl", "xfdl", "xht", "xhtm", "xhtml", "xpd", "xss", "xul", "xws", "yaws", "zfo", "zhtml", "zul",
    "zvz"};
// clang-format on

// Hosts whose pages must not be offered for download.
constexpr const char* kProhibitedHosts[] = {"youtube.com", "youku.com"};

// Lengths are compared first, then each byte is lowered. The bytes go through unsigned char so
// values above 127 stay valid arguments for tolower.
bool equalsIgnoringCase(const std::string& a, const char* b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

template <size_t N>
bool inDottedTable(const std::optional<std::string>& extension, const char* const (&table)[N]) {
  if (!extension) return false;
  // The dot is added so that "mp4" matches ".MP4". An empty extension becomes "." and matches no
  // entry.
  std::string dotted = "." + *extension;
  // Only 14 characters of an extension fit the comparison buffer; a longer
  // one matches nothing (every entry is shorter anyway).
  if (dotted.size() > 15) return false;
  for (const char* e : table)
    if (equalsIgnoringCase(dotted, e)) return true;
  return false;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// withTime gives yyyy-MM-dd_HH:mm:ss in local time, with an underscore between date and time.
// Without it, only yyyy-MM-dd is produced.
std::string formatLocal(std::chrono::system_clock::time_point time, bool withTime) {
  time_t t = std::chrono::system_clock::to_time_t(time);
  tm lt{};
  localtime_r(&t, &lt);
  char buf[64];
  // The calendar year: the week-based year would name a recording of
  // 30 December after the next year.
  if (withTime) {
    snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
             lt.tm_min, lt.tm_sec);
  } else {
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  }
  return buf;
}

// rename(2) that fails with EEXIST instead of replacing the target.
int renameNoReplace(const fs::path& from, const fs::path& to) {
#ifdef SYS_renameat2
  long r = syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /* RENAME_NOREPLACE */);
  if (r == 0) return 0;
  // EINVAL or ENOSYS means the flag is not supported, so the manual route below runs. Any other
  // error, including EEXIST and EXDEV, is returned in errno for the caller.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // File systems without the flag: link() never replaces; folders fall
  // back to a check before the rename.
  struct stat st;
  // lstat looks at the source itself, so a symlink is moved as a link through link/unlink instead
  // of being treated as the folder it points to.
  if (lstat(from.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    if (link(from.c_str(), to.c_str()) != 0) return -1;
    return unlink(from.c_str());
  }
  // lstat also counts a dangling symlink at the target as existing.
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from.c_str(), to.c_str());
}

// Copies across file systems into a hidden name beside the target, then
// puts it in place without replacing, then removes the source.
bool copyThenRemove(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A hidden sibling named after the target and the process: target a.mp4 in process 42 becomes
  // .a.mp4.moving-42 in the same folder.
  fs::path tmp = to.parent_path() / ("." + to.filename().string() + ".moving-" + std::to_string(getpid()));
  // Clears anything left at that name by an earlier interrupted attempt of this process.
  fs::remove_all(tmp, ec);
  // copy_symlinks copies links as links instead of following them.
  fs::copy(from, tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(tmp, ec);
    return false;
  }
  // The copied file's data is flushed before it appears under the final name. Folders are renamed
  // without a flush.
  if (!fs::is_directory(tmp)) {
    int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  if (renameNoReplace(tmp, to) != 0) {
    // errno is saved across the cleanup because moveItem reads it afterwards for its log line.
    int saved = errno;
    fs::remove_all(tmp, ec);
    errno = saved;
    return false;
  }
  // The source is removed only after the target is in place. A failed removal is ignored, and the
  // move still counts as done.
  fs::remove_all(from, ec);
  return true;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must be present: "%41" becomes 'A', while a trailing "%4" is copied
    // literally.
    if (s[i] == '%' && i + 2 < s.size() + 0 && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path of a "file:" URL ("file:///a", "file://localhost/a"); nothing
// for another scheme or host.
std::optional<std::string> filePathOfURL(const std::string& url) {
  // The scheme is compared ignoring case, so "FILE:" is accepted too.
  if (url.size() < 5 || lower(url.substr(0, 5)) != "file:") return std::nullopt;
  std::string rest = url.substr(5);
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string host = lower(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
  }
  // The query and fragment are cut off before decoding, so an encoded "%3F" stays part of the
  // path.
  if (auto q = rest.find_first_of("?#"); q != std::string::npos) rest = rest.substr(0, q);
  std::string path = percentDecode(rest);
  // Rejects a relative result and any path in which decoding produced a zero byte.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

NLError NLUtility::writeError() { return {kErrorDomain, kErrorCodeCannotWrite, "Can't write to this path"}; }

// strtof reads the leading number, so "8.4.1" gives 8.4. An unparsable version gives 0, which
// falls in no range below.
float NLUtility::iOSVersionValue() { return strtof(iOSVersionString().c_str(), nullptr); }
std::string NLUtility::iOSVersionString() { return kv::foundation::DeviceInfo::systemVersion(); }
static bool versionIn(int n) {
  float v = NLUtility::iOSVersionValue();
  // versionIn(7) holds for 7.0 <= v < 8.0.
  return v >= n && v < n + 1;
}
bool NLUtility::isIOS6() { return versionIn(6); }
bool NLUtility::isIOS7() { return versionIn(7); }
bool NLUtility::isIOS8() { return versionIn(8); }

std::optional<std::string> NLUtility::appInfo(const std::string& key) { return kv::foundation::BundleInfo::value(key); }

std::string NLUtility::getDirPathCreateIfNeed(const std::string& path) {
  std::error_code ec;
  // symlink_status means a dangling link counts as existing and is left as it is. Creation errors
  // are ignored, and the path is returned either way.
  if (!fs::exists(fs::symlink_status(path, ec))) fs::create_directories(path, ec);
  return path;
}

std::string NLUtility::documentsPath(const std::string& name) { return (AppPaths::documentsDir() / name).string(); }

// The name is ignored; the caches folder itself is returned.
std::string NLUtility::cachesPath(const std::string&) { return AppPaths::cachesDir().string(); }

std::string NLUtility::currentDatetimeString() { return datetimeString(std::chrono::system_clock::now()); }
std::string NLUtility::datetimeString(std::chrono::system_clock::time_point time) { return formatLocal(time, true); }
std::string NLUtility::dateToHumanString(std::chrono::system_clock::time_point date) {
  return formatLocal(date, false);
}

std::string NLUtility::diskSizeToHumanString(uint64_t n) {
  char buf[64];
  // Gigabytes get two decimals. Megabytes and kilobytes are truncated and then have one added:
  // 1048576 gives "2MB", and 1024 or 1536 gives "2KB". Below 1024 the plain byte count is shown.
  if (n >= (1ull << 30)) {
    snprintf(buf, sizeof buf, "%.2fGB", static_cast<double>(n) / static_cast<double>(1ull << 30));
  } else if (n >= (1ull << 20)) {
    snprintf(buf, sizeof buf, "%lluMB", static_cast<unsigned long long>((n >> 20) + 1));
  } else if (n >= 1024) {
    snprintf(buf, sizeof buf, "%lluKB", static_cast<unsigned long long>(n / 1024 + 1));
  } else {
    snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(n));
  }
  return buf;
}

std::string NLUtility::timeToHumanString(uint64_t ms) {
  // Seconds go through 32 bits, and hours do not wrap at 24: 3723000 ms gives "01:02:03" and
  // 90000000 gives "25:00:00". Second counts at or above 2^31 come out negative.
  auto s = static_cast<int32_t>(static_cast<uint32_t>(ms / 1000));
  int h = s / 3600;
  int m = (s - 3600 * h) / 60;
  int r = s - 3600 * h - 60 * m;
  char buf[64];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, r);
  return buf;
}

std::string NLUtility::MD5StringWithKey(const std::string& key) {
  // Up to the first zero byte, as the C string the key has always been.
  return kv::nlutility::md5Hex(key.c_str(), strlen(key.c_str()));
}

bool NLUtility::isValidVideoFileExtension(const std::optional<std::string>& e) {
  return inDottedTable(e, kVideoExtensions);
}
bool NLUtility::isValidAudioFileExtension(const std::optional<std::string>& e) {
  return inDottedTable(e, kAudioExtensions);
}
bool NLUtility::isValidMediaFileExtension(const std::optional<std::string>& e) {
  return isValidVideoFileExtension(e) || isValidAudioFileExtension(e);
}

bool NLUtility::isWebFileExtension(const std::optional<std::string>& e) {
  if (!e) return false;
  // A case-sensitive compare with no dot handling.
  return std::any_of(std::begin(kWebExtensions), std::end(kWebExtensions), [&](const char* w) { return *e == w; });
}

bool NLUtility::isDownloadableExtension(const std::optional<std::string>& e) {
  if (!e) return false;
  // Only spaces and tabs are trimmed, so " html " counts as a web extension and returns false. An
  // empty or all-blank extension is not downloadable.
  auto b = e->find_first_not_of(" \t");
  if (b == std::string::npos) return false;
  auto last = e->find_last_not_of(" \t");
  std::string trimmed = e->substr(b, last - b + 1);
  return !isWebFileExtension(trimmed);
}

bool NLUtility::isProhibitDownloadURL(const std::optional<std::string>& address) {
  if (!address) return false;
  // Matches a substring of the whole lowered address, so a listed host anywhere counts, even
  // inside a query value.
  std::string a = lower(*address);
  return std::any_of(std::begin(kProhibitedHosts), std::end(kProhibitedHosts),
                     [&](const char* h) { return a.find(h) != std::string::npos; });
}

bool NLUtility::moveItem(const std::optional<std::string>& source, const std::optional<std::string>& dir,
                         const std::optional<std::string>& name) {
  // An absent or empty source or folder returns false without logging.
  if (!source || !dir || source->empty() || dir->empty()) return false;
  // A creation failure is not checked here; it shows up as the rename's error.
  getDirPathCreateIfNeed(*dir);
  fs::path src(*source);
  // A source ending in "/" has an empty filename, so the parent's name is used: "/a/b/" gives "b".
  std::string leaf = name && !name->empty() ? *name : src.filename().string();
  if (leaf.empty() && src.has_parent_path()) leaf = src.parent_path().filename().string();
  fs::path dst = fs::path(*dir) / leaf;
  if (renameNoReplace(src, dst) == 0) return true;
  // errno is captured right after the rename, before anything else can change it.
  int err = errno;
  if (err == EXDEV && copyThenRemove(src, dst)) return true;
  // For a cross-device move, the log reports the errno left by the copy attempt instead of EXDEV.
  if (err == EXDEV) err = errno;
  KV_LOG_WARN("Cannot move %s to %s: %s", src.c_str(), dst.c_str(), strerror(err));
  return false;
}

bool NLUtility::moveItemAtSrc(const std::optional<std::string>& source, const std::optional<std::string>& destination) {
  if (!destination) return false;
  fs::path d(*destination);
  // Splits the destination into folder and name: "/x/y.mov" calls moveItem(source, "/x", "y.mov").
  // A destination ending in "/" has an empty name, so the source's own name is kept.
  return moveItem(source, d.parent_path().string(), d.filename().string());
}

bool NLUtility::moveItemToDocDir(const std::optional<std::string>& fileURL) {
  if (!fileURL) return false;
  auto path = filePathOfURL(*fileURL);
  if (!path) return false;
  // Moves the file into the documents folder under its own name, refusing to replace an existing
  // item.
  return moveItem(*path, AppPaths::documentsDir().string(), fs::path(*path).filename().string());
}

void NLUtility::removeItemAtPath(const std::string& path) {
  std::error_code ec;
  // Removes files and folders recursively. Errors, including a missing path, are ignored.
  fs::remove_all(path, ec);
}

bool NLUtility::creatableAtFilePath(const std::optional<std::string>& path, bool override,
                                    std::optional<NLError>* error) {
  // The output is cleared first, so a success never leaves an earlier error in place.
  if (error) error->reset();
  if (!path) {
    if (error) *error = writeError();
    return false;
  }
  std::error_code ec;
  // A missing path is creatable. A dangling symlink counts as existing.
  if (!fs::exists(fs::symlink_status(*path, ec))) return true;
  if (!override) {
    if (error) *error = writeError();
    return false;
  }
  // With override, the existing item is removed recursively. A failed removal is reported in the
  // POSIX domain with the error's code and message.
  fs::remove_all(*path, ec);
  if (!ec) return true;
  if (error) *error = NLError{"NSPOSIXErrorDomain", ec.value(), ec.message()};
  return false;
}

const std::vector<std::string>& NLUtility::preferredExportFileTypes() {
  // clang-format off
  static const std::vector<std::string> types{
      "com.apple.quicktime-movie", "public.mpeg-4",  "com.apple.m4v-video", "com.apple.m4a-audio",
      "public.3gpp",               "public.3gpp2",   "com.apple.coreaudio-format", "com.microsoft.waveform-audio",
      "public.aiff-audio",         "public.aifc-audio", "org.3gpp.adaptive-multi-rate-audio", "public.mp3",
      "public.au-audio",           "public.ac3-audio"};
  // clang-format on
  return types;
}

std::string NLUtility::chooseBestFileTypeFromTypes(const std::vector<std::string>& types) {
  // The first match in preference order wins, whatever the order of types. With no match,
  // including an empty list, the QuickTime movie type at the front is returned.
  for (auto& preferred : preferredExportFileTypes())
    if (std::find(types.begin(), types.end(), preferred) != types.end()) return preferred;
  return preferredExportFileTypes().front();
}

NLRect NLUtility::rect(const NLRect& r, float factor) {
  double w = r.width * factor;
  double h = r.height * factor;
  // Scales around the centre: {0, 0, 100, 50} with factor 0.5 gives {25, 12.5, 50, 25}.
  return {r.x + (r.width - w) / 2, r.y + (r.height - h) / 2, w, h};
}

// The origin is kept, so only the bottom edge moves.
NLRect NLUtility::rectUpdateHeight(const NLRect& r, double height) { return {r.x, r.y, r.width, height}; }
