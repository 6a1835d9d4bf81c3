/*
 * Answers which application is in front, which applications have top-level windows and what they
 * are called, using Xlib window properties, the process table's comm files and desktop entry
 * files. Each X11LauncherService query opens its own Connection and closes it when the query
 * returns; while open, the display is registered so the shared error handler drops its errors. A
 * window leads through _NET_WM_PID to a pid, and through <procRoot>/<pid>/comm to the identifier.
 * Names come from WM_CLASS first and desktop entries second. service() returns the scripted
 * service from its slot when one is set, else one cached X11 service per process root.
 */
#include "platform/launcher/Launcher.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

namespace kv::launcher {

namespace {

// Accepts only 1 to 9 decimal digits, so stoi can neither throw nor overflow int (at most
// 999999999). "0" and "000" fail the positive test, and entries such as "self" or "12a" give
// nothing.
std::optional<int> parsePid(const std::string& s) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int pid = std::stoi(s);
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Reads the first line of the process's comm file without its newline. A process that is gone, or
// an empty file, gives nothing.
std::optional<std::string> commOf(const fs::path& procRoot, int pid) {
  std::ifstream in(procRoot / std::to_string(pid) / "comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

// Windows vanish between two requests; Xlib's default handler would end
// the process on the BadWindow that follows. Errors on our own connections
// are ignored, any other goes to the handler that was there before.
std::mutex g_connMutex;
// Displays opened by Connection and not yet closed. The handler reads this set under g_connMutex
// on whichever thread reports the error.
std::set<Display*> g_connections;
// The handler that was installed before onXError, captured by the first Connection.
XErrorHandler g_previousHandler = nullptr;

// Returning 0 drops an error on a registered display. Errors on other displays go to the previous
// handler, or are dropped when there was none.
int onXError(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_connMutex);
    if (g_connections.count(d)) return 0;
  }
  return g_previousHandler ? g_previousHandler(d, e) : 0;
}

// Owns one display for the length of a query. An empty name means $DISPLAY, and when that is unset
// no open is tried. A failed open also leaves get() null, so every user checks get() first.
class Connection {
 public:
  explicit Connection(const std::string& name) {
    static std::once_flag once;
    // call_once installs the handler exactly once, even when first constructions race. Installing
    // it a second time would capture onXError itself as g_previousHandler, and unregistered errors
    // would then recurse.
    std::call_once(once, [] { g_previousHandler = XSetErrorHandler(onXError); });
    const char* n = name.empty() ? nullptr : name.c_str();
    if (!n && !getenv("DISPLAY")) return;
    display_ = XOpenDisplay(n);
    if (!display_) return;
    std::lock_guard lock(g_connMutex);
    // Only a successfully opened display is registered, so the set never holds null.
    g_connections.insert(display_);
  }
  ~Connection() {
    if (!display_) return;
    XSync(display_, False);  // errors of our requests arrive while we still own them
    {
      std::lock_guard lock(g_connMutex);
      // Unregistered before XCloseDisplay, so the set never holds a closed display.
      g_connections.erase(display_);
    }
    XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_ = nullptr;
};

// Returns up to 4096 items of a 32-bit property. The result is empty when the atom does not exist
// yet (only_if_exists is True), when the request fails, or when the type or format differs.
std::vector<unsigned long> longProperty(Display* d, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(d, name, True);
  std::vector<unsigned long> out;
  if (prop == None) return out;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 4096, False, type, &actualType, &format, &count, &after, &data) == Success &&
      data && format == 32 && actualType == type) {
    auto* values = reinterpret_cast<unsigned long*>(data);  // format 32 arrives as longs
    out.assign(values, values + count);
  }
  // Freed whenever Xlib returned data, including the mismatch case where nothing was copied.
  if (data) XFree(data);
  return out;
}

Window activeWindow(Display* d) {
  auto v = longProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // The first item is the active window; an empty or missing property gives None.
  return v.empty() ? None : static_cast<Window>(v[0]);
}

std::optional<int> pidOf(Display* d, Window w) {
  auto v = longProperty(d, w, "_NET_WM_PID", XA_CARDINAL);
  // Zero, or a value above INT_MAX (0x7fffffff), is dropped before the narrowing cast.
  if (v.empty() || v[0] == 0 || v[0] > 0x7fffffff) return std::nullopt;
  return static_cast<int>(v[0]);
}

// Returns only the class half of WM_CLASS, and only when it is non-empty. After a successful
// XGetClassHint, both strings are freed on every path.
std::optional<std::string> wmClass(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return std::nullopt;
  std::optional<std::string> out;
  if (hint.res_class && *hint.res_class) out = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

// Top-level windows: the window manager's client list, else the root's children.
std::vector<Window> topLevelWindows(Display* d) {
  Window root = DefaultRootWindow(d);
  auto list = longProperty(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
  std::vector<Window> out(list.begin(), list.end());
  // An empty client list falls through to the root's children. Those without _NET_WM_PID are later
  // skipped by pidOf.
  if (!out.empty()) return out;
  Window r = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &r, &parent, &children, &n) && children) {
    out.assign(children, children + n);
    XFree(children);
  }
  return out;
}

// Strips spaces, tabs and carriage returns at both ends, so CRLF files parse. An all-blank line
// becomes "".
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Builds the XDG search order. The user's data home comes first ($XDG_DATA_HOME if absolute, else
// $HOME/.local/share), then each absolute entry of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share), each with "applications" appended. Example:
// "/opt/x::rel:/usr/share" yields /opt/x/applications and /usr/share/applications.
std::vector<fs::path> defaultApplicationDirs() {
  std::vector<fs::path> dirs;
  const char* dataHome = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  if (dataHome && *dataHome == '/') {
    dirs.push_back(fs::path(dataHome) / "applications");
  } else if (home && *home) {
    dirs.push_back(fs::path(home) / ".local/share/applications");
  }
  const char* dataDirs = getenv("XDG_DATA_DIRS");
  std::string all = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  // Allowing start == size lets a trailing colon produce a last empty piece, which the
  // absolute-path test then drops.
  while (start <= all.size()) {
    size_t colon = all.find(':', start);
    std::string d = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!d.empty() && d[0] == '/') dirs.push_back(fs::path(d) / "applications");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

// The locale names to try for Name[...]: "de_DE", then "de".
std::vector<std::string> localeKeys() {
  // The first non-empty variable decides, even when it is C or POSIX, which leaves only the plain
  // Name. Encoding and modifier are cut: "de_DE.UTF-8@euro" gives "de_DE", then "de".
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* v : vars) {
    const char* value = getenv(v);
    if (!value || !*value) continue;
    std::string l = value;
    l = l.substr(0, l.find_first_of(".@"));
    if (l == "C" || l == "POSIX") return {};
    std::vector<std::string> keys{l};
    if (auto u = l.find('_'); u != std::string::npos) keys.push_back(l.substr(0, u));
    return keys;
  }
  return {};
}

// name is Name; localizedName is the best-ranked Name[...]; execProgram is the file name of Exec's
// first word, with quotes removed.
struct DesktopEntry {
  std::string name;
  std::string localizedName;
  std::string execProgram;
};

std::optional<DesktopEntry> readDesktopEntry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  auto keys = localeKeys();
  // Index into keys of the best localized name seen so far. Starting at keys.size() lets any match
  // win. Later, Name[de_DE] (rank 0) replaces Name[de] (rank 1), but not the reverse.
  size_t bestRank = keys.size();
  bool inGroup = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Only keys inside [Desktop Entry] count. Any later group, such as an action group, turns
      // reading off until that header appears again.
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (key == "Name") {
      entry.name = value;
    } else if (key.rfind("Name[", 0) == 0 && key.back() == ']') {
      std::string loc = key.substr(5, key.size() - 6);
      for (size_t i = 0; i < bestRank; ++i) {
        if (keys[i] == loc) {
          entry.localizedName = value;
          bestRank = i;
          break;
        }
      }
    } else if (key == "Exec") {
      // Exec="/usr/bin/foo" %U gives the word "/usr/bin/foo" with its quotes; the quotes are
      // erased and the filename taken, giving foo.
      std::string program = value.substr(0, value.find(' '));
      program.erase(std::remove(program.begin(), program.end(), '"'), program.end());
      entry.execProgram = fs::path(program).filename().string();
    }
  }
  // An entry without Name counts as unreadable, so callers move on to the next file.
  if (entry.name.empty()) return std::nullopt;
  return entry;
}

// The X11 service, made once per process table root.
std::mutex g_serviceMutex;
// Replaced whenever processRoot() changes, so redirecting the root gives a fresh service.
std::shared_ptr<LauncherService> g_x11Service;
fs::path g_x11ProcRoot;

}  // namespace

// Lists the numeric entries of procRoot. An iteration error at any step gives nothing rather than
// a partial list, and so does a table with no readable process. The result is sorted by pid
// because directory order is unspecified.
std::optional<std::vector<ProcessRecord>> readProcessTable(const fs::path& procRoot) {
  std::error_code ec;
  fs::directory_iterator it(procRoot, ec);
  if (ec) return std::nullopt;
  std::vector<ProcessRecord> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    auto pid = parsePid(it->path().filename().string());
    if (!pid) continue;
    // A process that ended while the table was read is simply not listed.
    if (auto name = commOf(procRoot, *pid)) out.push_back({*pid, *name});
  }
  if (out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  return out;
}

// The default folders are computed once here, so later environment changes do not reach this
// service.
X11LauncherService::X11LauncherService(std::string displayName, fs::path procRoot, std::vector<fs::path> dirs)
    : displayName_(std::move(displayName)),
      procRoot_(std::move(procRoot)),
      applicationDirs_(dirs.empty() ? defaultApplicationDirs() : std::move(dirs)) {}

// Returns "" at each failed step: no display, no active window, no _NET_WM_PID, or a process gone
// from the table.
std::string X11LauncherService::frontMostAppIdentifier() {
  Connection c(displayName_);
  if (!c.get()) return "";
  Window w = activeWindow(c.get());
  if (w == None) return "";
  auto pid = pidOf(c.get(), w);
  if (!pid) return "";
  return commOf(procRoot_, *pid).value_or("");
}

// Gives nothing only when no display opens. Windows without a pid or without a live process are
// skipped. Duplicates are dropped by linear search, keeping the first-seen window order.
std::optional<std::vector<std::string>> X11LauncherService::runningAppIdentifiers() {
  Connection c(displayName_);
  if (!c.get()) return std::nullopt;
  std::vector<std::string> ids;
  for (Window w : topLevelWindows(c.get())) {
    auto pid = pidOf(c.get(), w);
    if (!pid) continue;
    auto id = commOf(procRoot_, *pid);
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

std::optional<std::string> X11LauncherService::localizedName(const std::string& identifier) {
  if (identifier.empty()) return std::nullopt;
  {
    Connection c(displayName_);
    if (c.get()) {
      // The window in front first: that is what the cast reporter asks about.
      std::vector<Window> windows;
      // The active window may also be in the top-level list; it is then checked twice, at the cost
      // of a repeated lookup.
      if (Window a = activeWindow(c.get()); a != None) windows.push_back(a);
      auto top = topLevelWindows(c.get());
      windows.insert(windows.end(), top.begin(), top.end());
      for (Window w : windows) {
        auto pid = pidOf(c.get(), w);
        // A window matches when its process's comm equals identifier. The first match with a
        // non-empty class gives the name; a match without a class keeps the search going.
        if (!pid || commOf(procRoot_, *pid) != identifier) continue;
        if (auto name = wmClass(c.get(), w)) return name;
      }
    }
  }
  // Reached after the inner scope has closed the display, so desktop files are read without
  // holding a connection.
  return desktopEntryName(identifier);
}

std::optional<std::string> X11LauncherService::desktopEntryName(const std::string& identifier) const {
  // The identifier names a file below; nothing that could leave the folder.
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." || identifier == "..")
    return std::nullopt;
  // Prefers the localized name, else the plain Name.
  auto pick = [](const DesktopEntry& e) { return e.localizedName.empty() ? e.name : e.localizedName; };
  // First pass looks for <identifier>.desktop in search order, so the user's folder wins over
  // system folders.
  for (auto& dir : applicationDirs_)
    if (auto e = readDesktopEntry(dir / (identifier + ".desktop"))) return pick(*e);
  // Second pass matches Exec's program against every .desktop file. Files are read in sorted path
  // order so the result does not depend on directory order. A missing folder sets ec and yields no
  // files.
  for (auto& dir : applicationDirs_) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto& f : fs::directory_iterator(dir, ec))
      if (f.path().extension() == ".desktop") files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      auto e = readDesktopEntry(f);
      if (e && e->execProgram == identifier) return pick(*e);
    }
  }
  return std::nullopt;
}

// A scripted service in the slot wins on each call. Otherwise the cached X11 service, using
// $DISPLAY and the default folders, is reused while processRoot() stays the same and rebuilt when
// it changes. Holders of the old pointer keep it alive.
std::shared_ptr<LauncherService> service() {
  if (auto scripted = serviceSlot().get()) return scripted;
  fs::path root = processRoot();
  std::lock_guard lock(g_serviceMutex);
  if (!g_x11Service || g_x11ProcRoot != root) {
    g_x11Service = std::make_shared<X11LauncherService>("", root);
    g_x11ProcRoot = root;
  }
  return g_x11Service;
}

foundation::Backends::Slot<std::shared_ptr<LauncherService>>& serviceSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new foundation::Backends::Slot<std::shared_ptr<LauncherService>>("launcher.service", nullptr);
  return *slot;
}

fs::path processRoot() {
  fs::path root = processRootSlot().get();
  // An empty slot value means /proc.
  return root.empty() ? fs::path("/proc") : root;
}

foundation::Backends::Slot<fs::path>& processRootSlot() {
  // Never destroyed: threads still running at exit may read it.
  static auto* slot = new foundation::Backends::Slot<fs::path>("launcher.process-root", {});
  return *slot;
}

}  // namespace kv::launcher
