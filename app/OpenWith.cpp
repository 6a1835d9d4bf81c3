// Deliberately free of Qt headers: glib's headers use "signals" as a name.
#include "app/OpenWith.h"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>

#include <memory>

#include "platform/foundation/ChildProcess.h"

namespace kv::app {

namespace {

// Owns a GList returned by GIO. The destructor unrefs each element and frees the list, so every
// exit from appsForFile and launch releases it, including the early ones.
struct GListOfAppInfos {
  GList* list = nullptr;
  ~GListOfAppInfos() { g_list_free_full(list, g_object_unref); }
};

// GIO getters can return null; mapping null to an empty string lets callers test emptiness
// instead.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// The first bytes let GIO tell a renamed or extension-less file by content.
std::string headOfFile(const std::string& path) {
  // O_NONBLOCK stops a FIFO from holding the open while it waits for a writer, and O_CLOEXEC keeps
  // the descriptor out of launched children. If the open fails, the head is empty and the guess
  // rests on the file name alone.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  std::string head(4096, '\0');
  ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  // A failed read (-1) leaves zero bytes instead of a negative size; a 10-byte file keeps its 10.
  head.resize(n > 0 ? size_t(n) : 0);
  return head;
}

// Uses the same MIME type that contentTypeForFile reports; the caller owns the returned list.
GList* appInfosForFile(const std::string& path) {
  std::string type = OpenWith::contentTypeForFile(path);
  return g_app_info_get_all_for_type(type.c_str());
}

}  // namespace

std::string OpenWith::contentTypeForFile(const std::string& path) {
  std::string head = headOfFile(path);
  gboolean uncertain = FALSE;
  gchar* type =
      g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(head.data()), head.size(), &uncertain);
  std::string mime;
  if (type) {
    gchar* asMime = g_content_type_get_mime_type(type);
    // Prefers the MIME form of GIO's content type and keeps the raw type when there is none; both
    // GIO strings are freed once copied.
    mime = text(asMime ? asMime : type);
    g_free(asMime);
    g_free(type);
  }
  return mime.empty() ? "application/octet-stream" : mime;
}

std::vector<DesktopApp> OpenWith::appsForFile(const std::string& path) {
  std::vector<DesktopApp> apps;
  // A missing file gives no applications, rather than applications for a type guessed from its
  // name alone.
  if (::access(path.c_str(), F_OK) != 0) return apps;
  GListOfAppInfos infos{appInfosForFile(path)};
  for (GList* l = infos.list; l; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    if (!g_app_info_should_show(info)) continue;
    DesktopApp app;
    app.id = text(g_app_info_get_id(info));
    app.name = text(g_app_info_get_display_name(info));
    if (app.name.empty()) app.name = text(g_app_info_get_name(info));
    if (GIcon* icon = g_app_info_get_icon(info)) {
      gchar* iconText = g_icon_to_string(icon);
      app.icon = text(iconText);
      g_free(iconText);
    }
    if (app.id.empty()) continue;  // cannot be found again to launch it
    apps.push_back(std::move(app));
  }
  return apps;
}

bool OpenWith::launch(const std::string& appId, const std::string& path, std::string* error) {
  if (error) error->clear();
  GListOfAppInfos infos{appInfosForFile(path)};
  GAppInfo* chosen = nullptr;
  for (GList* l = infos.list; l && !chosen; l = l->next)
    if (text(g_app_info_get_id(G_APP_INFO(l->data))) == appId) chosen = G_APP_INFO(l->data);
  if (!chosen) {
    if (error) *error = "no application \"" + appId + "\" is registered for this file";
    return false;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  GList* files = g_list_append(nullptr, file);
  // The application gets our environment without the API secrets.
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : kv::foundation::withheldEnvironment())
    g_app_launch_context_unsetenv(context, name.c_str());
  GError* gerror = nullptr;
  gboolean ok = g_app_info_launch(chosen, files, context, &gerror);
  g_object_unref(context);
  // g_list_free frees only the list nodes, so the GFile needs its own unref.
  g_list_free(files);
  g_object_unref(file);
  if (!ok) {
    // GIO may fail without setting gerror, hence the generic fallback text.
    if (error) *error = gerror ? text(gerror->message) : "launch failed";
    if (gerror) g_error_free(gerror);
    return false;
  }
  return true;
}

}  // namespace kv::app
