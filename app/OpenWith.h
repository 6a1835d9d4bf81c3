// The desktop applications registered for a file's type, and launching one
// of them with the file. Backed by GIO's application registry (desktop
// entries and mimeapps.list); the launch hands the file over as a GFile,
// never through a shell command line. No Qt here: glib's headers and Qt's
// "signals" keyword do not mix.
#pragma once

#include <string>
#include <vector>

namespace kv::app {

struct DesktopApp {
  std::string id;    // the desktop entry's id, e.g. "org.videolan.VLC.desktop"
  std::string name;  // the name to show
  std::string icon;  // a themed icon name or an icon file path; may be empty
};

class OpenWith {
 public:
  // The content type GIO guesses from the file's name and first bytes
  // ("video/mp4"); "application/octet-stream" when it cannot tell.
  static std::string contentTypeForFile(const std::string& path);

  // The applications registered for the file's type, the default first;
  // empty when none (or the file does not exist).
  static std::vector<DesktopApp> appsForFile(const std::string& path);

  // Launches the application with the file, in this process's environment
  // without the API secrets. False, with a reason in *error,
  // when the application is no longer registered for the type or GIO cannot
  // start it.
  static bool launch(const std::string& appId, const std::string& path, std::string* error = nullptr);
};

}  // namespace kv::app
