// Opening addresses in other applications: whether some application handles
// a URL scheme, and handing a URL to the desktop's default handler.
#pragma once

#include <chrono>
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

  // Whether an application is registered for the scheme, told once on the
  // GUI thread; the caller never waits. http, https and file are taken as
  // openable; others are asked of xdg-mime (run directly, never through a
  // shell, off the GUI thread). A name that is not a valid scheme is refused.
  using Answer = std::function<void(bool openable)>;
  virtual void canOpen(const QString& scheme, Answer answer);
  // Whether the desktop opened a URL: called once, on the GUI thread.
  using Done = std::function<void(bool opened)>;
  // Hands the URL to the desktop (xdg-open, which inherits only the
  // standard streams and none of the application's secrets). True when the
  // opener could be started. Where the desktop has no launcher of its own,
  // xdg-open runs the handler itself and ends only when it does, so done
  // (when given) learns "opened" from an opener still running after
  // kOpenSettleTime; only one that ends before (with a failure status) or
  // cannot be started gives false, and one that fails later is logged as a
  // warning. Never waits for the opener, never stops it; `done` is let go
  // of on the GUI thread once it has been called.
  virtual bool open(const QUrl& url, Done done = nullptr);
  static constexpr std::chrono::milliseconds kOpenSettleTime{2000};

  // RFC 3986 scheme syntax: a letter, then letters, digits, "+", "-", ".".
  static bool isValidScheme(const QString& scheme);
};

}  // namespace kv::qt
