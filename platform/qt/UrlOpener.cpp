#include "platform/qt/UrlOpener.h"

#include <QRegularExpression>

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queues.h"
#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"

namespace kv::qt {

using kv::foundation::Backends;

Backends::Slot<std::shared_ptr<UrlOpener>>& UrlOpener::sharedSlot() {
  static auto* slot = new Backends::Slot<std::shared_ptr<UrlOpener>>("qt.url-opener", nullptr);
  return *slot;
}

std::shared_ptr<UrlOpener> UrlOpener::shared() {
  if (auto replaced = sharedSlot().get()) return replaced;
  static const auto desktop = std::make_shared<UrlOpener>();
  return desktop;
}

bool UrlOpener::isValidScheme(const QString& scheme) {
  static const QRegularExpression re("^[A-Za-z][A-Za-z0-9+.-]{0,63}$");
  return re.match(scheme).hasMatch();
}

namespace {

// Asks xdg-mime for the scheme's default handler; blocks up to 5 s.
bool handlerRegistered(const std::string& scheme) {
  // Started directly (no shell) and given only the standard streams.
  auto query =
      kv::foundation::runChild({"xdg-mime", "query", "default", "x-scheme-handler/" + scheme}, std::chrono::seconds(5));
  if (!query) {
    KV_LOG_ERROR("xdg-mime could not be started; assuming no handler for %s", scheme.c_str());
    return false;
  }
  if (query->exitCode != 0) return false;
  return !QString::fromStdString(query->output).trimmed().isEmpty();
}

}  // namespace

void UrlOpener::canOpen(const QString& scheme, Answer answer) {
  auto tell = [answer = std::move(answer)](bool openable) {
    if (answer) kv::dispatch::postMain([answer, openable] { answer(openable); });
  };
  if (!isValidScheme(scheme)) return tell(false);
  const QString s = scheme.toLower();
  if (s == "http" || s == "https" || s == "file") return tell(true);
  kv::dispatch::dispatchAsync(kv::dispatch::Priority::Default,
                              [tell, s = s.toStdString()] { tell(handlerRegistered(s)); });
}

bool UrlOpener::open(const QUrl& url, Done done) {
  auto tell = [done = std::move(done)](bool opened) {
    if (done) kv::dispatch::postMain([done, opened] { done(opened); });
  };
  if (!url.isValid() || !isValidScheme(url.scheme())) {
    tell(false);
    return false;
  }
  // xdg-open started by ourselves rather than through Qt, so the browser
  // inherits none of the application's descriptors (the sign-in listener
  // above all). Ending early with a non-zero status means no application
  // took the address (3: no handler or tool, 4: the handler failed); one
  // still running has handed it to the handler, which may run for hours.
  const std::string scheme = url.scheme().toStdString();
  std::string error;
  const bool ok = kv::foundation::spawnDetached(
                      {"xdg-open", url.toString(QUrl::FullyEncoded).toStdString()}, &error,
                      [tell, scheme](std::optional<int> exitCode) {
                        if (exitCode && *exitCode != 0)
                          KV_LOG_ERROR("No application opened a %s address (xdg-open: %d)", scheme.c_str(), *exitCode);
                        tell(!exitCode || *exitCode == 0);
                      },
                      kOpenSettleTime) > 0;
  if (!ok) {
    KV_LOG_ERROR("No application opened a %s address: %s", scheme.c_str(), error.c_str());
    tell(false);
  }
  return ok;
}

}  // namespace kv::qt
