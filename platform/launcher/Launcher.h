// Questions about the other applications on the desktop, standing in for
// the phone's launcher service: which application is in front, which are
// running and what they are called. The X11 service opens one display
// connection per query, so any thread may ask. The process table comes
// from /proc.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Backends.h"

namespace kv::launcher {

struct ProcessRecord {
  int pid = 0;
  std::string name;  // the command name (/proc/PID/comm)
};

// Every process of the table in ascending id order; nothing when the table
// cannot be read (never a partial list of an unreadable table).
std::optional<std::vector<ProcessRecord>> readProcessTable(const std::filesystem::path& procRoot = "/proc");

class LauncherService {
 public:
  virtual ~LauncherService() = default;
  // The identifier (command name) of the application in front; "" when
  // there is no display, no active window or no process behind it.
  virtual std::string frontMostAppIdentifier() = 0;
  // Identifiers of the applications with top-level windows, each once;
  // nothing when the service is unavailable.
  virtual std::optional<std::vector<std::string>> runningAppIdentifiers() = 0;
  // The application's display name, or nothing.
  virtual std::optional<std::string> localizedName(const std::string& identifier) = 0;
};

// _NET_ACTIVE_WINDOW -> _NET_WM_PID -> /proc/PID/comm as the identifier;
// WM_CLASS (its class part) as the name, else the desktop entry's Name.
class X11LauncherService : public LauncherService {
 public:
  // An empty display name means $DISPLAY; empty application folders mean
  // the XDG data folders' "applications".
  explicit X11LauncherService(std::string displayName = "", std::filesystem::path procRoot = "/proc",
                              std::vector<std::filesystem::path> applicationDirs = {});
  std::string frontMostAppIdentifier() override;
  std::optional<std::vector<std::string>> runningAppIdentifiers() override;
  std::optional<std::string> localizedName(const std::string& identifier) override;

  // The desktop entry's Name (localised for $LC_ALL/$LC_MESSAGES/$LANG) of
  // "<identifier>.desktop" or of an entry whose Exec runs it.
  std::optional<std::string> desktopEntryName(const std::string& identifier) const;

 private:
  std::string displayName_;
  std::filesystem::path procRoot_;
  std::vector<std::filesystem::path> applicationDirs_;
};

// Answers what a test scripts.
class ScriptedLauncherService : public LauncherService {
 public:
  std::string frontMost;
  std::optional<std::vector<std::string>> running;
  std::vector<std::pair<std::string, std::string>> names;  // identifier, name
  std::string frontMostAppIdentifier() override { return frontMost; }
  std::optional<std::vector<std::string>> runningAppIdentifiers() override { return running; }
  std::optional<std::string> localizedName(const std::string& identifier) override {
    for (auto& [id, name] : names)
      if (id == identifier) return name;
    return std::nullopt;
  }
};

// The process's service: the one in serviceSlot(), else X11 (reading the
// process table under processRoot()).
std::shared_ptr<LauncherService> service();
// "launcher.service": empty (X11) unless a test puts a scripted one in.
foundation::Backends::Slot<std::shared_ptr<LauncherService>>& serviceSlot();
// The process table root used by service users: processRootSlot()'s, else /proc.
std::filesystem::path processRoot();
// "launcher.process-root": empty (/proc) unless a test points it elsewhere.
foundation::Backends::Slot<std::filesystem::path>& processRootSlot();

}  // namespace kv::launcher
