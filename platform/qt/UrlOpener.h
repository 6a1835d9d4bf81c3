// Opening addresses in other applications: whether some application handles
// a URL scheme, and handing a URL to the desktop's default handler.
#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>
#include <QUrl>

#include "platform/foundation/Backends.h"

namespace kv::qt {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;

  // The process's opener: the desktop one unless the slot holds another
  // (tests override it with a scripted opener).
  static std::shared_ptr<UrlOpener> shared();
  static kv::foundation::Backends::Slot<std::shared_ptr<UrlOpener>>& sharedSlot();

  // Whether an application is registered for the scheme. http, https and
  // file are taken as openable; others are asked of xdg-mime (run directly,
  // never through a shell). A name that is not a valid scheme is refused.
  virtual bool canOpen(const QString& scheme);
  // Whether the desktop opened a URL: called once, on the GUI thread.
  using Done = std::function<void(bool opened)>;
  // Hands the URL to the desktop (xdg-open, which inherits only the
  // standard streams and none of the application's secrets). True when the
  // opener could be started, which does not prove an application took it;
  // done (when given) learns that later from xdg-open's exit status, or
  // gets false when nothing could be started. Never waits for the opener.
  virtual bool open(const QUrl& url, Done done = nullptr);

  // RFC 3986 scheme syntax: a letter, then letters, digits, "+", "-", ".".
  static bool isValidScheme(const QString& scheme);
};

}  // namespace kv::qt
