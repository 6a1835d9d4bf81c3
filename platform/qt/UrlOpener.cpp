#include "platform/qt/UrlOpener.h"

#include <sys/wait.h>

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

// Tells the caller on the GUI thread, and lets go of its function there too.
void answerOnMain(std::function<void(bool)> tell, bool value) {
  if (tell) kv::dispatch::postMain([tell = std::move(tell), value] { tell(value); });
}

}  // namespace

void UrlOpener::canOpen(const QString& scheme, Answer answer) {
  if (!isValidScheme(scheme)) return answerOnMain(std::move(answer), false);
  const QString s = scheme.toLower();
  if (s == "http" || s == "https" || s == "file") return answerOnMain(std::move(answer), true);
  // The answer moves on to the GUI thread with its result: the worker keeps
  // nothing of it.
  kv::dispatch::dispatchAsync(kv::dispatch::Priority::Default,
                              [answer = std::move(answer), s = s.toStdString()]() mutable {
                                answerOnMain(std::move(answer), handlerRegistered(s));
                              });
}

bool UrlOpener::open(const QUrl& url, Done done) {
  if (!url.isValid() || !isValidScheme(url.scheme())) {
    answerOnMain(std::move(done), false);
    return false;
  }
  // xdg-open started by ourselves rather than through Qt, so the browser
  // inherits none of the application's descriptors (the sign-in listener
  // above all). Ending early with a non-zero status means no application
  // took the address (3: no handler or tool, 4: the handler failed); one
  // still running has handed it to the handler, which may run for hours.
  // The completion goes to the GUI thread with the answer, so what it holds
  // ends there, not on the thread that waits for the opener meanwhile. Only
  // the scheme is ever logged: an address may carry a sign-in's state or a
  // user's id.
  const std::string scheme = url.scheme().toStdString();
  auto pending = std::make_shared<Done>(std::move(done));
  std::string error;
  const bool ok = kv::foundation::spawnDetached(
                      {"xdg-open", url.toString(QUrl::FullyEncoded).toStdString()}, &error,
                      [pending, scheme](std::optional<int> exitCode) {
                        if (exitCode && *exitCode != 0)
                          KV_LOG_ERROR("No application opened a %s address (xdg-open: %d)", scheme.c_str(), *exitCode);
                        answerOnMain(std::move(*pending), !exitCode || *exitCode == 0);
                      },
                      kOpenSettleTime,
                      // Taken as opened by then: a later failure would
                      // otherwise leave no trace.
                      [scheme](int status) {
                        if (WIFSIGNALED(status))
                          KV_LOG_WARN("The handler of a %s address ended on signal %d after it had opened",
                                      scheme.c_str(), WTERMSIG(status));
                        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
                          KV_LOG_WARN("The handler of a %s address failed after it had opened (xdg-open: %d)",
                                      scheme.c_str(), WEXITSTATUS(status));
                      }) > 0;
  if (!ok) {
    KV_LOG_ERROR("No application opened a %s address: %s", scheme.c_str(), error.c_str());
    answerOnMain(std::move(*pending), false);
  }
  return ok;
}

}  // namespace kv::qt
